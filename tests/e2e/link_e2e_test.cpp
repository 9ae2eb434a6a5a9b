// The device link end to end: library, pump processes and virtual receivers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "api/link/device_table.h"
#include "api/link/startup.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "start_exchange.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

// Drives the library through its KVAPI calls against two simulated receivers, each reached through
// a pump process of its own. The tests share one process-wide `library` state and build on each
// other in the order they are written: serial number before any start, the full start of record 0,
// checks and streaming on it, then opening, cycling and ending record 1. Results are judged from
// return codes, from the fields of the device records and from the command trace. Leaving out the
// start test takes away the open record 0 that later ones need.
constexpr double kErrorPpm = 1.5;

// Two receivers, the first with a tracking generator, and a steady tone.
const char kScene[] = R"({
  "receivers": [
    { "serial": "10001234", "temperature_c": 31.5, "reference_error_ppm": 1.5,
      "tracking_generator": { "serial": "20005678" } },
    { "serial": "10005678", "temperature_c": -7.25 }
  ],
  "signals": [ { "freq_hz": 100.3e6, "level_dbm": -30 } ]
})";

// Polls every 10 ms. The process is checked before the clock, so one that has already ended gives
// true even with a timeout of 0.
bool WaitUntilGone(pid_t pid, int timeoutMs) {
  const std::uint64_t start = platform::TickCountMs();
  while (platform::ProcessRunning(pid)) {
    if (platform::TickCountMs() - start > static_cast<std::uint64_t>(timeoutMs)) return false;
    platform::SleepMs(10);
  }
  return true;
}

std::string PumpPath() { return platform::OwnCodeFolder() + "/" + kPumpExecutable; }

// One library, started once for the whole program: a start costs seconds.
class LinkE2e : public ::testing::Test {
 protected:
  // Runs once before the first test, so the trace path is in the environment before any pump
  // starts; a child process gets its copy at its start.
  static void SetUpTestSuite() {
    test::UseScene(kScene);
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
  }
  static std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }

  // The commands one receiver's command interface received, as traced: "4C 00 ...".
  static std::vector<std::string> Commands(const std::string& serial) {
    return test::TraceReader(TracePath()).Commands(serial);
  }
};

// Must stay ahead of the start test: here no record is open yet, and the answer is the scene's
// first receiver.
TEST_F(LinkE2e, SerialNumberFromTheBusBeforeAnyStart) {
  EXPECT_EQ(KVAPI_GetSerNum(), 10001234);
}

TEST_F(LinkE2e, StartEndsOurStalePumpsAndSparesOtherFolders) {
  // A pump left over in our folder holds the first receiver; one of another
  // program (another runtime folder) must survive our start.
  pid_t stale = 0, foreign = 0;
  std::string error;
  ASSERT_TRUE(platform::StartProgram(PumpPath(), {"C"}, &stale, &error)) << error;
  const std::string otherFolder = test::RuntimeDir() + "/other";
  ASSERT_EQ(mkdir(otherFolder.c_str(), 0700), 0);
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string ours = getenv("KV_RUNTIME_DIR");
  // Only the pump started next sees the other folder. The variable is put back before
  // KVAPI_Initialize, so the library start runs with our own.
  setenv("KV_RUNTIME_DIR", otherFolder.c_str(), 1);
  ASSERT_TRUE(platform::StartProgram(PumpPath(), {"A"}, &foreign, &error)) << error;
  setenv("KV_RUNTIME_DIR", ours.c_str(), 1);
  platform::SleepMs(500);
  // Both must be alive here, or a pump that died by itself would pass for one the start had ended.
  ASSERT_TRUE(platform::ProcessRunning(stale));
  ASSERT_TRUE(platform::ProcessRunning(foreign));

  ASSERT_EQ(KVAPI_Initialize(), KVAPI_OK);
  EXPECT_TRUE(WaitUntilGone(stale, 1000));
  EXPECT_TRUE(platform::ProcessRunning(foreign));
  platform::EndProcess(foreign);

  EXPECT_EQ(library.devicesOpened, 1);
  EXPECT_EQ(library.currentDevice, &library.deviceTable[0]);
  EXPECT_EQ(KVAPI_GetSerNum(), 10001234);
  EXPECT_STREQ(library.deviceTable[0].serialText, "10001234");
  EXPECT_EQ(library.deviceTable[0].tgPresent, 1);
  EXPECT_EQ(library.deviceTable[0].initialized, 1);
  ASSERT_NE(library.deviceTable[0].temperatureCorrections, nullptr);

  // The start-up exchange, in order: wake-up, the start's configuration with
  // the digitizer reset, then the calibration table word by word.
  std::vector<std::string> expected = test::kStartExchange;
  char read[32];
  // One read command per 4-byte word, with the low address byte first: address 0x0104 gives "45 FF
  // 01 04 01".
  for (unsigned address = 0; address < kCalTableBytes; address += 4) {
    std::snprintf(read, sizeof read, "45 FF 01 %02X %02X", address & 0xFF, address >> 8);
    expected.push_back(read);
  }
  // Compares the whole list, so a missing, extra or reordered command fails. The KVAPI_GetSerNum
  // call above therefore must not add one either.
  EXPECT_EQ(Commands("10001234"), expected);

  // The record holds what the start sent, so that a measurement needs no
  // KVAPI_Configure first to match the receiver.
  const DeviceContext& record = library.deviceTable[0];
  EXPECT_EQ(record.attenuationDb, 10);
  EXPECT_EQ(record.mixerBand, 1);
  EXPECT_EQ(record.sensitivityMode, 1);
  EXPECT_EQ(record.decimation, 1);
  EXPECT_EQ(record.ifPath, 0);
  EXPECT_EQ(record.clockMode, 0);
  EXPECT_EQ(record.preamp, 0);
}

