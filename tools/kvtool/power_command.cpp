// `kvtool power`: the channel power at a centre frequency, in one capture.
#include <cstdio>
#include <string>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"

namespace kvtool {
namespace {

// The packet count is written straight in by the option parser, while the frequency and front end
// stay at these defaults until the command runs and converts their text.
struct PowerRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  // The host layer's capture for a channel power, in packets of 4096 pairs.
  int packets = KVHOST_POWER_PAIRS / KVHOST_STREAM_PACKET_PAIRS;
};

// A channel power is one capture of the receiver, of at most this many packets.
constexpr int kMostPackets = KVHOST_MAX_CAPTURE_PAIRS / KVHOST_STREAM_PACKET_PAIRS;

// Expects a request that is already checked, as the packet range is not tested again here. The
// session's destructor closes the receiver on every return path.
int RunPower(const GlobalOptions& options, const PowerRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  // Ctrl-C after the start ends the command here, before a capture is begun.
  if (Interrupted()) return kExitInterrupted;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  char message[kHostMessageSize] = {};
  double dbm = 0;
  // With 4096 pairs to a packet, 3 packets ask for 12288 pairs. The option's upper limit is a
  // rounded-down quotient, so this product stays within KVHOST_MAX_CAPTURE_PAIRS.
  const int pairs = request.packets * KVHOST_STREAM_PACKET_PAIRS;
  if (KvHost_ChannelPower(session.record(), request.frequencyHz, &frontEnd, pairs, &dbm, message,
                          sizeof message) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: no channel power at %s: %s\n",
                 FormatFrequency(request.frequencyHz).c_str(), message);
    return kExitFailed;
  }
  std::printf("%.6f MHz  %.2f dBm\n", request.frequencyHz / 1e6, dbm);
  Say("kvtool: %s\n", "channel power of " + std::to_string(pairs) +
                          " pairs over the receiver's whole band, " +
                          FrontEndText(request.frontEnd));
  return kExitOk;
}

struct PowerArgs {
  std::string freq;
  PowerRequest request;
  FrontEndArgs front;
};

}  // namespace

RunCommand AddPowerCommand(CLI::App* command) {
  // The parser keeps references to these fields and fills them after this function has returned,
  // so they live on the heap, held by the returned command.
  auto args = std::make_shared<PowerArgs>();
  command->add_option("freq", args->freq, "Centre frequency (e.g. 100.3M)")->required();
  command->add_option("-n,--packets", args->request.packets,
                      "Packets of 4096 pairs in the one capture measured (1 to " +
                          std::to_string(kMostPackets) + ")")
      ->check(CLI::Range(1, kMostPackets))
      ->capture_default_str();
  AddFrontEnd(command, &args->front);
  return [args](const GlobalOptions& options) {
    std::string problem;
    // A bad frequency is reported alone, since the front end is then not read, and no receiver is
    // started for either mistake.
    if (!ReadFrequency("FREQ", args->freq, &args->request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &args->request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    return RunPower(options, args->request);
  };
}

}  // namespace kvtool
