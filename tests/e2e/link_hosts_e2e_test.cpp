// Two host programs on one virtual bus: this test program holds a receiver and
// streams from it while another program (kv_link_host) tries to start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "api/control/clocks.h"
#include "api/link/device_table.h"
#include "api/link/startup.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "program_runner.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "api/library_state.h"

namespace kv {
namespace {

// What a start leaves the receiver in: clock family 0, IF path 0, decimation 1.
constexpr double kSampleRate = kSampleClockFamily0Hz;
constexpr double kToneOffsetHz = 20000.0;
constexpr int kHostBoundMs = 60000;
constexpr int kGoneBoundMs = 5000;
// Packets read at most while the other program runs (some 35 s of stream).
constexpr int kMaxPackets = 4000;

// One receiver, and a tone at the IF centre (10694444.444 Hz) plus 20 kHz:
// with the LO at 0 Hz after a start it lies at -20 kHz of baseband.
const char kScene[] = R"({ "receivers": [ { "serial": "50000001" } ],
  "noise_dbm_hz": -200,
  "signals": [ { "freq_hz": 10714444.444, "level_dbm": -40 } ] })";

struct HostRun {
  int result = 1000;  // none printed
  std::string output;
};

// Runs kv_link_host in `folder` with `args`; `env` changes its environment.
HostRun RunHost(const std::string& folder, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> all{folder};
  all.insert(all.end(), args.begin(), args.end());
  const test::ProgramRun run = test::RunProgram(KV_LINK_HOST_PATH, all, env, kHostBoundMs);
  HostRun host;
  host.output = run.output;
  const std::size_t at = run.output.find("result ");
  if (at != std::string::npos) host.result = std::atoi(run.output.c_str() + at + 7);
  return host;
}

bool WaitUntilGone(pid_t pid, int timeoutMs) {
  const std::uint64_t start = platform::TickCountMs();
  while (platform::ProcessStartTime(pid) != 0) {
    if (platform::TickCountMs() - start > static_cast<std::uint64_t>(timeoutMs)) return false;
    platform::SleepMs(10);
  }
  return true;
}

class LinkHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::UseScene(kScene);
    unsetenv("KV_SIM_TRACE");
  }
};

TEST_F(LinkHosts, SecondProgramFindsTheReceiverInUseWhileTheFirstStreamsOn) {
  const sim::CalTable factory = sim::FactoryCalibration(0.0);
  ASSERT_EQ(KVAPI_InitializeEx(factory.data(), 0), KVAPI_OK);
  const pid_t pump = library.deviceTable[0].pumpProcess;
  const unsigned long long pumpStart = platform::ProcessStartTime(pump);

  // The other program: on our pipe letter, once with our folder's absolute
  // name and once with a relative name of it from another working folder;
  // then on a letter of its own, where its pump finds the receiver taken.
  const std::string folder = test::RuntimeDir();
  const std::string parent = folder.substr(0, folder.rfind('/'));
  const std::string relative = folder.substr(folder.rfind('/') + 1);
  HostRun sameName, relativeName, otherLetter;
  std::atomic<bool> done{false};
  ASSERT_EQ(KVAPI_StartStreamingData(0), KVAPI_OK);
  std::thread other([&] {
    sameName = RunHost(folder, {"initialize"});
    relativeName = RunHost(parent, {"initialize"}, {{"KV_RUNTIME_DIR", relative}});
    otherLetter = RunHost(folder, {"initialize-ex", "1"});
    done = true;
  });

  // Meanwhile the stream must go on whole: the tone's phase advances by the
  // same step from every pair to the next, so a lost packet shows as a jump.
  const double step = -2 * M_PI * kToneOffsetHz / kSampleRate;
  std::vector<int> i(4096), q(4096);
  std::complex<double> previous;
  int packets = 0, failed = 0, jumps = 0;
  while (!done && packets < kMaxPackets) {
    if (KVAPI_GetStreamingPacket(i.data(), q.data(), 0) != KVAPI_OK) {
      ++failed;
      continue;
    }
    for (int k = 0; k < 4096; ++k) {
      const std::complex<double> z(i[k], q[k]);
      if (packets + k > 0) {
        const double advance = std::arg(z * std::conj(previous));
        if (std::abs(std::remainder(advance - step, 2 * M_PI)) > 0.05) ++jumps;
      }
      previous = z;
    }
    ++packets;
  }
  other.join();
  EXPECT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
  EXPECT_GT(packets, 10);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(jumps, 0) << "over " << packets << " packets";

  const std::string inUse = "in use by process " + std::to_string(getpid());
  EXPECT_EQ(sameName.result, KVAPI_ERR_LINK) << sameName.output;
  EXPECT_NE(sameName.output.find(inUse), std::string::npos) << sameName.output;
  EXPECT_EQ(relativeName.result, KVAPI_ERR_LINK) << relativeName.output;
  EXPECT_NE(relativeName.output.find(inUse), std::string::npos) << relativeName.output;
  EXPECT_EQ(otherLetter.result, KVAPI_ERR_LINK) << otherLetter.output;
  EXPECT_NE(otherLetter.output.find("no free receiver"), std::string::npos) << otherLetter.output;

  EXPECT_EQ(platform::ProcessStartTime(pump), pumpStart) << "our pump was never ended";
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 30.0f) << "and still serves us";
}

TEST_F(LinkHosts, ARelativeRuntimeFolderMeetsOnlyItsOwnFoldersPumps) {
  // A pump left serving nobody in folder a/rt: the program that started it
  // has ended without ever connecting.
  const std::string root = test::RuntimeDir();
  for (const char* name : {"/a", "/b"}) ASSERT_EQ(mkdir((root + name).c_str(), 0700), 0);
  const std::string pumpPath = platform::OwnCodeFolder() + "/" + kPumpExecutable;
  const HostRun starter = RunHost(root + "/a", {"start-pump", pumpPath, "A"},
                                  {{"KV_RUNTIME_DIR", "rt"}});
  const std::size_t at = starter.output.find("pump ");
  ASSERT_NE(at, std::string::npos) << starter.output;
  const pid_t stale = std::atoi(starter.output.c_str() + at + 5);
  ASSERT_GT(platform::ProcessStartTime(stale), 0u) << "the pump waits for a client";

  // The same relative name from another working folder is another folder:
  // its start ends nothing there.
  const HostRun elsewhere = RunHost(root + "/b", {"initialize-ex", "0"}, {{"KV_RUNTIME_DIR", "rt"}});
  EXPECT_EQ(elsewhere.result, KVAPI_OK) << elsewhere.output;
  EXPECT_GT(platform::ProcessStartTime(stale), 0u) << "another folder's pump was ended";

  // Another name of the pump's own folder: its start ends the stale pump and
  // takes the receiver.
  const HostRun same = RunHost(root, {"initialize-ex", "0"}, {{"KV_RUNTIME_DIR", "a/rt"}});
  EXPECT_EQ(same.result, KVAPI_OK) << same.output;
  EXPECT_TRUE(WaitUntilGone(stale, kGoneBoundMs)) << "the stale pump was spared";
}

}  // namespace
}  // namespace kv
