// The command interface: what the trace records, short replies, and that bad
// input of any kind is ignored (and traced) without harm.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <regex>

#include "sim/trace.h"
#include "sim_rig.h"
#include "test_support.h"
#include "trace_reader.h"

namespace kv::simtest {
namespace {

constexpr char kScene[] = R"({
  "receivers": [
    { "serial": "10001234", "temperature_c": 31.5, "tracking_generator": { "serial": "20005678" } },
    { "serial": "10002222", "temperature_c": -12.25, "external_reference": true },
    { "serial": "10003333" }
  ],
  "signals": [ { "freq_hz": 100e6, "level_dbm": -40 } ]
})";

// The trace lines of the command interface, without their time stamps.
std::vector<std::string> CommandLines(const SceneFile& scene) {
  std::vector<std::string> out;
  const std::regex line(R"(^(\d+) (\d{8}) (cmd|tg|data) (.*)$)");
  for (const std::string& l : scene.TraceLines()) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (m.size() == 5) out.push_back(m[2].str() + " " + m[3].str() + " " + m[4].str());
  }
  return out;
}

double Temperature(const std::vector<std::uint8_t>& reply) {
  int r = (reply[0] & 0x1F) << 8 | reply[1];
  if (r >= 4096) r -= 8192;
  return r / 16.0;
}

TEST(Commands, TheTraceRecordsEveryCommandAndMarksTheIgnoredOnes) {
  SceneFile scene("trace", kScene);
  Rig rig("10001234", true);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.generator);

  struct Case {
    std::vector<std::uint8_t> raw;  // written as is
    const char* traced;
  };
  const Case cases[] = {
      {Frame({'A', 0x02}), "10001234 cmd 41 02"},
      {Frame({'A'}), "10001234 cmd ? 41"},                           // too short
      {Frame({'A', 0x07}), "10001234 cmd ? 41 07"},                  // no such step
      {Frame({'Z', 0x01}), "10001234 cmd ? 5A 01"},                  // unknown letter
      {{0x41, 0xDB, 0x00, 0xC0}, "10001234 cmd ? 41 DB 00"},         // bad escape
      {Frame({'L', 0x00, 0xC0, 0xDB, 0x01}), "10001234 cmd 4C 00 C0 DB 01"},  // escapes undone
      {Frame({'I', 0x0E}), "10001234 cmd ? 49 0E"},
      {Frame({'I', 0x0E, 0x0F}), "10001234 cmd ? 49 0E 0F"},         // decimation 0
      {Frame({'I', 0x0E, 0x17}), "10001234 cmd 49 0E 17"},
      {Frame({'D', 0x05}), "10001234 cmd ? 44 05"},
      {Frame({'C', 0x01}), "10001234 cmd ? 43 01"},                  // no external reference
      {Frame({'K', 0x01}), "10001234 cmd ? 4B 01"},
      {{0xC0}, nullptr},                                             // empty frame: line noise
  };
  for (const Case& c : cases) {
    std::uint32_t written = 0;
    ASSERT_EQ(rig.command->Write(c.raw.data(), static_cast<std::uint32_t>(c.raw.size()), &written),
              usb::Status::Ok);
    EXPECT_EQ(written, c.raw.size());
  }
  rig.SendGenerator(protocol::tg::Attenuation(0x05));
  rig.SendGeneratorRaw({'Q'});
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.traced) expected.push_back(c.traced);
  }
  expected.push_back("10001234 tg 41 05");
  expected.push_back("10001234 tg ? 51");
  EXPECT_EQ(CommandLines(scene), expected);

  // Nothing of that upset the firmware.
  rig.Send(protocol::Temperature());
  const auto reply = rig.ReadReply(2, 1000);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_DOUBLE_EQ(Temperature(reply), 31.5);
}

