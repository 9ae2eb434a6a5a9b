// kvtool sweep on the virtual receiver, against scenes of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "kvtool_run.h"
#include "program_runner.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 120000;
// Slow-sweep point spacing at FFT 1024: 486111.111 / 1024 Hz.
constexpr double kBinHz = 486111.111 / 1024;

// The stream is a temporary, closed at the end of its statement, so the file is complete before
// its path is returned. A second call with the same name overwrites the first file.
std::string Scene(const std::string& name, const std::string& json) {
  const std::string path = test::RuntimeDir() + "/" + name + ".json";
  std::ofstream(path) << json;
  return path;
}

// A reference error of 0.5 ppm is about 50 Hz at 100.3 MHz, small beside a bin of about 475 Hz, so
// the one-bin tolerance of the tests covers it.
std::string ToneScene() {
  return Scene("tone", R"({"receivers": [{"serial": "10000071", "reference_error_ppm": 0.5}],
                           "signals": [{"freq_hz": 100.3e6, "level_dbm": -40}]})");
}

// The arguments are taken by value because the scene option is inserted before them: {"sweep",
// ...} becomes {"--scene", path, "sweep", ...}.
test::ProgramRun Kvtool(std::vector<std::string> args) {
  args.insert(args.begin(), {"--scene", ToneScene()});
  return test::RunKvtool(args, kRunBoundMs);
}

TEST(KvtoolSweep, CsvHoldsTheSceneToneAtItsFrequencyAndLevel) {
  const std::string csv = test::RuntimeDir() + "/tone.csv";
  const std::string plot = test::RuntimeDir() + "/tone.png";
  const test::ProgramRun run =
      Kvtool({"sweep", "99.5M:101M", "-o", csv, "--plot", plot, "--peaks", "1"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  std::istringstream lines(test::ReadText(csv));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "frequency_hz,dbm");
  // The starting level lies far below any real one, so the first point read becomes the first
  // best.
  double bestHz = 0, bestDbm = -1e9, previousHz = 0;
  int points = 0;
  while (std::getline(lines, line)) {
    double hz = 0, dbm = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &hz, &dbm), 2) << line;
    // The first point has no predecessor to measure a spacing from.
    if (points > 0) {
      EXPECT_NEAR(hz - previousHz, kBinHz, 1.0) << line;  // one grid throughout
    }
    previousHz = hz;
    ++points;
    if (dbm > bestDbm) {
      bestDbm = dbm;
      bestHz = hz;
    }
  }
  EXPECT_NEAR(points, 1.5e6 / kBinHz, 2);
  EXPECT_NEAR(bestHz, 100.3e6, kBinHz);
  EXPECT_NEAR(bestDbm, -40.0, 0.5);
  // The carrier is listed, with the frequency and level of its strongest bin.
  const std::size_t listed = run.output.find("MHz");
  ASSERT_NE(listed, std::string::npos) << run.output;
  double listedMhz = 0, listedDbm = 0;
  // Searching back from the first "MHz" to the newline before it gives the start of that line, so
  // the number in front of the unit is read too.
  ASSERT_EQ(std::sscanf(run.output.c_str() + run.output.rfind('\n', listed) + 1, "%lf MHz %lf dBm",
                        &listedMhz, &listedDbm), 2) << run.output;
  // 100 Hz is less than a quarter of the bin spacing, so the listed frequency has to belong to the
  // same bin as the strongest CSV point.
  EXPECT_NEAR(listedMhz * 1e6, bestHz, 100.0);
  EXPECT_NEAR(listedDbm, bestDbm, 0.1);
  // These are the first four bytes of the PNG signature; the hex escape ends at the P, which is no
  // hex digit.
  EXPECT_EQ(test::ReadText(plot).substr(0, 4), "\x89PNG");
}

// rtl_power's readers: date, time, Hz low, Hz high, Hz step, samples, dB...;
// the dB values fill low..high at the step; one line per hop; hops contiguous.
TEST(KvtoolSweep, RtlPowerLinesParseAsItsReadersExpect) {
  const std::string out = test::RuntimeDir() + "/band.rtl";
  const test::ProgramRun run = Kvtool({"sweep", "99M:104.5M", "--format", "rtl_power", "-o", out});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  std::vector<std::string> lines = test::Split(test::ReadText(out), "\n");
  // The closing newline leaves an empty last piece after the split; it is checked and removed so
  // that only hop lines are counted.
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_EQ(lines.size(), 3u);  // 5.5 MHz in hops of about 2 MHz
  double previousHigh = 0;
  for (const std::string& line : lines) {
    const std::vector<std::string> columns = test::Split(line, ", ");
    // Six columns come before the levels, so more than seven means at least two dB values.
    ASSERT_GT(columns.size(), 7u) << line.substr(0, 80);
    int y, mo, d, h, mi, s;
    EXPECT_EQ(std::sscanf(columns[0].c_str(), "%d-%d-%d", &y, &mo, &d), 3);
    EXPECT_EQ(std::sscanf(columns[1].c_str(), "%d:%d:%d", &h, &mi, &s), 3);
    const double low = std::stod(columns[2]), high = std::stod(columns[3]);
    const double step = std::stod(columns[4]);
    EXPECT_EQ(std::stoi(columns[5]), 1024);
    EXPECT_NEAR(step, kBinHz, 0.01);
    const double values = static_cast<double>(columns.size() - 6);
    // The span divided by the step must give the number of values: a hop of 2 MHz at 474.72 Hz
    // would hold about 4213.
    EXPECT_NEAR((high - low) / step, values, 0.5);
    if (previousHigh != 0) {
      EXPECT_NEAR(low, previousHigh, 1) << "hops are contiguous";
    }
    previousHigh = high;
    // stod throws on text that doesn't start with a number, which gtest reports as a failure of
    // this test.
    for (std::size_t c = 6; c < columns.size(); ++c) std::stod(columns[c]);  // each a number
  }
  EXPECT_EQ(std::stol(test::Split(lines.front(), ", ")[2]), 99000000);
  // The last hop may run past the requested stop but must not end short of it.
  EXPECT_GE(previousHigh, 104.5e6);
}

