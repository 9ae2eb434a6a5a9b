// The streaming relay: virtual receiver -> pump -> pipe -> library, in MB/s
// when the receiver is unpaced, beside what the bare socket carries in the same
// run, and the processor time and wakeups (voluntary context switches) that the
// pump and the library take while streaming at the receiver's real rate.
// With --usb the receivers sit on the emulated USB bus (in this process) and
// the pump reaches them through libftdi1 and libusb; the pump's relay thread
// is then measured apart from its USB reader threads, and the library apart
// from the emulator. Prints figures; asserts nothing.
//   kv_bench_stream_relay [realtime] [--usb]
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/link/device_table.h"
#if defined(KV_BENCH_WITH_USB_EMULATION)
#include "sim/scene.h"
#include "sim/usb_emu/emulated_bus.h"
#endif
#include "bench/bench_clock.h"
#include "kv_api.h"
#include "sim/calibration.h"
#include "sim/signal_path.h"
#include "api/library_state.h"

namespace {

constexpr int kUnpacedPackets = 4000;   // 64 MiB
constexpr int kRawSocketPackets = 16000;  // 256 MiB
constexpr double kRealTimeSeconds = 5.0;
constexpr double kPacketBytes = 16384.0;
// 486,111 pairs per second of 4 bytes: the receiver's rate in the clock family
// and decimation a start leaves it in (0 and 1), which the streams here keep.
constexpr double kReceiverBytesPerSecond = 486111.111 * 4;

using kv::bench::OwnCpuSeconds;
using kv::bench::Seconds;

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

// Processor seconds of one thread of a process (/proc/PID/task/TID/stat).
double ThreadCpuSeconds(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // As in /proc/PID/stat: utime and stime are the 12th and 13th fields after the name.
  if (fields.size() < 13) return 0.0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of the calling thread alone.
double CallingThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Times the process gave up the processor of its own accord: one per wait that
// actually slept, so the count of wakeups. `pid` may be "PID/task/TID".
long VoluntarySwitches(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// The ceiling of the relay on this machine: 16 KiB messages from one thread to
// another over the kind of socket the pipe uses, with nothing made or copied
// around them. Returns MB/s, or 0 when the socket cannot be had.
double RawSocketMBps() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int size = static_cast<int>(kPacketBytes);
  const double t0 = Seconds();
  std::thread writer([fd = fds[0], size] {
    std::vector<char> block(static_cast<std::size_t>(size), 0x5A);
    for (int packet = 0; packet < kRawSocketPackets; ++packet) {
      if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != size) break;
    }
  });
  std::vector<char> in(static_cast<std::size_t>(size));
  long long received = 0;
  for (int packet = 0; packet < kRawSocketPackets; ++packet) {
    const ssize_t got = recv(fds[1], in.data(), in.size(), 0);
    if (got <= 0) break;
    received += got;
  }
  const double elapsed = Seconds() - t0;
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return static_cast<double>(received) / elapsed / 1e6;
}

// What the virtual receiver's sample making alone comes to, in MB/s of
// processor time: one carrier in noise, as in the unpaced scene below.
double SampleMakingMBps() {
  constexpr std::size_t kPairs = 8192;
  constexpr int kRounds = 1000;  // 32 MiB
  kv::sim::SampleMaker maker(1);
  kv::sim::Component carrier;
  carrier.basebandHz = 12345.0;
  carrier.amplitude = 0.01;
  std::vector<std::uint8_t> out(kPairs * kv::sim::kBytesPerPair);
  const double cpu0 = OwnCpuSeconds();
  for (int r = 0; r < kRounds; ++r) {
    maker.Generate({carrier}, -90.0, r * 0.02, 468750.0, kPairs, out.data());
  }
  return kRounds * static_cast<double>(out.size()) / (OwnCpuSeconds() - cpu0) / 1e6;
}

#if defined(KV_BENCH_WITH_USB_EMULATION)
std::unique_ptr<kv::usbemu::EmulatedBus> g_usbBus;
#endif
bool g_onUsb = false;

bool Start(int index, const std::string& folder, const std::string& pace) {
  const std::string scene = folder + "/scene-" + pace + ".json";
  const std::string serial = "4000000" + std::to_string(index);
  std::ofstream(scene) << R"({ "receivers": [ { "serial": ")" << serial
                       << R"(" } ], "pace": ")" << pace
                       << R"(", "signals": [ { "freq_hz": 2.83e6, "level_dbm": -40 } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
#if defined(KV_BENCH_WITH_USB_EMULATION)
  if (g_onUsb) {
    kv::sim::Scene parsed;
    std::string error;
    if (!kv::sim::LoadSceneFile(scene, &parsed, &error)) return false;
    if (!g_usbBus) {
      g_usbBus = kv::usbemu::EmulatedBus::Start(parsed, folder, nullptr, {}, &error);
    } else if (!g_usbBus->AddScene(parsed, std::nullopt, &error)) {
      g_usbBus.reset();
    }
    if (!g_usbBus) {
      std::fprintf(stderr, "emulated USB bus: %s\n", error.c_str());
      return false;
    }
    setenv("KV_DEVICE_SERIAL", serial.c_str(), 1);
  }
#endif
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
  const pid_t unpacedPump = kv::library.deviceTable[0].pumpProcess;
  KVAPI_StartStreamingData(0);
  int incomplete = 0;
  const double t0 = Seconds();
  const double unpacedPump0 = ProcessCpuSeconds(unpacedPump), unpacedOwn0 = OwnCpuSeconds();
  for (int packet = 0; packet < kUnpacedPackets; ++packet) {
    if (KVAPI_GetStreamingPacket(i, q, 0) != KVAPI_OK) ++incomplete;
  }
  const double elapsed = Seconds() - t0;
  const double unpacedPumpCpu = ProcessCpuSeconds(unpacedPump) - unpacedPump0;
  const double unpacedOwnCpu = OwnCpuSeconds() - unpacedOwn0;
  KVAPI_StopStreamingData(0);
  const double rate = kUnpacedPackets * kPacketBytes / elapsed / 1e6;
  std::printf("relay, unpaced receiver: %.1f MB/s (%d packets in %.2f s, %d incomplete; pump "
              "%.0f %% and library %.0f %% of a core); the receiver's real rate is %.2f MB/s, "
              "so %.0f x headroom\n",
              rate, kUnpacedPackets, elapsed, incomplete, 100 * unpacedPumpCpu / elapsed,
              100 * unpacedOwnCpu / elapsed, kReceiverBytesPerSecond / 1e6,
              rate / (kReceiverBytesPerSecond / 1e6));
  std::printf("sample making alone (one carrier in noise): %.1f MB/s of processor time\n",
              SampleMakingMBps());
  const double raw = RawSocketMBps();
  std::printf("raw socket, same run: %.1f MB/s (16 KiB messages, thread to thread); the relay "
              "reaches %.1f %% of it\n",
              raw, raw > 0 ? 100 * rate / raw : 0.0);

  return true;
}

