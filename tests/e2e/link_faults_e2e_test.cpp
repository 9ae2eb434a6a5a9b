// The device link when things go wrong: stalled and unplugged receivers, a
// pump killed mid-stream. Every record gets its own scene (the pump reads it at
// its start) and starts with the factory table, so no EEPROM read slows it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "api/control/clocks.h"
#include "api/link/device_table.h"
#include "api/link/startup.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/usb/receivers.h"
#include "platform/usb/usb.h"
#include "sim/calibration.h"
#include "start_exchange.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

// What a start leaves the receiver in: clock family 0, IF path 0, decimation 1.
constexpr double kSampleRate = kSampleClockFamily0Hz;
constexpr double kIfCentre = kIfPath0Family0Hz;
constexpr double kToneOffsetHz = 20000.0;
// Generous bounds for calls that must fail rather than hang.
constexpr std::uint64_t kPacketBoundMs = 1500;
constexpr std::uint64_t kCallBoundMs = 6000;

// With the LO at 0 Hz after a start, a tone at the IF centre plus 20 kHz is
// digitised (spectrum inverted) at -20 kHz of baseband.
std::string Scene(const std::string& serial, const std::string& faults) {
  std::ostringstream scene;
  scene << R"({ "receivers": [ { "serial": ")" << serial << R"(" } ],
                "noise_dbm_hz": -200,
                "signals": [ { "freq_hz": )" << kIfCentre + kToneOffsetHz
        << R"(, "level_dbm": -40 } ],
                "faults": )" << faults << " }";
  return scene.str();
}

// Points the next start at the receiver `serial` of a scene of its own, on the
// bus under test. A receiver that leaves the emulated bus comes back shortly,
// as the virtual receiver's own bus lets it back once its pump has ended.
constexpr double kReplugAfterMs = 100;
void PointAt(const std::string& serial, const std::string& faults) {
  test::UseScene(Scene(serial, faults), kReplugAfterMs);
  setenv("KV_DEVICE_SERIAL", serial.c_str(), 1);
}

// Waits (bounded) until the receiver `serial` is on the bus again, as the
// library's own listing sees it.
bool WaitUntilListed(const std::string& serial, std::uint64_t boundMs) {
  const std::uint64_t start = platform::TickCountMs();
  do {
    std::string error;
    std::vector<usb::DeviceInfo> entries;
    const std::unique_ptr<usb::Bus> bus = usb::OpenBus(&error);
    if (bus && bus->ListDevices(&entries) == usb::Status::Ok) {
      for (const usb::ReceiverEntry& r : usb::PairReceivers(entries).receivers) {
        if (r.serial == serial) return true;
      }
    }
    platform::SleepMs(20);
  } while (platform::TickCountMs() - start < boundMs);
  return false;
}

// Starts record `index` on that receiver.
int StartWithScene(int index, const std::string& serial, const std::string& faults,
                   const std::string& trace = "") {
  if (trace.empty()) {
    unsetenv("KV_SIM_TRACE");
  } else {
    setenv("KV_SIM_TRACE", trace.c_str(), 1);
  }
  PointAt(serial, faults);
  const sim::CalTable factory = sim::FactoryCalibration(0.0);
  return KVAPI_InitializeEx(factory.data(), index);
}

// Our children that have ended and not been collected.
int ZombieChildren() {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == getpid() && state == "Z") {
      ++zombies;
      std::fprintf(stderr, "zombie child: %s\n", stat.c_str());
    }
  }
  if (proc) closedir(proc);
  return zombies;
}

// Pumps that are our children and serve none of our records.
std::vector<pid_t> UnusedPumpChildren() {
  std::vector<pid_t> unused;
  for (const pid_t pid : platform::FindOwnProcesses(kPumpExecutable)) {
    if (platform::ProcessParent(pid) != getpid()) continue;
    bool used = false;
    for (const DeviceContext& record : library.deviceTable)
      used = used || record.pumpProcess == pid;
    if (!used) unused.push_back(pid);
  }
  return unused;
}

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    if (readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0) {
      targets.push_back(target);
    }
  }
  if (dir) closedir(dir);
  return targets;
}

class LinkFaults : public ::testing::Test {
 protected:
  static std::string TracePath() { return test::RuntimeDir() + "/trace-0.txt"; }
};