TEST(KvtoolSweep, JsonAndRepeatedSweepsWithAWaterfall) {
  const std::string out = test::RuntimeDir() + "/tone.json";
  const std::string plot = test::RuntimeDir() + "/waterfall.svg";
  const test::ProgramRun run = Kvtool({"sweep", "100.2M:100.4M", "--format", "json", "-o", out,
                                       "--repeat", "2", "--plot", plot, "--image", "off"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  const nlohmann::json doc = nlohmann::json::parse(test::ReadText(out));
  ASSERT_EQ(doc["sweeps"].size(), 2u);
  for (const nlohmann::json& sweep : doc["sweeps"]) {
    ASSERT_EQ(sweep["frequency_hz"].size(), sweep["dbm"].size());
    double best = -1e9;
    for (const nlohmann::json& v : sweep["dbm"]) {
      // Entries that aren't numbers are left out of the maximum.
      if (v.is_number()) best = std::max(best, v.get<double>());
    }
    EXPECT_NEAR(best, -40.0, 0.5);
  }
  EXPECT_NE(test::ReadText(plot).find("<svg"), std::string::npos);
}

// A coarse RBW chooses an FFT smaller than one capture: the capture's blocks
// are averaged, with no --blocks to work out.
TEST(KvtoolSweep, ACoarseRbwSweepsOnItsOwnGrid) {
  const std::string csv = test::RuntimeDir() + "/coarse.csv";
  const test::ProgramRun run = Kvtool({"sweep", "99.5M:101M", "--rbw", "20k", "-o", csv});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  std::istringstream lines(test::ReadText(csv));
  std::string line;
  std::getline(lines, line);
  double hz = 0, dbm = 0, previousHz = 0, bestHz = 0, bestDbm = -1e9;
  int points = 0;
  while (std::getline(lines, line) && std::sscanf(line.c_str(), "%lf,%lf", &hz, &dbm) == 2) {
    if (points++ > 0) {
      // 486111.111 / 32 is about 15.19 kHz, while an FFT of 16 would give about 30.4 kHz: 32 is
      // the smallest power of two whose bins are no wider than the 20 kHz asked for.
      EXPECT_NEAR(hz - previousHz, 486111.111 / 32, 1.0) << line;
    }
    previousHz = hz;
    if (dbm > bestDbm) {
      bestDbm = dbm;
      bestHz = hz;
    }
  }
  // The loop also stops at a line it can't parse, so this floor catches a file cut short; 1.5 MHz
  // on this grid makes about 99 points.
  EXPECT_GT(points, 60);
  EXPECT_NEAR(bestHz, 100.3e6, 486111.111 / 32);
  EXPECT_NEAR(bestDbm, -40.0, 1.5);
}

TEST(KvtoolSweep, BadRangesAndSettingsExitTwoNamingTheArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  // Each case holds one refused command line and a piece of text its message must contain, either
  // the bare option name or the start of the full sentence.
  const Case cases[] = {
      {{"sweep", "108M:88M"}, "RANGE: the stop frequency must lie above the start"},
      {{"sweep", "88M"}, "RANGE: '88M' is not START:STOP"},
      {{"sweep", "88M:5G"}, "RANGE (stop): 5 GHz is outside the receiver's range"},
      {{"sweep", "88M:108M", "--fft", "1000"}, "--fft: 1000 is not a power of two"},
      {{"sweep", "88M:108M", "--fft", "256", "--blocks", "1"}, "--blocks"},
      {{"sweep", "88M:108M", "--format", "xml"}, "--format"},
      {{"sweep", "88M:108M", "--plot", "a.pdf"}, "--plot"},
      {{"sweep", "88M:108M", "--atten", "7"}, "--atten"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = Kvtool(c.args);
    // EXPECT and not ASSERT, so one failing case doesn't keep the remaining ones from running.
    EXPECT_EQ(run.exitStatus, 2) << c.args.back() << "\n" << run.errorOutput;
    EXPECT_NE(run.errorOutput.find(c.named), std::string::npos) << c.args.back() << "\n"
                                                                << run.errorOutput;
  }
}

}  // namespace
}  // namespace kv