// With an error of 1.5 ppm the expected ratio is about 0.9999985. The tolerance is a thousandth of
// that offset, so an uncorrected 1.0 fails. kErrorPpm has to match reference_error_ppm in the
// scene.
TEST_F(LinkE2e, CalibrationCameFromTheReceiversEeprom) {
  const DeviceContext& record = library.deviceTable[0];
  ASSERT_EQ(record.initialized, 1);
  // The factory trim makes planned frequencies land: ratio = 1 / (1 + e).
  EXPECT_NEAR(record.oscillatorRatio, 1.0 / (1.0 + kErrorPpm * 1e-6), 1.5e-9);
  EXPECT_NEAR(record.ifResponse0[0], 0.86, 0.05);
  EXPECT_NEAR(record.ifResponse1[0], 0.86, 0.05);
  unsigned char copy[kCalTableBytes];
  ASSERT_EQ(KVAPI_CopyCalTable(copy, 0), KVAPI_OK);
  EXPECT_EQ(0, std::memcmp(copy, record.calTable, sizeof copy));
}

TEST_F(LinkE2e, TemperatureOfTheSelectedReceiver) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 31.5f);
  ASSERT_EQ(KVAPI_SelectDevice(3), KVAPI_OK);
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 0.0f) << "a record never started";
  // The selection outlives the test, and the streaming test reads the temperature without
  // selecting a record first.
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
}

TEST_F(LinkE2e, SecondInitializeDoesNothing) {
  // A filler unlike the real table, so that adopting it by mistake would show in the comparison
  // below.
  std::vector<unsigned char> table(kCalTableBytes, 0x33);
  const std::vector<unsigned char> before(library.deviceTable[0].calTable,
                                          library.deviceTable[0].calTable + kCalTableBytes);
  EXPECT_EQ(KVAPI_Initialize(), KVAPI_ALREADY_OPEN);
  EXPECT_EQ(KVAPI_InitializeEx(table.data(), 0), KVAPI_ALREADY_OPEN);
  EXPECT_EQ(std::vector<unsigned char>(library.deviceTable[0].calTable,
                                       library.deviceTable[0].calTable + kCalTableBytes),
            before)
      << "an open record keeps its table";
  EXPECT_EQ(library.devicesOpened, 1);
}

TEST_F(LinkE2e, StreamDeliversWholePacketsAndStops) {
  std::vector<int> i(4096), q(4096);
  ASSERT_EQ(KVAPI_StartStreamingData(0), KVAPI_OK);
  for (int packet = 0; packet < 10; ++packet) {
    ASSERT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 0), KVAPI_OK) << packet;
  }
  ASSERT_EQ(KVAPI_StopStreamingData(-1), KVAPI_OK);
  // Unread stream bytes would be taken for the reply to the next command.
  EXPECT_EQ(library.deviceTable[0].pipeHandle->Available(), 0u);
  // The next exchange is served normally.
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 31.5f);
}

TEST_F(LinkE2e, NextRecordGetsTheSecondReceiver) {
  // Record 0 is still open and its pump holds 10001234, which leaves 10005678 for this one.
  ASSERT_EQ(KVAPI_InitializeNext(), KVAPI_OK);
  EXPECT_EQ(library.devicesOpened, 2);
  EXPECT_EQ(library.currentDevice, &library.deviceTable[1]);
  EXPECT_EQ(KVAPI_GetSerNum(), 10005678);
  EXPECT_EQ(library.deviceTable[1].tgPresent, 0) << "only the first record asks";
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), -7.25f);
}

TEST_F(LinkE2e, PortCycleKeepsTheRecordUsable) {
  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_OK);
  // The two receivers report different temperatures, so -7.25 also shows that the reply comes from
  // the second one.
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), -7.25f);
}

TEST_F(LinkE2e, PowerOffEndsThePumpAndLaterCallsFailCleanly) {
  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  // Noted before the power-off, so the wait does not depend on what that call leaves in the
  // record.
  const pid_t pump = library.deviceTable[1].pumpProcess;
  EXPECT_NE(KVAPI_CyclePowerOnExit(), 0);
  EXPECT_TRUE(WaitUntilGone(pump, 5000));
  EXPECT_EQ(library.deviceTable[1].linkOpen, 1) << "the record stays marked open";
  std::vector<int> i(4096), q(4096);
  // Here -1 addresses the selected record, number 1, whose pump has just ended.
  EXPECT_EQ(KVAPI_StartStreamingData(-1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), 1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_StopStreamingData(1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_ERR_LINK);
  EXPECT_FLOAT_EQ(KVAPI_GetTemperature(), 0.0f);
  EXPECT_EQ(KVAPI_CyclePowerOnExit(), 0) << "nothing left to close";
  // Record 1 still counts as open, so the start moves on to record 2; the second receiver is free
  // again because its pump has ended.
  EXPECT_EQ(KVAPI_InitializeNext(), KVAPI_OK) << "the third record starts on";
}

}  // namespace
}  // namespace kv
