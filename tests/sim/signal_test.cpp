// The signal path, seen in 'S' captures: a tone appears where the mixer and
// digitizer arithmetic put it and at the level the gain model gives, across LO
// sides, clock families, IF paths, decimations, attenuator steps, preamplifier
// and sensitivity; images, the passband, modulation, reference error.
//
// The expected offsets are worked out here from first principles (synthesizer
// words, IF centres, the inversion rule); the expected levels take the gain
// model (the receiver's truth) and the passband table from sim/.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/analysis.h"
#include "sim/gain_model.h"
#include "sim/signal_path.h"
#include "sim_rig.h"

namespace kv::simtest {
namespace {

constexpr int kCaptureUnits = 8;  // 4096 pairs
constexpr int kCaptureTimeoutMs = 5000;

// One receiver with a 2.5 ppm fast reference, one with an external reference.
constexpr char kScene[] = R"({
  "receivers": [
    { "serial": "10000011", "reference_error_ppm": 2.5 },
    { "serial": "10000012", "reference_error_ppm": 4.0, "external_reference": true }
  ],
  "noise_dbm_hz": -200,
  "pace": "unpaced",
  "signals": [
    { "freq_hz": 10.2e6, "level_dbm": -35 },
    { "freq_hz": 30.03e6, "level_dbm": -38 },
    { "freq_hz": 100.03e6, "level_dbm": -30 },
    { "freq_hz": 433.1e6, "level_dbm": -45 },
    { "freq_hz": 900.07e6, "level_dbm": -52 },
    { "freq_hz": 2400.11e6, "level_dbm": -25 }
  ]
})";

double NominalClock(int family) { return family == 0 ? 486111.111111111 : 468750.0; }
double NominalIf(int family, int path) {
  if (path != 0) return 6 * NominalClock(family);
  return family == 0 ? 10694444.444 : 10687500.0;
}