TEST_F(LinkFaults, StartWithASuppliedTableSendsTheStartUpExchangeAndNoEepromRead) {
  ASSERT_EQ(StartWithScene(0, "30000001", R"({ "stall_after_ms": 2500 })", TracePath()),
            KVAPI_OK);
  const std::vector<std::string> lines = test::TraceReader(TracePath()).Lines();
  const std::vector<std::string>& expected = test::kStartExchange;
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_NE(lines[k].find("30000001 cmd " + expected[k]), std::string::npos) << lines[k];
  }
  const sim::CalTable factory = sim::FactoryCalibration(0.0);
  EXPECT_EQ(0, std::memcmp(library.deviceTable[0].calTable, factory.data(), factory.size()));
  EXPECT_NEAR(library.deviceTable[0].oscillatorRatio, 1.0, 1e-12);
}

TEST_F(LinkFaults, StreamedPacketsAreConsecutiveSamples) {
  // The tone's phase advances by the same step from every pair to the next:
  // a lost, repeated or reordered packet shows as a jump.
  const double step = -2 * M_PI * kToneOffsetHz / kSampleRate;
  std::vector<int> i(4096), q(4096);
  ASSERT_EQ(KVAPI_StartStreamingData(0), KVAPI_OK);
  std::complex<double> previous;
  bool first = true;
  int jumps = 0;
  for (int packet = 0; packet < 10; ++packet) {
    ASSERT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 0), KVAPI_OK) << packet;
    for (int k = 0; k < 4096; ++k) {
      const std::complex<double> z(i[k], q[k]);
      ASSERT_GT(std::abs(z), 100.0) << "the tone is there";
      if (!first) {
        const double advance = std::arg(z * std::conj(previous));
        if (std::abs(std::remainder(advance - step, 2 * M_PI)) > 0.05) ++jumps;
      }
      previous = z;
      first = false;
    }
  }
  EXPECT_EQ(jumps, 0) << "over 40,960 pairs";
  EXPECT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
}

TEST_F(LinkFaults, SlowReaderIsToldOfEveryLossAndSeesNoSilentJump) {
  // Packets come every 8.7 ms; taking one every 20 ms overruns the pipe and
  // the receiver's queue within about two seconds.
  constexpr int kReadEveryMs = 20;
  constexpr std::uint64_t kRunMs = 4500;
  ASSERT_EQ(StartWithScene(3, "30000004", "null"), KVAPI_OK);
  const double step = -2 * M_PI * kToneOffsetHz / kSampleRate;
  std::vector<int> i(4096), q(4096);
  ASSERT_EQ(KVAPI_StartStreamingData(3), KVAPI_OK);
  std::complex<double> previous;
  bool continues = false;  // the packet before returned whole, so this one follows it
  int lossReports = 0, jumps = 0, packets = 0;
  const std::uint64_t start = platform::TickCountMs();
  while (platform::TickCountMs() - start < kRunMs) {
    const int result = KVAPI_GetStreamingPacket(i.data(), q.data(), 3);
    ASSERT_TRUE(result == KVAPI_OK || result == KVAPI_ERR_PACKET_LOST) << result;
    ++packets;
    if (result == KVAPI_ERR_PACKET_LOST) ++lossReports;
    for (int k = 0; k < 4096; ++k) {
      const std::complex<double> z(i[k], q[k]);
      if (k > 0 || (continues && result == KVAPI_OK)) {
        const double advance = std::arg(z * std::conj(previous));
        if (std::abs(std::remainder(advance - step, 2 * M_PI)) > 0.05) ++jumps;
      }
      previous = z;
    }
    continues = true;
    platform::SleepMs(kReadEveryMs);
  }
  EXPECT_GT(lossReports, 0) << "over " << packets << " packets";
  EXPECT_EQ(jumps, 0) << "a result 0 always continues the packet before";
  EXPECT_EQ(KVAPI_StopStreamingData(3), KVAPI_OK);
  // The stop leaves an empty pipe however much was unread.
  ASSERT_EQ(KVAPI_SelectDevice(3), KVAPI_OK);
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 30.0f);
}

TEST_F(LinkFaults, PortCycleDuringAnUnreadStreamLeavesRepliesInStep) {
  ASSERT_EQ(StartWithScene(4, "30000005", "null"), KVAPI_OK);
  ASSERT_EQ(KVAPI_SelectDevice(4), KVAPI_OK);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(KVAPI_StartStreamingData(4), KVAPI_OK);
    platform::SleepMs(1000);  // the pipe fills while nobody reads
    ASSERT_EQ(KVAPI_CyclePort(), KVAPI_OK);
    EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 30.0f) << "the scene's, not stream bytes";
  }
}

