// The streaming relay: virtual receiver -> pump -> pipe -> library, in MB/s
// when the receiver is unpaced, and the processor time and wakeups (voluntary
// context switches) that the pump and the library take while streaming at the
// receiver's real rate. Prints figures; asserts nothing.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "sim/calibration.h"

namespace {

constexpr int kUnpacedPackets = 4000;   // 64 MiB
constexpr double kRealTimeSeconds = 5.0;
constexpr double kPacketBytes = 16384.0;
// 468,750 pairs per second of 4 bytes: the receiver's own rate at decimation 1.
constexpr double kReceiverBytesPerSecond = 468750.0 * 4;

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t k = close + 2; k <= stat.size(); ++k) {
    if (k == stat.size() || stat[k] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[k];
    }
  }
  // Fields after the name start at "state"; utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times the process gave up the processor of its own accord: one per wait that
// actually slept, so the count of wakeups.
long VoluntarySwitches(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

bool Start(int index, const std::string& folder, const std::string& pace) {
  const std::string scene = folder + "/scene-" + pace + ".json";
  std::ofstream(scene) << R"({ "receivers": [ { "serial": "4000000)" << index
                       << R"(" } ], "pace": ")" << pace
                       << R"(", "signals": [ { "freq_hz": 2.83e6, "level_dbm": -40 } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  const kv::sim::CalTable factory = kv::sim::FactoryCalibration(0.0);
  return KVAPI_InitializeEx(factory.data(), index) == KVAPI_OK;
}

}  // namespace

// The relay's throughput from an unpaced receiver (record 0).
bool MeasureUnpaced(const std::string& folder, int* i, int* q) {
  if (!Start(0, folder, "unpaced")) {
    std::fprintf(stderr, "unpaced receiver did not start\n");
    return false;
  }
  KVAPI_StartStreamingData(0);
  int incomplete = 0;
  const double t0 = Seconds();
  for (int packet = 0; packet < kUnpacedPackets; ++packet) {
    if (KVAPI_GetStreamingPacket(i, q, 0) != KVAPI_OK) ++incomplete;
  }
  const double elapsed = Seconds() - t0;
  KVAPI_StopStreamingData(0);
  const double rate = kUnpacedPackets * kPacketBytes / elapsed / 1e6;
  std::printf("relay, unpaced receiver: %.1f MB/s (%d packets in %.2f s, %d incomplete); "
              "the receiver's real rate is %.2f MB/s, so %.0f x headroom\n",
              rate, kUnpacedPackets, elapsed, incomplete, kReceiverBytesPerSecond / 1e6,
              rate / (kReceiverBytesPerSecond / 1e6));
  return true;
}

// With the argument "realtime" only the second figure is measured (for
// profiling the relay at the real rate).
int main(int argc, char** argv) {
  const bool realTimeOnly = argc > 1 && std::string(argv[1]) == "realtime";
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  std::vector<int> i(4096), q(4096);

  if (!realTimeOnly && !MeasureUnpaced(folder, i.data(), q.data())) return 1;

  if (!Start(1, folder, "realtime")) {
    std::fprintf(stderr, "real-time receiver did not start\n");
    return 1;
  }
  const pid_t pump = kv::DeviceTable[1].pumpProcess;
  KVAPI_StartStreamingData(1);
  int packets = 0;
  int incomplete = 0;
  const std::string pumpPid = std::to_string(pump);
  const long pumpWakes0 = VoluntarySwitches(pumpPid), ownWakes0 = VoluntarySwitches("self");
  const double pump0 = ProcessCpuSeconds(pump), own0 = OwnCpuSeconds(), w0 = Seconds();
  while (Seconds() - w0 < kRealTimeSeconds) {
    if (KVAPI_GetStreamingPacket(i.data(), q.data(), 1) == KVAPI_OK) {
      ++packets;
    } else {
      ++incomplete;
    }
  }
  const double wall = Seconds() - w0;
  const double pumpCpu = ProcessCpuSeconds(pump) - pump0, ownCpu = OwnCpuSeconds() - own0;
  const long pumpWakes = VoluntarySwitches(pumpPid) - pumpWakes0;
  const long ownWakes = VoluntarySwitches("self") - ownWakes0;
  KVAPI_StopStreamingData(1);
  std::printf("streaming at the real rate for %.1f s: %.2f MB/s delivered (%d packets, %d "
              "incomplete); CPU: pump + virtual receiver %.1f %% of a core, library and "
              "caller %.1f %%\n",
              wall, packets * kPacketBytes / wall / 1e6, packets, incomplete,
              100 * pumpCpu / wall, 100 * ownCpu / wall);
  std::printf("wakeups per second at the real rate: pump %.0f, library and caller %.0f "
              "(%.0f packets per second)\n",
              static_cast<double>(pumpWakes) / wall, static_cast<double>(ownWakes) / wall,
              packets / wall);

  for (int index : {0, 1}) {
    if (realTimeOnly && index == 0) continue;
    KVAPI_SelectDevice(index);
    KVAPI_CyclePowerOnExit();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