struct ToneCase {
  const char* name;
  const char* serial;
  double rfHz;
  double levelDbm;
  int family;
  int ifPath;
  int decimation;
  bool highSide;      // LO above the tone
  double wantedBbHz;  // where the LO is aimed to put the tone
  bool divided = false;
  int step = 2;
  bool preamp = false;
  int sensitivity = 1;  // 0 reduced, 1 nominal, 2 raised
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class ToneTest : public ::testing::TestWithParam<ToneCase> {
 protected:
  static void SetUpTestSuite() { scene_ = new SceneFile("tones", kScene); }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  static SceneFile* scene_;
};
SceneFile* ToneTest::scene_ = nullptr;

// Reference scale of the case's receiver: clock family 1 runs from the external
// reference when there is one.
double Scale(const ToneCase& c) {
  if (std::string(c.serial) == "10000012") return c.family == 1 ? 1.0 : 1.0 + 4.0e-6;
  return 1.0 + 2.5e-6;
}

TEST_P(ToneTest, AppearsAtThePredictedOffsetAndLevel) {
  const ToneCase& c = GetParam();
  Rig rig(c.serial);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const double scale = Scale(c);
  const bool inverted = !(c.family == 1 && c.ifPath == 0);
  const double ifNominal = NominalIf(c.family, c.ifPath);
  // Aim the LO (nominal terms) so that the tone lands near the wanted offset.
  double fIfWanted = inverted ? ifNominal - c.wantedBbHz : ifNominal + c.wantedBbHz;
  const double loAim = c.highSide ? c.rfHz / scale + fIfWanted : c.rfHz / scale - fIfWanted;
  const LoSetting lo = TuneLo(loAim, c.divided);

  rig.Send(protocol::ClockFamily(c.family));
  rig.Send(protocol::IfPath(static_cast<std::uint8_t>(c.ifPath)));
  rig.Send(protocol::Decimation(c.decimation));
  rig.Send(protocol::Attenuator(static_cast<std::uint8_t>(c.step)));
  rig.Send(protocol::Preamp(c.preamp ? 1 : 0));
  rig.Send(protocol::ReducedGain(c.sensitivity == 0));
  rig.Send(protocol::RaisedGain(c.sensitivity == 2));
  for (const auto& command : lo.commands) rig.Send(command);
  rig.Send(protocol::Capture(kCaptureUnits));

  const std::size_t pairs = kCaptureUnits * 512;
  const auto bytes = rig.ReadData(4 + 4 * pairs, kCaptureTimeoutMs);
  ASSERT_EQ(bytes.size(), 4 + 4 * pairs);
  ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xA5, 0x5A, 0xF0, 0x0F}));
  const Pairs p = Unpack(bytes.data() + 4, pairs);

  // Where the arithmetic puts it, in true frequencies.
  const double loTrue = lo.nominalLoHz * scale;
  const double ifTrue = ifNominal * scale;
  const double fIf = std::fabs(loTrue - c.rfHz);
  const double expectedBb = inverted ? ifTrue - fIf : fIf - ifTrue;
  const double rate = NominalClock(c.family) * scale / c.decimation;

  sim::analysis::Capture capture{p.i, p.q, rate};
  const auto peaks = sim::analysis::FindPeaks(capture, -90, 1);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_NEAR(peaks[0].freqHz, expectedBb, sim::analysis::BinWidthHz(capture)) << c.name;

  sim::FrontEnd fe;
  fe.attenuatorStep = c.step;
  fe.preamp = c.preamp;
  fe.reducedGain = c.sensitivity == 0;
  fe.raisedGain = c.sensitivity == 2;
  fe.ifPath = c.ifPath;
  const double ripple = sim::IqPassbandShapeDb(std::fabs(expectedBb) * c.decimation / scale);
  const double expectedDbfs = c.levelDbm + sim::GainDb(c.rfHz, fe) + ripple;
  EXPECT_NEAR(sim::analysis::ToneLevelDbfs(capture, expectedBb), expectedDbfs, 0.05) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToneTest,
    ::testing::Values(
        ToneCase{"family0_path0_high", "10000011", 100.03e6, -30, 0, 0, 1, true, 41e3},
        ToneCase{"family0_path0_low_divided", "10000011", 100.03e6, -30, 0, 0, 1, false, -23e3, true},
        ToneCase{"family1_path0_high", "10000011", 100.03e6, -30, 1, 0, 1, true, 57e3},
        ToneCase{"family1_path0_low", "10000011", 100.03e6, -30, 1, 0, 1, false, -66e3},
        ToneCase{"family0_path1_high", "10000011", 30.03e6, -38, 0, 1, 1, true, 12e3, true},
        ToneCase{"family1_path1_high", "10000011", 433.1e6, -45, 1, 1, 1, true, -90e3},
        ToneCase{"family1_path1_low", "10000011", 900.07e6, -52, 1, 1, 1, false, 33e3},
        ToneCase{"family0_path0_dec8", "10000011", 100.03e6, -30, 0, 0, 8, true, 9.5e3},
        ToneCase{"family1_path1_dec8_low", "10000011", 433.1e6, -45, 1, 1, 8, false, -17e3},
        ToneCase{"atten0", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 0},
        ToneCase{"atten1", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 1},
        ToneCase{"atten2", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 2},
        ToneCase{"atten3", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 3},
        ToneCase{"preamp_vhf", "10000011", 100.03e6, -30, 0, 0, 1, true, -7e3, false, 3, true},
        ToneCase{"preamp_uhf", "10000011", 900.07e6, -52, 1, 1, 1, true, 20e3, false, 1, true},
        ToneCase{"reduced_gain", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 0, false, 0},
        ToneCase{"raised_gain", "10000011", 433.1e6, -45, 0, 0, 1, true, 5e3, false, 2, false, 2},
        ToneCase{"hf_low_lo", "10000011", 10.2e6, -35, 0, 0, 1, true, 70e3, true},
        ToneCase{"shf_no_doubling", "10000011", 2400.11e6, -25, 0, 0, 1, true, -30e3},
        ToneCase{"external_reference_family1", "10000012", 100.03e6, -30, 1, 0, 1, true, 57e3},
        ToneCase{"internal_reference_family0", "10000012", 100.03e6, -30, 0, 0, 1, true, 57e3}),
    [](const ::testing::TestParamInfo<ToneCase>& param) { return std::string(param.param.name); });