TEST_F(LinkFaults, StalledReceiverGivesIncompletePacketsNotAHang) {
  // The stall set for this receiver begins 2.5 s after its first data request.
  platform::SleepMs(2600);
  std::vector<int> i(4096, -9), q(4096);
  const std::uint64_t started = platform::TickCountMs();
  EXPECT_EQ(KVAPI_StartStreamingData(0), KVAPI_ERR_PACKET_INCOMPLETE) << "no stream header comes";
  EXPECT_LT(platform::TickCountMs() - started, kCallBoundMs);
  for (int packet = 0; packet < 3; ++packet) {
    const std::uint64_t start = platform::TickCountMs();
    EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 0), KVAPI_ERR_PACKET_INCOMPLETE);
    EXPECT_LT(platform::TickCountMs() - start, kPacketBoundMs);
  }
  EXPECT_EQ(i[0], -9) << "nothing handed out";
  EXPECT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
}

// A receiver that leaves the bus ends its pump: the stream and every later
// call on the record fail at once with the link's code, rather than each
// waiting out its own time-out. The host stays usable, and a fresh start finds
// the receiver again once it is back.
TEST_F(LinkFaults, UnpluggedReceiverEndsItsLinkPromptlyAndAFreshStartFindsItAgain) {
  ASSERT_EQ(StartWithScene(1, "30000002", R"({ "unplug_after_ms": 200 })"), KVAPI_OK);
  const pid_t pump = library.deviceTable[1].pumpProcess;
  std::vector<int> i(4096), q(4096);
  ASSERT_EQ(KVAPI_StartStreamingData(1), KVAPI_OK);
  int result = KVAPI_OK;
  for (int packet = 0; packet < 60 && result == KVAPI_OK; ++packet) {
    const std::uint64_t start = platform::TickCountMs();
    result = KVAPI_GetStreamingPacket(i.data(), q.data(), 1);
    EXPECT_LT(platform::TickCountMs() - start, kPacketBoundMs);
  }
  EXPECT_EQ(result, KVAPI_ERR_LINK) << "the stream ends once the receiver has gone";
  const std::uint64_t start = platform::TickCountMs();
  while (platform::ProcessRunning(pump) && platform::TickCountMs() - start < kCallBoundMs) {
    platform::SleepMs(10);
  }
  EXPECT_FALSE(platform::ProcessRunning(pump)) << "the pump ends with its receiver";

  const std::uint64_t calls = platform::TickCountMs();
  EXPECT_EQ(KVAPI_StopStreamingData(1), KVAPI_ERR_LINK);
  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  EXPECT_EQ(KVAPI_GetTemperature(), 0.0f) << "no answer is no temperature";
  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_ERR_LINK);
  EXPECT_LT(platform::TickCountMs() - calls, kPacketBoundMs);

  ASSERT_TRUE(WaitUntilListed("30000002", kCallBoundMs)) << "plugged in again";
  ASSERT_EQ(StartWithScene(6, "30000002", "null"), KVAPI_OK);
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 30.0f) << "back on the bus";
  ASSERT_EQ(KVAPI_StartStreamingData(6), KVAPI_OK);
  EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 6), KVAPI_OK);
  EXPECT_EQ(KVAPI_StopStreamingData(6), KVAPI_OK);
}

TEST_F(LinkFaults, PumpKilledMidStreamLeavesEveryCallFailingPromptly) {
  ASSERT_EQ(StartWithScene(2, "30000003", "null"), KVAPI_OK);
  std::vector<int> i(4096), q(4096);
  ASSERT_EQ(KVAPI_StartStreamingData(2), KVAPI_OK);
  ASSERT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 2), KVAPI_OK);
  ASSERT_TRUE(platform::EndProcess(library.deviceTable[2].pumpProcess));

  // Whatever was already in the pipe may still be read; then the link is gone.
  int result = KVAPI_OK;
  for (int packet = 0; packet < 200 && result == KVAPI_OK; ++packet) {
    const std::uint64_t start = platform::TickCountMs();
    result = KVAPI_GetStreamingPacket(i.data(), q.data(), 2);
    EXPECT_LT(platform::TickCountMs() - start, kPacketBoundMs);
  }
  EXPECT_EQ(result, KVAPI_ERR_LINK);

  const std::uint64_t start = platform::TickCountMs();
  EXPECT_EQ(KVAPI_StopStreamingData(2), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_StartStreamingData(2), KVAPI_ERR_LINK);
  ASSERT_EQ(KVAPI_SelectDevice(2), KVAPI_OK);
  EXPECT_EQ(KVAPI_GetTemperature(), 0.0f);
  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_CyclePowerOnExit(), 0) << "the pump had gone: no exit command delivered";
  EXPECT_EQ(library.deviceTable[2].pipeHandle, nullptr) << "its pipe is closed all the same";
  EXPECT_EQ(KVAPI_CyclePowerOnExit(), 0) << "nothing left to close";
  EXPECT_LT(platform::TickCountMs() - start, kCallBoundMs);
}

