// The baseband sweep and the tracking generator on the virtual receiver: levels
// against the scene's tones and network, and the bytes that reach the receiver
// and its generator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "sim/calibration.h"
#include "sim/scene.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr char kSerial[] = "60000001";

// Tones on whole megahertz for the baseband sweep (MHz, dBm), and the network
// the generator drives: a band-pass at 1.5 MHz.
const std::map<int, double> kTones = {{500, -40.0}, {503, -55.0}, {706, -48.0},
                                      {2000, -45.0}, {2600, -50.0}};
constexpr double kNetworkCentreHz = 1.5e6;
// A step without a tone reads the noise in the receiver's bandwidth, far below
// the weakest tone even with a realistic noise floor.
constexpr double kEmptyStepBelowDbm = -75.0;

std::string SceneText() {
  std::string signals;
  for (const auto& [mhz, dbm] : kTones) {
    if (!signals.empty()) signals += ",";
    signals += "{ \"freq_hz\": " + std::to_string(mhz) + "e6, \"level_dbm\": " +
               std::to_string(dbm) + " }";
  }
  return std::string(R"({
    "receivers": [ { "serial": ")") + kSerial + R"(", "reference_error_ppm": 1.0,
                     "tracking_generator": { "serial": "60000009" } } ],
    "noise_dbm_hz": -160,
    "signals": [ )" + signals + R"( ],
    "network": { "type": "bandpass", "center_hz": 1.5e6, "bandwidth_hz": 2e5, "loss_db": 3 }
  })";
}

class BbspTgE2e : public ::testing::Test {
 protected:
  // Every test of this program shares the one started receiver.
  static void SetUpTestSuite() {
    if (library.deviceTable[0].linkOpen) return;
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
    test::UseScene(SceneText());
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(1.0).data(), 0), KVAPI_OK);
    ASSERT_EQ(library.deviceTable[0].tgPresent, 1);
  }
  void SetUp() override {
    ASSERT_EQ(library.deviceTable[0].linkOpen, 1);
    ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  }
  static std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }

  // Commands received since the last call, as traced: "cmd 41 02", "tg 46 ...".
  static std::vector<std::string> NewCommands() {
    static test::TraceReader trace(TracePath());
    return trace.NewCommands(kSerial, "");
  }
};

// ---- baseband sweep ----

struct SweepCase {
  const char* name;
  int start, stop, mode;
  int firstMHz, stepMHz;
};

class BasebandLevels : public BbspTgE2e, public ::testing::WithParamInterface<SweepCase> {};

// One point per step: the tone of the step's band at its level, nothing where
// the band holds none.
TEST_P(BasebandLevels, OnePointPerStepWithTheToneOfItsBand) {
  const SweepCase& c = GetParam();
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_OK);
  const int points = (c.stop / c.stepMHz) - (c.start / c.stepMHz) + 1;
  std::vector<double> dbm(static_cast<std::size_t>(points) + 1, 999.0);
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), c.start, c.stop, c.mode), KVAPI_OK);
  EXPECT_EQ(dbm.back(), 999.0) << "more points written than steps";
  int tonesSeen = 0;
  for (int j = 0; j < points; ++j) {
    const int mhz = c.firstMHz + j * c.stepMHz;
    const auto tone = kTones.find(mhz);
    if (tone != kTones.end()) {
      EXPECT_NEAR(dbm[j], tone->second, 0.5) << mhz << " MHz";
      ++tonesSeen;
    } else {
      EXPECT_LT(dbm[j], kEmptyStepBelowDbm) << mhz << " MHz holds no tone";
    }
  }
  EXPECT_GT(tonesSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BasebandLevels,
    ::testing::Values(SweepCase{"every_mhz", 495, 510, 0, 495, 1},
                      SweepCase{"every_mhz_mode1", 499, 504, 1, 499, 1},
                      SweepCase{"even_mhz", 701, 711, 2, 700, 2},
                      // The last point lies 800 MHz above startMHz + j.
                      SweepCase{"fives", 1000, 2000, 5, 1000, 5},
                      SweepCase{"above_2147_mhz", 2590, 2610, 0, 2590, 1}),
    [](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

TEST_F(BbspTgE2e, BasebandSweepSendsTheCommandOfTheExamples) {
  struct Example {
    int start, stop, mode;
    int points;
    std::vector<std::string> sent;
  };
  const Example examples[] = {
      {500, 500, 1, 1, {"cmd 46 01", "cmd 42 F4 21 F4 01"}},
      {500, 510, 2, 6, {"cmd 46 01", "cmd 42 F4 41 FE 01"}},
      {500, 510, 5, 3, {"cmd 46 01", "cmd 42 F4 61 FE 01"}},
      {1000, 1100, 0, 101, {"cmd 46 01", "cmd 42 E8 03 4C 04"}},
      {139, 500, 1, 0, {"cmd 46 01"}},
  };
  for (const Example& e : examples) {
    ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_OK);  // IF path 0
    NewCommands();
    std::vector<double> dbm(static_cast<std::size_t>(e.points) + 1, 999.0);
    EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), e.start, e.stop, e.mode),
              e.points > 0 ? KVAPI_OK : KVAPI_ERR_REJECTED)
        << e.start;
    EXPECT_EQ(NewCommands(), e.sent) << e.start;
    EXPECT_EQ(library.deviceTable[0].ifPath, 1) << e.start;
    EXPECT_EQ(dbm.back(), 999.0) << e.start;
    if (e.points > 0) {
      EXPECT_NE(dbm[static_cast<std::size_t>(e.points) - 1], 999.0) << e.start;
    }
  }
}