// What each setting changes, in plain numbers: attenuator steps near 5 dB, a
// preamplifier near 20 dB, IF path 1 louder than IF path 0, within the ranges
// the calibration can encode.
TEST(GainModel, StaysWithinWhatTheCalibrationEncodes) {
  for (double f : {1e6, 7.1e6, 100e6, 149e6, 150e6, 433e6, 1e9, 2.4e9, 4.4e9}) {
    sim::FrontEnd fe;
    fe.ifPath = 1;
    double previous = 0;
    for (int a = 0; a < 4; ++a) {
      fe.attenuatorStep = a;
      const double g = sim::GainDb(f, fe);
      if (a > 0) {
        const double stepDb = previous - g;
        EXPECT_GT(std::fabs(stepDb - 5.0), 0.0) << f;  // not exactly 5 dB
        EXPECT_NEAR(stepDb, 5.0, 1.0) << f;
      }
      previous = g;
    }
    fe.attenuatorStep = 2;
    const double pathOne = sim::GainDb(f, fe);
    fe.ifPath = 0;
    const double pathZero = sim::GainDb(f, fe);
    EXPECT_GE(pathOne - pathZero, 0.0);
    EXPECT_LE(pathOne - pathZero, 25.5);
    fe.preamp = true;
    EXPECT_GT(sim::GainDb(f, fe) - pathZero, 12.0) << f;
    EXPECT_LE(sim::GainDb(f, fe) - pathZero, 25.5) << f;
    fe.preamp = false;
    fe.reducedGain = true;
    EXPECT_GE(pathZero - sim::GainDb(f, fe), 13.44);
    fe.reducedGain = false;
    fe.raisedGain = true;
    EXPECT_GE(sim::GainDb(f, fe) - pathZero, 9.44);
  }
}

// A tone above the LO makes the product f - LO: with the LO high-side for
// 100.03 MHz, a tone at LO + IF + 20 kHz lands at -20 kHz (inverted), at its
// own gain, less the scene's image rejection.
TEST(Mixer, TheImageProductAppearsWhereTheArithmeticPutsIt) {
  const double scale = 1.0;
  const double ifHz = 10694444.444;
  const LoSetting lo = TuneLo(100.03e6 + ifHz + 41e3, false);
  const double image = lo.nominalLoHz + ifHz + 20e3;
  for (double rejection : {0.0, 30.0}) {
    const std::string json =
        R"({"receivers": [{"serial": "10000021"}], "noise_dbm_hz": -200, "pace": "unpaced",
            "image_rejection_db": )" + std::to_string(rejection) +
        R"(, "signals": [{"freq_hz": )" + std::to_string(image) + R"(, "level_dbm": -10}]})";
    SceneFile scene("image", json);
    Rig rig("10000021");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.Send(protocol::ClockFamily(0));
    rig.Send(protocol::IfPath(0));
    for (const auto& command : lo.commands) rig.Send(command);
    rig.Send(protocol::Capture(kCaptureUnits));
    const auto bytes = rig.ReadData(4 + 4 * 4096, kCaptureTimeoutMs);
    ASSERT_EQ(bytes.size(), 4u + 4 * 4096);
    const Pairs p = Unpack(bytes.data() + 4, 4096);
    sim::analysis::Capture capture{p.i, p.q, 486111.111111111 * scale};
    const double expectedBb = ifHz - (image - lo.nominalLoHz);  // = -20 kHz
    const auto peaks = sim::analysis::FindPeaks(capture, -100, 1);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0].freqHz, expectedBb, sim::analysis::BinWidthHz(capture));
    sim::FrontEnd fe;
    fe.ifPath = 0;
    const double expected =
        -10 + sim::GainDb(image, fe) + sim::IqPassbandShapeDb(expectedBb) - rejection;
    EXPECT_NEAR(sim::analysis::ToneLevelDbfs(capture, expectedBb), expected, 0.05) << rejection;
  }
}