TEST_F(LinkFaults, NullArraysAreRefusedAndChangeNothing) {
  // Record 6 started afresh after its receiver came back, and streams.
  ASSERT_EQ(KVAPI_SelectDevice(6), KVAPI_OK);
  ASSERT_EQ(KVAPI_StartStreamingData(6), KVAPI_OK);
  const std::int32_t opened = library.devicesOpened;
  std::vector<int> i(4096), q(4096);
  struct Case {
    const char* call;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"CopyCalTable(NULL, 2)", [] { return KVAPI_CopyCalTable(nullptr, 2); }},
      {"InitializeEx(NULL, 5)", [] { return KVAPI_InitializeEx(nullptr, 5); }},
      {"GetStreamingPacket(NULL, NULL, -1)", [] { return KVAPI_GetStreamingPacket(nullptr, nullptr, -1); }},
      {"GetStreamingPacket(I, NULL, 6)", [&] { return KVAPI_GetStreamingPacket(i.data(), nullptr, 6); }},
      {"GetStreamingPacket(NULL, Q, 6)", [&] { return KVAPI_GetStreamingPacket(nullptr, q.data(), 6); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), KVAPI_ERR_ARGUMENT) << c.call;
    EXPECT_EQ(library.currentDevice, &library.deviceTable[6])
        << c.call << " changed the current record";
  }
  EXPECT_EQ(library.devicesOpened, opened);
  EXPECT_EQ(library.deviceTable[5].linkOpen, 0) << "no start was tried";
  EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 6), KVAPI_OK) << "the stream goes on";
  EXPECT_EQ(KVAPI_StopStreamingData(6), KVAPI_OK);

  KVAPI_WriteCalTable(nullptr);  // nothing to write: nothing sent
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 30.0f) << "the link is as it was";
}

TEST_F(LinkFaults, EveryPumpTheLibraryStartsIsCollectedAndHoldsNoneOfOurFiles) {
  // Descriptors of the host without close-on-exec must not reach the pump.
  const std::string hostFile = test::RuntimeDir() + "/host-file";
  const int hostFd = open(hostFile.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(hostFd, 3);
  ASSERT_EQ(StartWithScene(5, "30000006", "null"), KVAPI_OK);
  const pid_t pump = library.deviceTable[5].pumpProcess;
  const std::vector<std::string> targets = DescriptorTargets(pump);
  EXPECT_GE(targets.size(), 3u);
  for (const std::string& target : targets) EXPECT_NE(target, hostFile);
  close(hostFd);

  // An ended pump is collected by the call that ends it.
  ASSERT_EQ(KVAPI_SelectDevice(5), KVAPI_OK);
  EXPECT_NE(KVAPI_CyclePowerOnExit(), 0);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(platform::ProcessStartTime(pump), 0u) << "gone";

  // Failed starts: the next record's pump finds the receiver it is pointed at
  // held by record 0's pump and gives up.
  PointAt("30000001", "null");
  const std::int32_t opened = library.devicesOpened;
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EQ(KVAPI_InitializeNext(), KVAPI_ERR_LINK) << attempt;
  }
  EXPECT_EQ(library.devicesOpened, opened);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_TRUE(UnusedPumpChildren().empty());
}

TEST_F(LinkFaults, PumpKilledDuringStartUpEndsTheStartPromptly) {
  // The next record reads its calibration (1024 exchanges, some 6 s): its pump
  // is killed part way through the start-up.
  PointAt("30000007", "null");
  const std::vector<pid_t> before = platform::FindOwnProcesses(kPumpExecutable);
  std::atomic<std::uint64_t> killedAt{0};
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done) {
      for (const pid_t pid : platform::FindOwnProcesses(kPumpExecutable)) {
        if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
        platform::SleepMs(2500);
        kill(pid, SIGKILL);
        killedAt = platform::TickCountMs();
        return;
      }
      platform::SleepMs(5);
    }
  });
  const std::int32_t opened = library.devicesOpened;
  const int result = KVAPI_InitializeNext();
  const std::uint64_t end = platform::TickCountMs();
  done = true;
  killer.join();
  ASSERT_NE(killedAt.load(), 0u) << "the start ended before the pump was killed";
  EXPECT_EQ(result, KVAPI_ERR_LINK);
  EXPECT_LT(end - killedAt.load(), kCallBoundMs) << "the start-up went on without its pump";
  EXPECT_EQ(library.devicesOpened, opened);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(KVAPI_GetTemperature(), 0.0f) << "later calls fail too";
}

}  // namespace
}  // namespace kv
