// Starting virtual receivers through the host layer: the shared table cache
// and its check against the receiver, and receivers shared out between
// programs (this test program is one, kvtool the others).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "kv_api.h"
#include "api/host_link.h"
#include "kv_host.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "program_runner.h"
#include "protocol/cal_table.h"
#include "test_support.h"

namespace kv {
namespace {

using Table = std::array<unsigned char, protocol::kCalTableSize>;

constexpr char kScene[] = R"({ "receivers": [ { "serial": "50000001" }, { "serial": "50000002" } ],
  "noise_dbm_hz": -170 })";
constexpr std::size_t kMessageSize = 512;
constexpr int kProgramBoundMs = 60000;
constexpr int kInUseBoundMs = 30000;
// A shift of the low reference level that a stale table would put into every
// level measured below 150 MHz.
constexpr int kRefLevelShift = 6000;  // 6 dB in 0.001 dB

// Runs before any receiver is started here: record 7 is still free.
TEST(HostLink, AWantedSerialIsChecked) {
  struct Case {
    int index;
    const char* serial;
    int result;
  };
  const std::string tooLong(64, '1');
  const Case cases[] = {
      {8, "50000001", KVAPI_ERR_DEVICE_INDEX}, {-1, "50000001", KVAPI_ERR_DEVICE_INDEX},
      {7, "5000 0001", KVAPI_ERR_ARGUMENT},    {7, "50000001\n", KVAPI_ERR_ARGUMENT},
      {7, tooLong.c_str(), KVAPI_ERR_ARGUMENT}, {7, "50000001", KVAPI_OK},
      {7, "", KVAPI_OK},                       {7, nullptr, KVAPI_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVLINK_WantSerial(c.index, c.serial), c.result)
        << c.index << " " << (c.serial != nullptr ? c.serial : "(null)");
  }
}

class HostReceivers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::UseScene(kScene);
    setenv("XDG_CACHE_HOME", (test::RuntimeDir() + "/cache").c_str(), 1);
  }
};

struct Started {
  int result;
  KvHostOpened opened{};
  std::string message;
};

Started Open(const char* wanted, int flags = 0) {
  Started started{};
  char message[kMessageSize] = {};
  started.result = KvHost_Open(wanted, flags, &started.opened, message, sizeof message);
  started.message = message;
  return started;
}

Table CurrentTable(int record) {
  Table table{};
  KVAPI_CopyCalTable(table.data(), record);
  return table;
}

double RefLevelLowDb(const Table& table) {
  return protocol::CalTableView(table.data()).RefLevelLowDb();
}

// Writes `table` to the receiver `serial` as another program would, through a
// start of its own.
void RewriteTable(const char* serial, const Table& table) {
  const Started writer = Open(serial);
  ASSERT_EQ(writer.result, KVHOST_OK) << writer.message;
  KVAPI_SelectDevice(writer.opened.record);
  KVAPI_WriteCalTable(table.data());
  EXPECT_EQ(KvHost_Close(writer.opened.record), KVHOST_OK);
}