// The passband at hand-picked points: the IQ table's ripple inside 0.4 x the
// sample rate (scaled with the decimation), the fall to 80 dB down at 0.5 x,
// nothing beyond.
TEST(Digitizer, PassbandShape) {
  struct Case {
    int decimation;
    double offsetHz;
    double rippleDb;  // relative to the centre; nullopt-like: NAN for "absent"
    double tolerance;
  };
  const double fs = 486111.111111111;
  const Case cases[] = {
      {1, 0.0, 0.0, 0.03},
      {1, 80e3, 0.852, 0.03},
      {1, -80e3, 0.852, 0.03},
      {1, 125e3, -0.247, 0.03},
      {8, 10e3, 0.852, 0.03},  // the shape narrows with the decimation
      // Past 0.4 fs: linear in dB from the extended table (-3.79 dB) to -80 dB.
      {1, 0.45 * fs, (-0.247 - 0.051 * (0.4 * fs / 1000 - 125) - 80.0) / 2, 0.3},
      {1, 0.52 * fs, NAN, 0},
  };
  SceneFile scene("passband", R"({"receivers": [{"serial": "10000031"}], "noise_dbm_hz": -200,
                                  "pace": "unpaced",
                                  "signals": [{"freq_hz": 100e6, "level_dbm": -30}]})");
  Rig rig("10000031");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(0));
  rig.Send(protocol::IfPath(0));
  rig.Send(protocol::Attenuator(2));
  sim::FrontEnd fe;
  fe.ifPath = 0;
  const double centreDbfs = -30 + sim::GainDb(100e6, fe);
  for (const Case& c : cases) {
    rig.Send(protocol::Decimation(c.decimation));
    // High side, inverted: b = IF - (LO - f), so LO = f + IF - b.
    const LoSetting lo = TuneLo(100e6 + 10694444.444 - c.offsetHz, false);
    for (const auto& command : lo.commands) rig.Send(command);
    rig.Send(protocol::Capture(kCaptureUnits));
    const auto bytes = rig.ReadData(4 + 4 * 4096, kCaptureTimeoutMs);
    ASSERT_EQ(bytes.size(), 4u + 4 * 4096);
    const Pairs p = Unpack(bytes.data() + 4, 4096);
    sim::analysis::Capture capture{p.i, p.q, fs / c.decimation};
    const double b = 10694444.444 - (lo.nominalLoHz - 100e6);
    if (std::isnan(c.rippleDb)) {
      EXPECT_TRUE(sim::analysis::FindPeaks(capture, -110, 1).empty()) << c.offsetHz;
      continue;
    }
    EXPECT_NEAR(sim::analysis::ToneLevelDbfs(capture, b) - centreDbfs, c.rippleDb, c.tolerance)
        << c.decimation << " " << c.offsetHz;
  }
}

