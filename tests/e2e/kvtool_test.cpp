// kvtool, the command-line program, on the virtual receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "program_runner.h"
#include "protocol/cal_table.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 60000;

test::ProgramRun Kvtool(const std::vector<std::string>& args) {
  return test::RunProgram(KVTOOL_PATH, args, {{"KV_USB", "sim"}}, kRunBoundMs);
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(Kvtool, MistakesOnTheCommandLineAreExitTwoAndStartNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"frobnicate"}, {"--device", "8", "info"},
        {"stream", "--packets", "0"}, {"write-table", "/no/such/file"}}) {
    const test::ProgramRun run = Kvtool(args);
    EXPECT_EQ(run.exitStatus, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_LT(run.elapsedMs, 5000) << "no receiver is started for a bad command line";
  }
}

TEST(Kvtool, WrittenTableTakesEffectAtTheNextStart) {
  const std::string saved = test::RuntimeDir() + "/factory.bin";
  const test::ProgramRun save = Kvtool({"save-table", saved});
  ASSERT_EQ(save.exitStatus, 0) << save.output;
  std::vector<unsigned char> table = ReadFile(saved);
  ASSERT_EQ(table.size(), protocol::kCalTableSize);

  // A new IF response at the centre of path 0, and, in bytes no field uses,
  // words that look like an EEPROM read (0xFF 0x01) and like the cancel code:
  // they go out, and come back, with 0xFE as their first byte.
  table[protocol::cal::kIfResponseBytes0 + 25] = 123;
  const std::uint8_t lookalikes[8] = {0xFF, 0x01, 0x20, 0x30, 0xFF, 0x00, 0xFF, 0x00};
  std::copy(lookalikes, lookalikes + 8, table.begin() + 16);
  const std::string changed = test::RuntimeDir() + "/changed.bin";
  std::ofstream(changed, std::ios::binary)
      .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  const test::ProgramRun write = Kvtool({"write-table", changed});
  ASSERT_EQ(write.exitStatus, 0) << write.output;

  const test::ProgramRun info = Kvtool({"info"});
  ASSERT_EQ(info.exitStatus, 0) << info.output;
  EXPECT_NE(info.output.find("1.23 (path 0, centre)"), std::string::npos) << info.output;
  const std::string reread = test::RuntimeDir() + "/reread.bin";
  ASSERT_EQ(Kvtool({"save-table", reread}).exitStatus, 0);
  std::vector<unsigned char> expected = table;
  expected[16] = expected[20] = 0xFE;
  EXPECT_EQ(ReadFile(reread), expected);
}

TEST(Kvtool, TunedStreamReadsTheDefaultSceneStationInDbm) {
  // The built-in scene has a -30 dBm carrier at 100.3 MHz.
  const test::ProgramRun run = Kvtool({"stream", "--freq", "100.3e6", "--packets", "20"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("20 packets, 0 incomplete"), std::string::npos) << run.output;
  std::istringstream lines(run.output);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    int packet = 0;
    double dbfs = 0, dbm = 0;
    if (std::sscanf(line.c_str(), "%d %lf %lf", &packet, &dbfs, &dbm) != 3) continue;
    EXPECT_NEAR(dbm, -30.0, 0.5) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 20);
}

}  // namespace
}  // namespace kv