// The tests' one reader of the trace against the trace's own writer: each
// receiver's lines by interface, and what came since the last look.
TEST(Commands, TheTraceReaderTakesWhatTheTraceWrites) {
  const std::string path = test::RuntimeDir() + "/reader.trace";
  auto trace = std::make_unique<sim::Trace>(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  const std::uint8_t tune[] = {0x41, 0x02};
  const std::uint8_t odd[] = {0x53, 0x01};
  const std::uint8_t level[] = {0x46, 0x10, 0x20};
  trace->Command(5, "10001234", "cmd", tune, sizeof tune, false);
  trace->Command(6, "10002222", "cmd", tune, sizeof tune, false);
  trace->Command(7, "10001234", "tg", level, sizeof level, false);
  trace->Command(8, "10001234", "cmd", odd, sizeof odd, true);
  trace->Dropped(9, "10001234", 16384);

  test::TraceReader reader(path);
  const struct {
    const char* serial;
    const char* iface;
    std::vector<std::string> expected;
  } cases[] = {
      {"10001234", "cmd", {"41 02", "? 53 01"}},
      {"10001234", "tg", {"46 10 20"}},
      {"10001234", "", {"cmd 41 02", "tg 46 10 20", "cmd ? 53 01", "data dropped 16384"}},
      {"10002222", "cmd", {"41 02"}},
      {"1000123", "cmd", {}},  // a serial matches whole, never in part
      {"10003333", "cmd", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader.Commands(c.serial, c.iface), c.expected) << c.serial << " " << c.iface;
  }

  EXPECT_EQ(reader.NewCommands("10001234"), (std::vector<std::string>{"41 02", "? 53 01"}));
  EXPECT_EQ(reader.NewCommands("10001234"), std::vector<std::string>{}) << "nothing new";
  trace->Command(10, "10002222", "cmd", odd, sizeof odd, false);
  trace->Command(11, "10001234", "cmd", tune, sizeof tune, false);
  EXPECT_EQ(reader.NewCommands("10001234"), std::vector<std::string>{"41 02"});
  EXPECT_EQ(reader.NewCommands("10002222"), std::vector<std::string>{})
      << "a step's lines are passed for every receiver";
  EXPECT_EQ(reader.Lines().size(), 7u);
}

TEST(Commands, TemperatureAndReferenceQueries) {
  SceneFile scene("queries", kScene);
  struct Case {
    const char* serial;
    double temperature;
    std::uint8_t external;
  };
  for (const Case& c : {Case{"10001234", 31.5, 0}, Case{"10002222", -12.25, 1}}) {
    Rig rig(c.serial);
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.Send(protocol::Temperature());
    const auto t = rig.ReadReply(2, 1000);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0] & 0xE0, 0);  // 13 bits only
    EXPECT_DOUBLE_EQ(Temperature(t), c.temperature) << c.serial;
    rig.Send(protocol::ReferenceQuery());
    const auto e = rig.ReadReply(2, 100);  // one byte comes, no more
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], c.external) << c.serial;
  }
}

// Random bytes, framed and not, at every interface: nothing breaks, and a
// command after a terminator is understood again.
TEST(Commands, RandomBytesDoNoHarm) {
  SceneFile scene("fuzz", kScene);
  Rig rig("10003333");
  ASSERT_TRUE(rig.ok()) << rig.error();
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 40);
  std::vector<std::uint8_t> chunk;
  for (int round = 0; round < 3000; ++round) {
    chunk.resize(static_cast<std::size_t>(length(random)));
    for (auto& b : chunk) {
      b = static_cast<std::uint8_t>(byte(random));
      // Often a terminator, so that many short frames form.
      if (byte(random) < 24) b = 0xC0;
    }
    std::uint32_t written = 0;
    ASSERT_EQ(rig.command->Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()), &written),
              usb::Status::Ok);
    ASSERT_EQ(rig.data->Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()), &written),
              usb::Status::Ok);
    if (round % 100 == 0) {
      std::uint32_t queued = 0;
      ASSERT_EQ(rig.data->GetQueueStatus(&queued), usb::Status::Ok);
      ASSERT_LE(queued, 1u << 20);
      rig.data->Purge(usb::kPurgeRx);
    }
  }
  const std::uint8_t end = 0xC0;
  std::uint32_t written = 0;
  rig.command->Write(&end, 1, &written);
  rig.Send(protocol::Stop());
  rig.command->Purge(usb::kPurgeRx);
  rig.Send(protocol::Temperature());
  const auto reply = rig.ReadReply(2, 1000);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_DOUBLE_EQ(Temperature(reply), 30.0);
  // Every trace line kept its form, and some commands were refused.
  int refused = 0;
  for (const std::string& line : CommandLines(scene)) refused += line.find(" ? ") != std::string::npos;
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace kv::simtest