// FM and AM: the instantaneous frequency swings by the deviation around the
// tone's offset, the envelope by the depth.
TEST(Modulation, FmSwingsAndAmBreathes) {
  SceneFile scene("modulation", R"({"receivers": [{"serial": "10000041"}], "noise_dbm_hz": -200,
      "pace": "unpaced", "signals": [
        {"freq_hz": 100e6, "level_dbm": -30, "fm": {"rate_hz": 400, "deviation_hz": 15000}},
        {"freq_hz": 300e6, "level_dbm": -30, "am": {"rate_hz": 300, "depth": 0.6}}]})");
  Rig rig("10000041");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(0));
  rig.Send(protocol::IfPath(0));
  const double ifHz = 10694444.444;
  const double fs = 486111.111111111;
  for (double rf : {100e6, 300e6}) {
    const LoSetting lo = TuneLo(rf + ifHz, false);
    for (const auto& command : lo.commands) rig.Send(command);
    rig.Send(protocol::Capture(16));  // 8192 pairs: several modulation periods
    const auto bytes = rig.ReadData(4 + 4 * 8192, kCaptureTimeoutMs);
    ASSERT_EQ(bytes.size(), 4u + 4 * 8192);
    const Pairs p = Unpack(bytes.data() + 4, 8192);
    const double b = ifHz - (lo.nominalLoHz - rf);
    if (rf == 100e6) {
      // Instantaneous frequency, averaged over a few pairs against quantization noise.
      constexpr std::size_t kSmooth = 32;
      std::vector<double> f;
      for (std::size_t k = 1; k < p.i.size(); ++k) {
        const double phase = std::atan2(p.q[k], p.i[k]) - std::atan2(p.q[k - 1], p.i[k - 1]);
        f.push_back(std::remainder(phase, 2 * M_PI) * fs / (2 * M_PI));
      }
      double lowest = 1e9;
      double highest = -1e9;
      for (std::size_t k = 0; k + kSmooth <= f.size(); ++k) {
        double sum = 0;
        for (std::size_t j = 0; j < kSmooth; ++j) sum += f[k + j];
        lowest = std::min(lowest, sum / kSmooth);
        highest = std::max(highest, sum / kSmooth);
      }
      EXPECT_NEAR(highest, b + 15000, 300);
      EXPECT_NEAR(lowest, b - 15000, 300);
    } else {
      // The envelope, averaged over a few pairs against the receiver's own noise
      // (the modulation hardly moves in 16 pairs).
      constexpr std::size_t kSmooth = 16;
      double lowest = 1e9;
      double highest = 0;
      for (std::size_t k = 0; k + kSmooth <= p.i.size(); ++k) {
        double sum = 0;
        for (std::size_t j = 0; j < kSmooth; ++j) sum += std::hypot(p.i[k + j], p.q[k + j]);
        lowest = std::min(lowest, sum / kSmooth);
        highest = std::max(highest, sum / kSmooth);
      }
      EXPECT_NEAR(highest / lowest, 1.6 / 0.4, 0.05);
    }
  }
}

// Noise of the scene's input-referred density appears at that density times the
// sample rate and the gain; a signal above full scale clips at the 16-bit rails.
TEST(Digitizer, NoiseLevelAndClipping) {
  SceneFile scene("noise-clip", R"({"receivers": [{"serial": "10000042"}], "noise_dbm_hz": -120,
      "pace": "unpaced", "signals": [{"freq_hz": 300e6, "level_dbm": 20}]})");
  Rig rig("10000042");
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.Send(protocol::ClockFamily(1));
  rig.Send(protocol::IfPath(1));
  rig.Send(protocol::Attenuator(0));
  rig.Send(protocol::Preamp(1));
  const double ifHz = 6 * 468750.0;
  struct Case {
    double loHz;
    bool clipped;
  };
  for (const Case c : {Case{100e6 + ifHz, false}, Case{300e6 + ifHz + 20e3, true}}) {
    const LoSetting lo = TuneLo(c.loHz, false);
    for (const auto& command : lo.commands) rig.Send(command);
    rig.Send(protocol::Capture(16));
    const auto bytes = rig.ReadData(4 + 4 * 8192, kCaptureTimeoutMs);
    ASSERT_EQ(bytes.size(), 4u + 4 * 8192);
    const Pairs p = Unpack(bytes.data() + 4, 8192);
    double power = 0;
    double largest = 0;
    for (std::size_t k = 0; k < p.i.size(); ++k) {
      power += p.i[k] * p.i[k] + p.q[k] * p.q[k];
      largest = std::max({largest, p.i[k], -p.i[k], p.q[k], -p.q[k]});
    }
    if (!c.clipped) {
      sim::FrontEnd fe;
      fe.attenuatorStep = 0;
      fe.preamp = true;
      fe.ifPath = 1;
      const double expected = -120 + 10 * std::log10(468750.0) + sim::GainDb(100e6, fe);
      EXPECT_NEAR(10 * std::log10(power / static_cast<double>(p.i.size()) / (32768.0 * 32768.0)), expected, 0.2);
    } else {
      EXPECT_GE(largest, 32767);
      EXPECT_LE(largest, 32768);
    }
  }
}

}  // namespace
}  // namespace kv::simtest