// ---- tracking generator ----

struct PathCase {
  const char* name;
  int ifPath, clockMode;
};

class GeneratorSweep : public BbspTgE2e, public ::testing::WithParamInterface<PathCase> {};

// The generator's sweep through the scene's band-pass draws its response: the
// peak at the centre point, every point within 1 dB of the response relative
// to the peak while the loss stays within 40 dB.
TEST_P(GeneratorSweep, ShowsTheShapeOfTheNetwork) {
  const PathCase& c = GetParam();
  ASSERT_EQ(KVAPI_Configure(10, 0, 1, 1, c.ifPath, c.clockMode), KVAPI_OK);
  constexpr double kStart = 1.0e6, kStep = 1e4;
  constexpr int kPoints = 101;
  std::vector<double> levels(kPoints, 999.0);
  ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), kStart, kStep, kPoints, 0), KVAPI_OK);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_OK);

  sim::Scene scene;
  std::string error;
  ASSERT_TRUE(sim::ParseScene(SceneText(), "scene", &scene, &error)) << error;
  // The pass band is flat to a few hundredths of a dB over several points, so
  // the peak may be any of them; the band's centre is where the curve's two
  // 3 dB points say.
  const int peak = static_cast<int>(std::max_element(levels.begin(), levels.end()) - levels.begin());
  const double peakLoss = scene.network.LossDb(kStart + peak * kStep);
  EXPECT_LT(peakLoss - scene.network.LossDb(kNetworkCentreHz), 0.1) << "peak at point " << peak;
  auto crossing = [&](int from, int direction) {
    for (int k = from; k >= 0 && k < kPoints; k += direction) {
      const double d = levels[k] - levels[peak], before = levels[k - direction] - levels[peak];
      if (d < -3.0) return k - direction + direction * (before + 3.0) / (before - d);
    }
    return -1.0;
  };
  const double centre = (crossing(peak - 1, -1) + crossing(peak + 1, +1)) / 2;
  EXPECT_NEAR(kStart + centre * kStep, kNetworkCentreHz, kStep);
  int compared = 0;
  for (int k = 0; k < kPoints; ++k) {
    const double loss = scene.network.LossDb(kStart + k * kStep);
    if (loss - peakLoss > 40.0) continue;
    EXPECT_NEAR(levels[k] - levels[peak], peakLoss - loss, 1.0) << "point " << k;
    ++compared;
  }
  EXPECT_GT(compared, 30);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GeneratorSweep,
    ::testing::Values(PathCase{"if0_clock0", 0, 0}, PathCase{"if1_clock1", 1, 1}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

TEST_F(BbspTgE2e, GeneratorCommandsOfTheExamples) {
  ASSERT_EQ(KVAPI_Configure(10, 0, 1, 1, 0, 0), KVAPI_OK);
  NewCommands();
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_OK);
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"tg 46 00 E1 F5 05", "tg 41 0A"}));

  struct Example {
    double start, step;
    int n;
    std::vector<std::string> sent;
  };
  const Example examples[] = {
      {1e6, 1e4, 101,
       {"tg 41 0A", "tg 4C 00 0A 00 65", "cmd 4F 02", "cmd 47 14 00 00 00", "tg 53 A0 86 01 00",
        "tg 54 E8 03 00 00", "tg 47 65 00", "cmd 4C 08 00 83 21", "cmd 4E 09 00 05 00"}},
      {1150000, 1e4, 10,
       {"tg 41 0A", "tg 4C 00 0A 00 0A", "cmd 4F 02", "cmd 47 01 00 09 00", "tg 53 38 C1 01 00",
        "tg 54 E8 03 00 00", "tg 47 0A 00", "cmd 4C 08 00 83 21", "cmd 4E 06 00 06 00"}},
      {1e6, 250000, 5,
       {"tg 41 0A", "tg 4C 00 0A 00 05", "cmd 4F 02", "cmd 47 D9 00 03 00", "tg 53 A0 86 01 00",
        "tg 54 A8 61 00 00", "tg 47 05 00", "cmd 4C 08 00 83 21", "cmd 4E 05 00 0A 00"}},
  };
  for (const Example& e : examples) {
    std::vector<double> levels(static_cast<std::size_t>(e.n));
    EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), e.start, e.step, e.n, 10), KVAPI_OK) << e.start;
    EXPECT_EQ(NewCommands(), e.sent) << e.start;
  }
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_OK);
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"cmd 4F 00", "cmd 47 00 00 00 00"}));
}

}  // namespace
}  // namespace kv
