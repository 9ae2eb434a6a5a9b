// The receiver's noise: the normal values it is made from, the floor a capture
// away from signals shows (the scene's noise, the receiver's own noise figure,
// the digitizer's own noise and the rounding) across attenuator, preamplifier
// and sensitivity, and that no capture is ever all zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/gain_model.h"
#include "sim/signal_path.h"
#include "sim_rig.h"

namespace kv::simtest {
namespace {

constexpr int kCaptureTimeoutMs = 5000;
constexpr std::size_t kCapturePairs = 8192;  // 'S' 16

// --- The normal values -----------------------------------------------------------

// Share of a standard normal beyond +-x.
double TwoSidedTail(double x) { return std::erfc(x / std::sqrt(2.0)); }

TEST(NormalSource, HasTheMomentsAndTailsOfTheNormalDistribution) {
  constexpr std::size_t kValues = 4000000;
  sim::NormalSource source(7);
  std::vector<double> v(kValues);
  source.Fill(1.0, v.data(), v.size());
  double sum = 0;
  double squares = 0;
  double fourth = 0;
  for (double x : v) {
    sum += x;
    squares += x * x;
    fourth += x * x * x * x;
  }
  const double n = static_cast<double>(kValues);
  EXPECT_NEAR(sum / n, 0.0, 0.003);  // 6 standard errors
  EXPECT_NEAR(squares / n, 1.0, 0.005);
  EXPECT_NEAR(fourth / n, 3.0, 0.03);
  // Beyond 3.654 the ziggurat draws from its tail; between the layers from
  // its wedges: both must hold the normal share.
  for (const double x : {0.5, 1.0, 2.0, 3.0, 3.654, 4.5}) {
    std::size_t beyond = 0;
    for (double value : v) beyond += std::fabs(value) > x ? 1 : 0;
    const double expected = TwoSidedTail(x) * n;
    // Binomial spread, 5 standard deviations, and a little for the rarest.
    EXPECT_NEAR(static_cast<double>(beyond), expected, 5 * std::sqrt(expected) + 3) << "x " << x;
  }
}

TEST(NormalSource, IsReproducibleForASeedAndScaledBySigma) {
  constexpr std::size_t kValues = 1001;  // odd: half a draw left unused
  sim::NormalSource a(42);
  sim::NormalSource b(42);
  sim::NormalSource other(43);
  std::vector<double> va(kValues), vb(kValues), vo(kValues);
  a.Fill(1.0, va.data(), kValues);
  b.Fill(2.5, vb.data(), kValues);
  other.Fill(1.0, vo.data(), kValues);
  std::size_t same = 0;
  for (std::size_t k = 0; k < kValues; ++k) {
    EXPECT_DOUBLE_EQ(vb[k], 2.5 * va[k]) << k;
    same += va[k] == vo[k] ? 1 : 0;
  }
  EXPECT_LT(same, 5u) << "another seed gives other values";
}

// --- The floor of a capture ----------------------------------------------------

TEST(NoiseFigure, GrowsWithTheAttenuationAndFallsWithThePreamplifier) {
  struct Case {
    int step;
    bool preamp;
    double lowDb;  // at 100 MHz
    double highDb;
  };
  // The chain behind the attenuator has 10 dB; each step adds about 5 dB;
  // the preamplifier (6 dB, about 20 dB of gain) takes about 4 dB off.
  const Case cases[] = {{0, false, 10.0, 10.0}, {1, false, 14.9, 15.5}, {2, false, 19.5, 20.0},
                        {3, false, 25.0, 25.6}, {0, true, 5.9, 6.3},    {2, true, 15.4, 16.3}};
  for (const Case& c : cases) {
    sim::FrontEnd fe;
    fe.attenuatorStep = c.step;
    fe.preamp = c.preamp;
    const double nf = sim::NoiseFigureDb(100e6, fe);
    EXPECT_GE(nf, c.lowDb - 1e-9) << "step " << c.step << " preamp " << c.preamp;
    EXPECT_LE(nf, c.highDb + 1e-9) << "step " << c.step << " preamp " << c.preamp;
    // The sensitivity settings act behind the analogue chain.
    fe.raisedGain = true;
    EXPECT_DOUBLE_EQ(sim::NoiseFigureDb(100e6, fe), nf);
  }
  // Near 0 Hz, where the preamplifier's gain falls away, the figure stays finite.
  sim::FrontEnd fe;
  fe.preamp = true;
  EXPECT_TRUE(std::isfinite(sim::NoiseFigureDb(0.0, fe)));
}

struct FloorCase {
  const char* name;
  double sceneNoiseDbmHz;
  int step;
  bool preamp;
  int sensitivity;  // 0 reduced, 1 nominal, 2 raised
  int ifPath;
};

void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

// Mean power per complex sample in dBFS.
double MeanPowerDbfs(const Pairs& p) {
  double power = 0;
  for (std::size_t k = 0; k < p.i.size(); ++k) power += p.i[k] * p.i[k] + p.q[k] * p.q[k];
  return 10 * std::log10(power / static_cast<double>(p.i.size()) / (32768.0 * 32768.0));
}

// One capture at 100 MHz (clock family 1, LO above), away from every signal.
Pairs CaptureAt100MHz(Rig& rig, const FloorCase& c, sim::Tuning* tuning) {
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::IfPath(static_cast<std::uint8_t>(c.ifPath)));
  rig.Send(protocol::Attenuator(static_cast<std::uint8_t>(c.step)));
  rig.Send(protocol::Preamp(c.preamp ? 1 : 0));
  rig.Send(protocol::ReducedGain(c.sensitivity == 0));
  rig.Send(protocol::RaisedGain(c.sensitivity == 2));
  const double ifHz = c.ifPath == 0 ? 10687500.0 : 6 * 468750.0;
  const LoSetting lo = TuneLo(100e6 + ifHz, false);
  for (const auto& command : lo.commands) rig.Send(command);
  rig.Send(protocol::Capture(static_cast<std::uint8_t>(kCapturePairs / 512)));
  const auto bytes = rig.ReadData(4 + 4 * kCapturePairs, kCaptureTimeoutMs);
  EXPECT_EQ(bytes.size(), 4 + 4 * kCapturePairs);
  if (bytes.size() != 4 + 4 * kCapturePairs) return {};
  tuning->loHz = lo.nominalLoHz;
  tuning->clockFamily = 1;
  tuning->decimation = 1;
  tuning->referenceScale = 1;
  tuning->frontEnd.attenuatorStep = c.step;
  tuning->frontEnd.preamp = c.preamp;
  tuning->frontEnd.reducedGain = c.sensitivity == 0;
  tuning->frontEnd.raisedGain = c.sensitivity == 2;
  tuning->frontEnd.ifPath = c.ifPath;
  return Unpack(bytes.data() + 4, kCapturePairs);
}

class NoiseFloorTest : public ::testing::TestWithParam<FloorCase> {};

// The floor matches the model's prediction, and the prediction is not the
// digitizer's noise alone wherever the analogue noise should show.
TEST_P(NoiseFloorTest, MatchesTheModel) {
  const FloorCase& c = GetParam();
  SceneFile scene(std::string("floor-") + c.name,
                  R"({"receivers": [{"serial": "10000051"}], "pace": "unpaced", "noise_dbm_hz": )" +
                      std::to_string(c.sceneNoiseDbmHz) + "}");
  Rig rig("10000051");
  ASSERT_TRUE(rig.ok()) << rig.error();
  sim::Tuning tuning;
  const Pairs p = CaptureAt100MHz(rig, c, &tuning);
  ASSERT_EQ(p.i.size(), kCapturePairs);
  const double predicted = sim::CaptureNoiseFloorDbfs(c.sceneNoiseDbmHz, tuning);
  // 8192 pairs measure the power within about 0.05 dB (one standard error).
  EXPECT_NEAR(MeanPowerDbfs(p), predicted, 0.25) << c.name;

  // The receiver's own noise, worked out here: kT0 (F - 1) at the input.
  const double nf = sim::NoiseFigureDb(100e6, tuning.frontEnd);
  const double own = -174.0 + 10 * std::log10(std::pow(10.0, nf / 10) - 1);
  const double input = 10 * std::log10(std::pow(10.0, c.sceneNoiseDbmHz / 10) +
                                       std::pow(10.0, own / 10));
  EXPECT_NEAR(sim::InputNoiseDbmHz(c.sceneNoiseDbmHz, tuning), input, 0.01);
  const double analogueDbfs = input + 10 * std::log10(468750.0) + sim::GainDb(100e6, tuning.frontEnd);
  // The digitizer: 1 LSB rms (complex), and 1/12 LSB^2 of rounding in each of I and Q.
  const double digitizerDbfs = 10 * std::log10((1 + 2.0 / 12) / (32768.0 * 32768.0));
  EXPECT_NEAR(predicted,
              10 * std::log10(std::pow(10.0, analogueDbfs / 10) + std::pow(10.0, digitizerDbfs / 10)),
              0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseFloorTest,
    ::testing::Values(
        // The receiver's own noise shows above the digitizer's.
        FloorCase{"own_preamp_raised", -200, 0, true, 2, 1},
        FloorCase{"own_preamp_step2_raised", -200, 2, true, 2, 1},
        FloorCase{"own_step0_raised", -200, 0, false, 2, 1},
        // The scene's noise rules.
        FloorCase{"scene_step0_preamp", -130, 0, true, 1, 1},
        FloorCase{"scene_step3", -120, 3, false, 1, 0},
        // The digitizer's own noise rules: the least gain.
        FloorCase{"digitizer_step3_reduced", -200, 3, false, 0, 0},
        FloorCase{"default_scene_noise_step2", -160, 2, false, 1, 1}),
    [](const ::testing::TestParamInfo<FloorCase>& param) { return std::string(param.param.name); });

// At the least gain the receiver has, with no signal and the quietest scene,
// a capture still holds noise of about one LSB rms (complex): never all zeros.
TEST(NoiseFloor, NoCaptureIsAllZeros) {
  SceneFile scene("quiet", R"({"receivers": [{"serial": "10000052"}], "pace": "unpaced",
      "noise_dbm_hz": -200})");
  Rig rig("10000052");
  ASSERT_TRUE(rig.ok()) << rig.error();
  for (int decimation : {1, 16}) {
    rig.Send(protocol::Decimation(decimation));
    for (int path : {0, 1}) {
      FloorCase c{"least_gain", -200, 3, false, 0, path};
      sim::Tuning tuning;
      const Pairs p = CaptureAt100MHz(rig, c, &tuning);
      ASSERT_EQ(p.i.size(), kCapturePairs);
      std::size_t nonzero = 0;
      double squares = 0;
      for (std::size_t k = 0; k < p.i.size(); ++k) {
        nonzero += (p.i[k] != 0 ? 1 : 0) + (p.q[k] != 0 ? 1 : 0);
        squares += p.i[k] * p.i[k] + p.q[k] * p.q[k];
      }
      const double rmsLsb = std::sqrt(squares / (2.0 * static_cast<double>(p.i.size())));
      SCOPED_TRACE(::testing::Message() << "decimation " << decimation << " IF path " << path);
      // Noise of 0.71 LSB rms in each part rounds to 0 in about half of them.
      EXPECT_GT(nonzero, p.i.size() * 2 / 5);
      EXPECT_NEAR(rmsLsb, std::sqrt(0.5 + 1.0 / 12), 0.05);
    }
  }
}

// Values at the ends of the scene's ranges make finite samples: nothing pinned
// to a rail (an undefined value would be), a -30 dBm carrier far from them.
TEST(NoiseFloor, ExtremeSceneValuesKeepTheSamplesFinite) {
  SceneFile scene("extremes", R"({"receivers": [{"serial": "10000053"}], "pace": "unpaced",
      "noise_dbm_hz": -100, "signals": [
        {"freq_hz": 100.01e6, "level_dbm": -30, "fm": {"rate_hz": 1e6, "deviation_hz": 1e7}},
        {"freq_hz": 100.02e6, "level_dbm": -30, "fm": {"rate_hz": 0.01, "deviation_hz": 1e7}},
        {"freq_hz": 100.03e6, "level_dbm": -30, "am": {"rate_hz": 1e6, "depth": 1}},
        {"freq_hz": 100.04e6, "level_dbm": -30, "am": {"rate_hz": 0.01, "depth": 0}}]})");
  Rig rig("10000053");
  ASSERT_TRUE(rig.ok()) << rig.error();
  FloorCase c{"extremes", -100, 3, false, 0, 1};
  sim::Tuning tuning;
  const Pairs p = CaptureAt100MHz(rig, c, &tuning);
  ASSERT_EQ(p.i.size(), kCapturePairs);
  std::size_t atRails = 0;
  for (std::size_t k = 0; k < p.i.size(); ++k) {
    for (double v : {p.i[k], p.q[k]}) atRails += (v >= 32767 || v <= -32768) ? 1 : 0;
  }
  EXPECT_EQ(atRails, 0u);
  EXPECT_LT(MeanPowerDbfs(p), -20.0);
}

}  // namespace
}  // namespace kv::simtest