TEST_F(HostReceivers, ATableRewrittenAfterCachingIsReadAgainNotUsedStale) {
  const char* serial = "50000001";
  KvHost_ForgetTable(serial);
  Started first = Open(serial);
  ASSERT_EQ(first.result, KVHOST_OK) << first.message;
  EXPECT_EQ(first.opened.from_cache, 0);
  const Table original = CurrentTable(first.opened.record);
  // Another program's rewrite of the receiver's table: the reference level
  // below 150 MHz moves by 6 dB. The cache still holds the old table.
  Table rewritten = original;
  const std::uint16_t level =
      protocol::CalTableView(original.data()).Word(protocol::cal::kRefLevelLow);
  const std::uint16_t shifted = static_cast<std::uint16_t>(level + kRefLevelShift);
  rewritten[protocol::cal::kRefLevelLow] = static_cast<unsigned char>(shifted & 0xFF);
  rewritten[protocol::cal::kRefLevelLow + 1] = static_cast<unsigned char>(shifted >> 8);
  EXPECT_EQ(KvHost_Close(first.opened.record), KVHOST_OK);
  RewriteTable(serial, rewritten);

  const Started second = Open(serial);
  ASSERT_EQ(second.result, KVHOST_OK) << second.message;
  EXPECT_EQ(second.opened.from_cache, 0) << "the stale entry was used";
  EXPECT_NEAR(RefLevelLowDb(CurrentTable(second.opened.record)) - RefLevelLowDb(original), 6.0,
              1e-9);
  EXPECT_EQ(KvHost_Close(second.opened.record), KVHOST_OK);

  // The entry now holds the rewritten table: the next start uses it.
  const Started third = Open(serial);
  ASSERT_EQ(third.result, KVHOST_OK) << third.message;
  EXPECT_EQ(third.opened.from_cache, 1);
  EXPECT_EQ(CurrentTable(third.opened.record), CurrentTable(second.opened.record));
  EXPECT_EQ(KvHost_Close(third.opened.record), KVHOST_OK);
  EXPECT_EQ(KvHost_Close(third.opened.record), KVHOST_ARGUMENT) << "closed twice";
}

TEST_F(HostReceivers, RefusalsSayWhatIsThere) {
  struct Case {
    const char* wanted;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"12345678", KVHOST_NO_RECEIVER, "no receiver with that serial (found: 50000001 50000002)"},
      {"5", KVHOST_NO_RECEIVER, "no receiver at position 5 (2 found, 0 to 1)"},
  };
  for (const Case& c : cases) {
    const Started started = Open(c.wanted);
    EXPECT_EQ(started.result, c.result) << c.wanted;
    EXPECT_EQ(started.message, c.message) << c.wanted;
  }
}

TEST_F(HostReceivers, TheReceiverAskedForIsServedWithoutTouchingTheProgramsEnvironment) {
  // Other threads of a host (a GNU Radio flowgraph, say) read the environment
  // while a receiver starts: the start must not write it.
  std::atomic<bool> opening{true};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (opening) {
      if (std::getenv("KV_DEVICE_SERIAL") != nullptr) ++seen;
      std::this_thread::yield();
    }
  });
  // The bus lists 50000001 first: only the serial asked for makes the helper
  // process take the second.
  const Started second = Open("50000002");
  opening = false;
  reader.join();
  ASSERT_EQ(second.result, KVHOST_OK) << second.message;
  EXPECT_STREQ(second.opened.serial, "50000002");
  KVAPI_SelectDevice(second.opened.record);
  EXPECT_EQ(KVAPI_GetSerNum(), 50000002);
  EXPECT_EQ(KVLINK_WantSerial(second.opened.record, "50000001"), KVAPI_ALREADY_OPEN);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(std::getenv("KV_DEVICE_SERIAL"), nullptr);
  EXPECT_EQ(KvHost_Close(second.opened.record), KVHOST_OK);
}

#ifdef KVTOOL_PATH
std::map<std::string, std::string> KvtoolEnvironment() {
  return {{"KV_USB", "sim"}, {"XDG_CACHE_HOME", test::RuntimeDir() + "/cache"}};
}