// With the argument "realtime" only the second figure is measured (for
// profiling the relay at the real rate).
int main(int argc, char** argv) {
  bool realTimeOnly = false;
  for (int k = 1; k < argc; ++k) {
    realTimeOnly = realTimeOnly || std::string(argv[k]) == "realtime";
    g_onUsb = g_onUsb || std::string(argv[k]) == "--usb";
  }
#if defined(KV_BENCH_WITH_USB_EMULATION)
  if (g_onUsb && !kv::usbemu::PreloadActive()) {
    setenv("LD_PRELOAD", kv::usbemu::PreloadValue(std::getenv("LD_PRELOAD")).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot run again with the preload library");
    return 1;
  }
#else
  if (g_onUsb) {
    std::fprintf(stderr, "--usb: this build has no emulated USB bus\n");
    return 2;
  }
#endif
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  if (g_onUsb) {
    unsetenv("KV_USB");
  } else {
    setenv("KV_USB", "sim", 1);
  }
  std::printf("bus: %s\n", g_onUsb ? "emulated USB through libftdi1 and libusb"
                                    : "the virtual receiver's own backend");
  std::vector<int> i(4096), q(4096);

  if (!realTimeOnly && !MeasureUnpaced(folder, i.data(), q.data())) return 1;

  if (!Start(1, folder, "realtime")) {
    std::fprintf(stderr, "real-time receiver did not start\n");
    return 1;
  }
  const pid_t pump = kv::library.deviceTable[1].pumpProcess;
  KVAPI_StartStreamingData(1);
  int packets = 0;
  int incomplete = 0;
  const std::string pumpPid = std::to_string(pump);
  const std::string relayThread = pumpPid + "/task/" + pumpPid;  // the pump's main thread
  const long pumpWakes0 = VoluntarySwitches(pumpPid), ownWakes0 = VoluntarySwitches("self");
  const long relayWakes0 = VoluntarySwitches(relayThread);
  const double relay0 = ThreadCpuSeconds(pump, pump), caller0 = CallingThreadCpuSeconds();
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
  const long relayWakes = VoluntarySwitches(relayThread) - relayWakes0;
  const double relayCpu = ThreadCpuSeconds(pump, pump) - relay0;
  const double callerCpu = CallingThreadCpuSeconds() - caller0;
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
  std::printf("apart: the pump's relay thread %.2f %% of a core and %.0f wakeups per second; "
              "its other threads (%s) %.1f %%; the library's calling thread %.2f %%; %s %.1f %%\n",
              100 * relayCpu / wall, static_cast<double>(relayWakes) / wall,
              g_onUsb ? "USB readers" : "none", 100 * (pumpCpu - relayCpu) / wall,
              100 * callerCpu / wall, g_onUsb ? "the emulated bus" : "rest of this process",
              100 * (ownCpu - callerCpu) / wall);

  for (int index : {0, 1}) {
    if (realTimeOnly && index == 0) continue;
    KVAPI_SelectDevice(index);
    KVAPI_CyclePowerOnExit();
  }
#if defined(KV_BENCH_WITH_USB_EMULATION)
  g_usbBus.reset();
#endif
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
