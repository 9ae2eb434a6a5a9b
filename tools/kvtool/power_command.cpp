// `kvtool power`: the channel power at a centre frequency, averaged over packets.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "kv_api.h"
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

int RunPower(const GlobalOptions& options, const PowerRequest& request) {
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  const int record = session.record();
  double reached = 0;
  if (const int tuned = TuneForStream(record, request.frequencyHz, request.frontEnd, &reached);
      tuned != kExitOk) {
    return tuned;
  }
  std::vector<int> i(kPacketPairs), q(kPacketPairs);
  double sum = 0;
  int counted = 0;
  {
    PacketStream stream(record);
    for (int packet = 0; packet < request.packets && !Interrupted(); ++packet) {
      if (stream.Next(i.data(), q.data()) != KVAPI_OK) continue;
      sum += std::pow(10.0, KVAPI_GetChannelPower(reached, i.data(), q.data(), kPacketPairs) / 10.0);
      ++counted;
    }
  }
  if (Interrupted()) return kExitInterrupted;
  if (counted == 0) {
    std::fprintf(stderr, "kvtool: no packet arrived\n");
    return kExitFailed;
  }
  std::printf("%.6f MHz  %.2f dBm\n", reached / 1e6, 10.0 * std::log10(sum / counted));
  Say("kvtool: %s\n", "channel power of " + std::to_string(counted * kPacketPairs) +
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
