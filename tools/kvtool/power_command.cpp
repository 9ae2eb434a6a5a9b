// `kvtool power`: the channel power at a centre frequency, averaged over packets.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"

namespace kvtool {
namespace {

struct PowerRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  int packets = 8;
};

// How long a wait for a packet lasts before it looks for Ctrl-C again.
constexpr int kPacketWaitMs = 200;

int RunPower(const GlobalOptions& options, const PowerRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  const KvHostFrontEnd frontEnd = HostFrontEnd(request.frontEnd);
  char message[kHostMessageSize] = {};
  KvHostStream* opened = nullptr;
  if (KvHost_StreamOpen(session.record(), request.frequencyHz, 0, &frontEnd, 0, &opened, message,
                        sizeof message) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: cannot tune to %s: %s\n", FormatFrequency(request.frequencyHz).c_str(),
                 message);
    return kExitFailed;
  }
  std::unique_ptr<KvHostStream, void (*)(KvHostStream*)> stream(opened, KvHost_StreamFree);
  KvHostTunePlan plan{};
  KvHost_StreamPlan(stream.get(), &plan);
  if (KvHost_StreamStart(stream.get(), message, sizeof message) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: the stream did not start: %s\n", message);
    return kExitFailed;
  }
  std::vector<float> iq(2 * KVHOST_STREAM_PACKET_PAIRS);
  // The mean of |s|^2 over the packets, at full scale 1.0.
  double sum = 0;
  int counted = 0;
  while (counted < request.packets && !Interrupted()) {
    const int result = KvHost_StreamReadFloat(stream.get(), iq.data(), nullptr, kPacketWaitMs);
    if (result == KVHOST_TIMEOUT) continue;
    if (result != KVHOST_OK) break;
    double power = 0;
    for (float v : iq) power += static_cast<double>(v) * v;
    sum += power / KVHOST_STREAM_PACKET_PAIRS;
    ++counted;
  }
  stream.reset();
  if (Interrupted()) return kExitInterrupted;
  if (counted == 0) {
    std::fprintf(stderr, "kvtool: no packet arrived\n");
    return kExitFailed;
  }
  std::printf("%.6f MHz  %.2f dBm\n", plan.reached_hz / 1e6,
              10.0 * std::log10(sum / counted) + plan.level_correction_db);
  Say("kvtool: %s\n", "channel power of " + std::to_string(counted * KVHOST_STREAM_PACKET_PAIRS) +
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
  auto args = std::make_shared<PowerArgs>();
  command->add_option("freq", args->freq, "Centre frequency (e.g. 100.3M)")->required();
  command->add_option("-n,--packets", args->request.packets, "Packets of 4096 pairs to average")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  AddFrontEnd(command, &args->front);
  return [args](const GlobalOptions& options) {
    std::string problem;
    if (!ReadFrequency("FREQ", args->freq, &args->request.frequencyHz, &problem) ||
        !ReadFrontEnd(args->front, &args->request.frontEnd, &problem)) {
      return Mistake(problem);
    }
    return RunPower(options, args->request);
  };
}

}  // namespace kvtool
