// kvtool, the command-line program, on the virtual receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "kvtool_run.h"
#include "program_runner.h"
#include "protocol/cal_table.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 60000;
// A helper process ends within this time after kvtool has.
constexpr int kPumpGoneBoundMs = 3000;
// The rate every front end streams at: clock family 0 at decimation 1, the
// measurements' own setting (the receiver's true rate is within a few ppm).
constexpr double kStreamRate = 486111.111;

test::ProgramRun Kvtool(const std::vector<std::string>& args) {
  return test::RunKvtool(args, kRunBoundMs);
}

// A file that cannot be opened gives an empty vector, not an error, because the iterator of a
// failed stream equals the end iterator. Callers therefore check the size or compare the contents.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The line of `text` that holds `field`.
std::string Line(const std::string& text, const std::string& field) {
  // The result begins at `field`, not at the start of its line, and is empty when the field is
  // absent. On a last line without a newline the second find gives npos; npos - at is still larger
  // than what remains, so substr stops at the end of the text.
  const std::size_t at = text.find(field);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

// Helper processes of this test program's runtime folder still running.
int PumpsLeft() {
  int left = 0;
  // The name alone would also match helpers of another test program running at the same time. The
  // runtime folder in each process's environment tells them apart.
  for (pid_t pid : platform::FindOwnProcesses("KVDATAPUMP")) {
    if (platform::ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR") == test::RuntimeDir()) ++left;
  }
  return left;
}

// Counts before it looks at the clock, so even a bound of 0 gets one count. Returns true as soon
// as a count finds none, and may overrun the bound by one pass of the loop.
bool NoPumpWithin(int boundMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (PumpsLeft() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(Kvtool, MistakesOnTheCommandLineAreExitTwoNameTheArgumentAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message must name
  };
  // The cases cover a missing and an unknown subcommand, options given to the wrong place or with
  // bad values, and frequencies that cannot be read or are out of range. Each message must name
  // the argument as the user typed it or the option it belongs to.
  const Case cases[] = {
      {{}, "subcommand"},
      {{"--sim", "frobnicate"}, "unknown subcommand 'frobnicate'"},
      {{"--device", "8", "info"}, "--device 8"},
      {{"stream", "100M", "--packets", "0"}, "--packets"},
      {{"stream", "--freq", "abc"}, "--freq: 'abc' is not a frequency"},
      {{"stream", "abc"}, "FREQ: 'abc' is not a frequency"},
      {{"stream", "5G"}, "FREQ: 5 GHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {{"stream", "100M", "--atten", "7"}, "--atten: '7' is not a step of the attenuator (0, 5, 10 or 15 dB)"},
      {{"stream", "100M", "--sensitivity", "max"}, "--sensitivity"},
      {{"power", "100M", "--packets", "0"}, "--packets"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = Kvtool(c.args);
    // back() on an empty vector is undefined, so the case without arguments needs a label of its
    // own. The others are labelled by their last argument, such as "5G".
    const std::string label = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(run.exitStatus, 2) << label << "\n" << run.errorOutput;
    EXPECT_NE(run.errorOutput.find(c.named), std::string::npos) << label << "\n" << run.errorOutput;
    EXPECT_LT(run.elapsedMs, 5000) << "no receiver is started for a bad command line";
  }
}

TEST(Kvtool, HelpListsTheExitCodesAndEverySubcommandHasHelp) {
  const test::ProgramRun help = Kvtool({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // The texts are matched with their spacing, so realigning the help's exit code table breaks this
  // test.
  for (const char* code : {"2    command-line mistake", "3    no receiver found",
                           "4    the receiver is in use", "5    a file cannot be written"}) {
    EXPECT_NE(help.output.find(code), std::string::npos) << code;
  }
  for (const char* command : {"list", "info", "stream", "power", "save-table", "write-table"}) {
    const test::ProgramRun run = Kvtool({command, "--help"});
    EXPECT_EQ(run.exitStatus, 0) << command;
    EXPECT_NE(run.output.find("Usage:"), std::string::npos) << command;
  }
  EXPECT_EQ(Kvtool({"--version"}).exitStatus, 0);
}

TEST(Kvtool, OutputsAreCheckedBeforeTheStart) {
  const test::ProgramRun save = Kvtool({"save-table", "/no/such/dir/t.bin"});
  EXPECT_EQ(save.exitStatus, 5) << save.errorOutput;
  EXPECT_NE(save.errorOutput.find("/no/such/dir/t.bin"), std::string::npos);
  const test::ProgramRun stream = Kvtool({"stream", "100.3M", "-o", "/no/such/dir/rec"});
  EXPECT_EQ(stream.exitStatus, 5) << stream.errorOutput;
  // The larger of the two times is checked, so both runs must be quick. A run that first started a
  // receiver and then failed on the output would still exit with 5; the time is what tells the
  // difference.
  EXPECT_LT(std::max(save.elapsedMs, stream.elapsedMs), 1000) << "nothing was started";
}

TEST(Kvtool, ListShowsTheSceneReceiversWithoutStartingThem) {
  const std::string bare = test::RuntimeDir() + "/two-without-generator.json";
  std::ofstream(bare) << R"({"receivers": [{"serial": "10000071"}, {"serial": "10000072"}]})";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each receiver's row, in bus order
  } cases[] = {
      {{"list"}, {"0       10000001  on the bus          free"}},
      {{"--scene", bare, "list"},
       {"0       10000071  no                  free", "1       10000072  no                  free"}},
  };
  for (const auto& c : cases) {
    const test::ProgramRun run = Kvtool(c.args);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    std::istringstream rows(run.output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << run.output;
    EXPECT_EQ(lines[0], "device  serial    tracking generator  state");
    for (std::size_t k = 0; k < c.lines.size(); ++k) EXPECT_EQ(lines[k + 1], c.lines[k]);
    EXPECT_EQ(PumpsLeft(), 0);
  }
}

// The loader names a library found through a relative LD_LIBRARY_PATH (or a
// relative KVAPI_LIBRARY in Python) by that relative path: the helper program
// beside it is still found.
TEST(Kvtool, StartsWhenTheLibraryWasFoundByARelativePath) {
  const std::string tool = KVTOOL_PATH;
  const std::string folder = tool.substr(0, tool.rfind('/'));
  const std::string parent = folder.substr(0, folder.rfind('/'));
  const std::string leaf = folder.substr(folder.rfind('/') + 1);
  std::map<std::string, std::string> env = test::KvtoolEnvironment();
  env["LD_LIBRARY_PATH"] = leaf;
  const test::ProgramRun run = test::RunProgram(
      "/bin/sh", {"-c", "cd '" + parent + "' && exec ./" + leaf + "/kvtool info"}, env, kRunBoundMs);
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  EXPECT_NE(run.output.find("serial"), std::string::npos) << run.output;
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

TEST(Kvtool, CalibrationCacheStartsKnownReceiversFastAndRereadsBadTables) {
  const std::string cached = test::RuntimeDir() + "/cache/kvapi/caltable-10000001.bin";
  // Earlier tests may have left a cached table, and then the first run would not read the
  // receiver. The result is ignored because the file need not exist.
  std::remove(cached.c_str());
  const test::ProgramRun first = Kvtool({"info"});
  ASSERT_EQ(first.exitStatus, 0) << first.errorOutput;
  EXPECT_NE(first.output.find("read from the receiver"), std::string::npos) << first.output;
  // These bytes are the reference for the mended file further down. The check for an empty result
  // also guards the index used to damage the copy.
  const std::vector<unsigned char> good = ReadFile(cached);
  ASSERT_FALSE(good.empty());

  const test::ProgramRun second = Kvtool({"info"});
  EXPECT_NE(second.output.find("from the cache"), std::string::npos) << second.output;
  const test::ProgramRun reread = Kvtool({"--reread-table", "info"});
  EXPECT_NE(reread.output.find("read from the receiver"), std::string::npos) << reread.output;

  // A damaged cache file is not used: the table is read again and the file mended.
  std::vector<unsigned char> damaged = good;
  // Flips a single bit and keeps the length, so the damage can be noticed from the contents but
  // not from the file's size.
  damaged[2000] ^= 0x40;
  // The stream is a temporary, destroyed at the end of this statement. The damaged bytes are thus
  // flushed and the file closed before the next run opens it.
  std::ofstream(cached, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  const test::ProgramRun mended = Kvtool({"info"});
  EXPECT_NE(mended.output.find("read from the receiver"), std::string::npos) << mended.output;
  EXPECT_EQ(ReadFile(cached), good);
  // Both starts report the same calibration.
  for (const char* field : {"oscillator ratio", "reference levels", "IF response"}) {
    // The first run read the receiver and the second used the cache, so equal lines show that the
    // cached table yields the same values.
    EXPECT_EQ(Line(first.output, field), Line(second.output, field)) << field;
  }
}

TEST(Kvtool, WrittenTableTakesEffectAtTheNextStart) {
  // This copy of the factory table is needed again at the end to undo the change.
  const std::string saved = test::RuntimeDir() + "/factory.bin";
  const test::ProgramRun save = Kvtool({"save-table", saved});
  ASSERT_EQ(save.exitStatus, 0) << save.errorOutput;
  std::vector<unsigned char> table = ReadFile(saved);
  // Must hold before the table is indexed and overwritten below.
  ASSERT_EQ(table.size(), protocol::kCalTableSize);

  // A new IF response at the centre of path 0, and, in bytes no field uses,
  // words that look like an EEPROM read (0xFF 0x01) and like the cancel code:
  // they go out, and come back, with 0xFE as their first byte.
  table[protocol::cal::kIfResponseBytes0 + 25] = 123;
  // Two words of four bytes, placed at offsets 16 and 20. The second also has 0xFF as its third
  // byte, which shows that only a word's first byte is replaced.
  const std::uint8_t lookalikes[8] = {0xFF, 0x01, 0x20, 0x30, 0xFF, 0x00, 0xFF, 0x00};
  std::copy(lookalikes, lookalikes + 8, table.begin() + 16);
  const std::string changed = test::RuntimeDir() + "/changed.bin";
  std::ofstream(changed, std::ios::binary)
      .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  const test::ProgramRun write = Kvtool({"write-table", changed});
  ASSERT_EQ(write.exitStatus, 0) << write.errorOutput;

  std::vector<unsigned char> expected = table;
  // Bytes 16 to 19 go from FF 01 20 30 to FE 01 20 30, and bytes 20 to 23 from FF 00 FF 00 to FE
  // 00 FF 00. Everything else must come back as written.
  expected[16] = expected[20] = 0xFE;
  // Twice: from the cache that write-table refreshed, and from the receiver.
  for (const std::vector<std::string>& start : {std::vector<std::string>{}, {"--reread-table"}}) {
    std::vector<std::string> args = start;
    args.push_back("info");
    const test::ProgramRun info = Kvtool(args);
    ASSERT_EQ(info.exitStatus, 0) << info.errorOutput;
    // The byte 123 stored above is shown in hundredths, as 1.23.
    EXPECT_NE(info.output.find("1.23 (path 0, centre)"), std::string::npos) << info.output;
    const std::string reread = test::RuntimeDir() + "/reread.bin";
    // Replaces "info" but keeps the option before it, so the second pass runs "--reread-table
    // save-table" and the file comes from the same source as the values just checked.
    args.back() = "save-table";
    args.push_back(reread);
    ASSERT_EQ(Kvtool(args).exitStatus, 0);
    EXPECT_EQ(ReadFile(reread), expected);
  }
  // Leave the factory table for the tests that measure.
  ASSERT_EQ(Kvtool({"write-table", saved}).exitStatus, 0);
}

TEST(Kvtool, TunedStreamReadsTheDefaultSceneStationInDbm) {
  // The built-in scene has a -30 dBm carrier at 100.3 MHz.
  const test::ProgramRun run = Kvtool({"stream", "--freq", "100.3M", "--packets", "20"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  EXPECT_NE(run.output.find("20 packets, 0 incomplete"), std::string::npos) << run.output;
  // Matches the leading digits only: the tuned frequency lies slightly below the 100.3 MHz asked
  // for.
  EXPECT_NE(run.errorOutput.find("tuned to 100.29"), std::string::npos) << run.errorOutput;
  std::istringstream lines(run.output);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    int packet = 0;
    double dbfs = 0, dbm = 0;
    // Keeps the lines that begin with three numbers. The summary "20 packets, 0 incomplete" yields
    // one number and then stops at the word, so it is skipped.
    if (std::sscanf(line.c_str(), "%d %lf %lf", &packet, &dbfs, &dbm) != 3) continue;
    EXPECT_NEAR(dbm, -30.0, 0.5) << line;
    ++rows;
  }
  // Without this count the level check above would pass even if no row had been recognised.
  EXPECT_EQ(rows, 20);
  const test::ProgramRun power = Kvtool({"power", "100.3M"});
  ASSERT_EQ(power.exitStatus, 0) << power.errorOutput;
  double mhz = 0, dbm = 0;
  ASSERT_EQ(std::sscanf(power.output.c_str(), "%lf MHz %lf dBm", &mhz, &dbm), 2) << power.output;
  EXPECT_NEAR(dbm, -30.0, 0.5);
}

// The receiver's commands from the last mixer-band command on: the band and
// the LO words a measurement ran with ("43 08", "4C 08 00 82 49", ...).
std::vector<std::string> TunedWith(const std::string& tracePath) {
  std::vector<std::string> commands;
  std::istringstream lines(test::ReadText(tracePath));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" cmd ");
    if (at == std::string::npos) continue;
    const std::string bytes = line.substr(at + 5);
    if (bytes.rfind("43 ", 0) == 0) commands.clear();
    if (bytes.rfind("43 ", 0) == 0 || bytes.rfind("44 ", 0) == 0 || bytes.rfind("4C ", 0) == 0) {
      commands.push_back(bytes);
    }
  }
  return commands;
}

// A frequency configures the receiver one way whichever subcommand measures
// there: a capture, a stream and a channel power send the same mixer band
// and LO words, on either side of the point where the band changes.
TEST(Kvtool, OneFrequencyIsTunedAlikeByEverySubcommand) {
  const std::string recording = test::RuntimeDir() + "/tuned";
  for (const char* frequency : {"100.3M", "220M"}) {
    const std::vector<std::vector<std::string>> commands = {
        {"iq", frequency, "-o", recording, "--count", "512"},
        {"stream", frequency, "--packets", "1"},
        {"power", frequency, "--packets", "1"},
    };
    std::vector<std::vector<std::string>> tuned;
    for (const std::vector<std::string>& args : commands) {
      const std::string trace = test::RuntimeDir() + "/tuned-" + args[0] + ".trace";
      std::remove(trace.c_str());
      std::map<std::string, std::string> environment = test::KvtoolEnvironment();
      environment["KV_SIM_TRACE"] = trace;
      const test::ProgramRun run = test::RunProgram(KVTOOL_PATH, args, environment, kRunBoundMs);
      ASSERT_EQ(run.exitStatus, 0) << args[0] << " " << frequency << ": " << run.errorOutput;
      tuned.push_back(TunedWith(trace));
      ASSERT_FALSE(tuned.back().empty()) << args[0] << " " << frequency << " sent no band";
    }
    EXPECT_EQ(tuned[1], tuned[0]) << "stream and iq at " << frequency;
    EXPECT_EQ(tuned[2], tuned[0]) << "power and iq at " << frequency;
  }
}

// Checks a SigMF recording: required fields, the data file holding exactly the
// samples announced, and the level of the scene's station through our own
// calibration field. Returns the number of pairs.
std::uint64_t CheckRecording(const std::string& name, double centreHz, double levelDbm) {
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  const nlohmann::json& global = meta["global"];
  EXPECT_EQ(global["core:datatype"], "ci16_le");
  EXPECT_EQ(global["core:version"], "1.0.0");
  EXPECT_EQ(global["core:recorder"], "kvtool");
  EXPECT_TRUE(global.contains("core:hw"));
  EXPECT_NEAR(global["core:sample_rate"].get<double>(), kStreamRate, 1.0);
  EXPECT_GE(meta["captures"].size(), 1u);
  const nlohmann::json& capture = meta["captures"][0];
  EXPECT_EQ(capture["core:sample_start"], 0);
  EXPECT_NEAR(capture["core:frequency"].get<double>(), centreHz, 1000.0);
  EXPECT_EQ(capture["core:datetime"].get<std::string>().back(), 'Z');

  const std::vector<unsigned char> data = ReadFile(name + ".sigmf-data");
  const std::uint64_t pairs = global["kvapi:sample_count"].get<std::uint64_t>();
  EXPECT_EQ(data.size(), pairs * 4);
  double power = 0;
  for (std::size_t at = 0; at + 3 < data.size(); at += 4) {
    const double i = static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
    const double q = static_cast<std::int16_t>(data[at + 2] | (data[at + 3] << 8));
    power += i * i + q * q;
  }
  if (pairs > 0) {
    const double dbfs = 10.0 * std::log10(power / static_cast<double>(pairs) / (32768.0 * 32768.0));
    EXPECT_NEAR(dbfs + global["kvapi:level_correction_db"].get<double>(), levelDbm, 0.5);
  }
  return pairs;
}

TEST(Kvtool, StreamRecordsSigmf) {
  const std::string name = test::RuntimeDir() + "/station";
  const test::ProgramRun run = Kvtool({"stream", "100.3M", "-o", name, "--packets", "20"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  // 20 packets of 4096 pairs are 81,920 pairs, or 327,680 bytes of data.
  EXPECT_EQ(CheckRecording(name, 100.3e6, -30.0), 20u * 4096u);
}

TEST(Kvtool, CtrlCLeavesAValidRecordingAndNoHelperProcess) {
  ASSERT_EQ(Kvtool({"info"}).exitStatus, 0);  // the table is cached: the start is short
  const std::string name = test::RuntimeDir() + "/interrupted";
  // No packet count or duration is given, so the stream has no end of its own and the interruption
  // is what stops it.
  const test::ProgramRun run = test::RunProgramInterrupted(
      KVTOOL_PATH, {"stream", "100.3M", "-o", name}, test::KvtoolEnvironment(), kRunBoundMs, 4000);
  ASSERT_FALSE(run.timedOut);
  // 128 plus 2, the number of SIGINT: the shell convention for a program ended by Ctrl-C.
  EXPECT_EQ(run.exitStatus, 130) << run.errorOutput;
  EXPECT_GT(CheckRecording(name, 100.3e6, -30.0), 0u) << run.errorOutput;
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

TEST(Kvtool, LostPacketsAreMarkedInTheRecordingAndCounted) {
  // A receiver that stops sending a few seconds after it is opened.
  const std::string scene = test::RuntimeDir() + "/stall.json";
  std::ofstream(scene) << R"({"receivers": [{"serial": "10000081"}],
                              "signals": [{"freq_hz": 100.3e6, "level_dbm": -30}],
                              "faults": {"stall_after_ms": 3500}})";
  ASSERT_EQ(Kvtool({"--scene", scene, "info"}).exitStatus, 0);  // caches its table
  const std::string name = test::RuntimeDir() + "/stalled";
  // The ten seconds asked for outlast the stall, so the run has to end with samples missing.
  const test::ProgramRun run =
      Kvtool({"--scene", scene, "stream", "100.3M", "-o", name, "--seconds", "10"});
  EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
  EXPECT_NE(run.errorOutput.find("samples lost"), std::string::npos) << run.errorOutput;
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  ASSERT_GE(meta["annotations"].size(), 1u);
  EXPECT_EQ(meta["annotations"].back()["core:label"], "gap");
  const std::uint64_t pairs = meta["global"]["kvapi:sample_count"].get<std::uint64_t>();
  // The receiver does not resume, so no sample follows the gap and its start equals the number of
  // samples recorded.
  EXPECT_EQ(meta["annotations"].back()["core:sample_start"].get<std::uint64_t>(), pairs);
  // The lost samples are not padded: the data file holds just the pairs that arrived.
  EXPECT_EQ(ReadFile(name + ".sigmf-data").size(), pairs * 4);
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

}  // namespace
}  // namespace kv