TEST_F(HostReceivers, SaveTableSavesWhatTheReceiverHoldsNotTheCache) {
  const char* serial = "50000001";
  const test::ProgramRun cached = test::RunProgram(
      KVTOOL_PATH, {"--device", serial, "info"}, KvtoolEnvironment(), kProgramBoundMs);
  ASSERT_EQ(cached.exitStatus, 0) << cached.errorOutput;
  // A byte that the start's check does not read back: the cached entry still
  // passes, but the receiver's table is another.
  const Started reader = Open(serial);
  ASSERT_EQ(reader.result, KVHOST_OK) << reader.message;
  Table rewritten = CurrentTable(reader.opened.record);
  EXPECT_EQ(KvHost_Close(reader.opened.record), KVHOST_OK);
  constexpr std::size_t kUncheckedByte = 201;
  rewritten[kUncheckedByte] ^= 0x55;
  RewriteTable(serial, rewritten);

  const std::string path = test::RuntimeDir() + "/saved.bin";
  const test::ProgramRun save = test::RunProgram(
      KVTOOL_PATH, {"--device", serial, "save-table", path}, KvtoolEnvironment(), kProgramBoundMs);
  ASSERT_EQ(save.exitStatus, 0) << save.errorOutput;
  const std::string saved = test::ReadText(path);
  ASSERT_EQ(saved.size(), rewritten.size());
  EXPECT_EQ(static_cast<unsigned char>(saved[kUncheckedByte]), rewritten[kUncheckedByte])
      << "the cached copy was saved";
  EXPECT_TRUE(std::equal(rewritten.begin(), rewritten.end(), saved.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
}

TEST_F(HostReceivers, TwoProgramsUseTwoReceiversAndAThirdLearnsWhoHoldsOne) {
  // This program holds the first receiver, as its record 0.
  const Started ours = Open("50000001");
  ASSERT_EQ(ours.result, KVHOST_OK) << ours.message;
  KvHostReceiver listed[4];
  char message[kMessageSize];
  ASSERT_EQ(KvHost_ListReceivers(listed, 4, message, sizeof message), 2) << message;
  EXPECT_EQ(listed[0].started_here, 1);
  EXPECT_EQ(listed[0].in_use, 0);
  EXPECT_EQ(listed[1].in_use, 0);

  // A second program starts the other receiver meanwhile, as its own record 0.
  const test::ProgramRun second = test::RunProgram(
      KVTOOL_PATH, {"--device", "50000002", "info"}, KvtoolEnvironment(), kProgramBoundMs);
  EXPECT_EQ(second.exitStatus, 0) << second.errorOutput;

  // A third asking for ours is refused, told which program holds it.
  const test::ProgramRun third = test::RunProgram(
      KVTOOL_PATH, {"--device", "50000001", "info"}, KvtoolEnvironment(), kProgramBoundMs);
  EXPECT_EQ(third.exitStatus, 4) << third.errorOutput;
  const std::string holder = "in use by process " + std::to_string(getpid()) + " (" +
                             platform::ProcessName(getpid()) + ")";
  EXPECT_NE(third.errorOutput.find(holder), std::string::npos) << third.errorOutput;
  EXPECT_EQ(KvHost_Close(ours.opened.record), KVHOST_OK);

  // And the other way round: a receiver that kvtool streams from is refused
  // to this program, naming kvtool.
  std::atomic<bool> done{false};
  test::ProgramRun streaming;
  std::thread other([&] {
    streaming = test::RunProgram(KVTOOL_PATH,
                                 {"--device", "50000002", "stream", "100M", "--seconds", "4"},
                                 KvtoolEnvironment(), kProgramBoundMs);
    done = true;
  });
  bool seenInUse = false;
  const std::uint64_t begin = platform::TickCountMs();
  while (!done && !seenInUse && platform::TickCountMs() - begin < kInUseBoundMs) {
    seenInUse = KvHost_ListReceivers(listed, 4, message, sizeof message) == 2 &&
                listed[1].in_use == 1;
    if (!seenInUse) platform::SleepMs(20);
  }
  Started refused{};
  if (seenInUse) refused = Open("50000002");
  other.join();
  ASSERT_TRUE(seenInUse) << streaming.errorOutput;
  EXPECT_EQ(streaming.exitStatus, 0) << streaming.errorOutput;
  EXPECT_EQ(refused.result, KVHOST_IN_USE) << refused.message;
  EXPECT_NE(refused.message.find("(kvtool)"), std::string::npos) << refused.message;
  EXPECT_GT(listed[1].holder_pid, 0);
}
#endif

}  // namespace
}  // namespace kv
