// kvtool tg-sweep on the virtual receiver's built-in scene, whose tracking
// generator feeds a band-pass network: 70 MHz centre, 10 MHz wide, 2 dB loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "kvtool_run.h"
#include "program_runner.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 60000;

test::ProgramRun Kvtool(const std::vector<std::string>& args) {
  return test::RunKvtool(args, kRunBoundMs);
}

std::vector<std::pair<double, double>> ReadCsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::pair<double, double>> points;
  for (std::string line; std::getline(in, line);) {
    double hz = 0, db = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &hz, &db) == 2) points.emplace_back(hz, db);
  }
  return points;
}

TEST(KvtoolTgSweep, ShowsTheBandPassAndNormalisesToAThrough) {
  const std::string through = test::RuntimeDir() + "/through.csv";
  const std::string plot = test::RuntimeDir() + "/response.png";
  const test::ProgramRun first =
      Kvtool({"tg-sweep", "50M:90M", "--points", "81", "-o", through, "--plot", plot});
  ASSERT_EQ(first.exitStatus, 0) << first.errorOutput;
  const auto response = ReadCsv(through);
  ASSERT_EQ(response.size(), 81u);
  EXPECT_DOUBLE_EQ(response.front().first, 50e6);
  EXPECT_DOUBLE_EQ(response.back().first, 90e6);
  const double passband = response[40].second;  // 70 MHz
  EXPECT_GT(passband - response.front().second, 15.0);  // 20 MHz below the centre
  EXPECT_GT(passband - response.back().second, 15.0);

  // Normalised to itself the network reads flat.
  const std::string normalised = test::RuntimeDir() + "/normalised.csv";
  const test::ProgramRun second = Kvtool({"tg-sweep", "50M:90M", "--points", "81", "--through",
                                          through, "-o", normalised});
  ASSERT_EQ(second.exitStatus, 0) << second.errorOutput;
  for (const auto& [hz, db] : ReadCsv(normalised)) EXPECT_NEAR(db, 0.0, 1.0) << hz;

  // A through of other points is refused before anything is measured.
  const test::ProgramRun other =
      Kvtool({"tg-sweep", "50M:90M", "--points", "41", "--through", through});
  EXPECT_EQ(other.exitStatus, 2);
  EXPECT_NE(other.errorOutput.find("--through"), std::string::npos) << other.errorOutput;
}

}  // namespace
}  // namespace kv
