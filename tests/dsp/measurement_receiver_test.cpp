// The measurement receiver's analysis of a capture: the modulation cases it
// was made for, its filters, the 16-bit extremes, and the settings it refuses.
#include "api/dsp/measurement_receiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp_test_util.h"
#include "kv_api.h"

namespace kv {
namespace {

using test::kExactTwoPi;

constexpr double kCentreHz = 433.92e6;
constexpr double kAmplitude = 10000.0;
// A value no analysis produces, in every result field.
constexpr double kUntouched = -4242.0;
// A low-pass wide enough to pass 1 kHz flat (255 taps leave a transition of
// about 10 kHz at decimation 1).
constexpr double kLowpassHz = 15000.0;

struct Capture {
  std::vector<std::int32_t> i = std::vector<std::int32_t>(kMeasurePairs);
  std::vector<std::int32_t> q = std::vector<std::int32_t>(kMeasurePairs);
};

struct Modulation {
  double offsetHz = 0.0;  // carrier above the centre
  double fmRateHz = 0.0, fmDeviationHz = 0.0;
  double amRateHz = 0.0, amDepth = 0.0;
};

Capture Make(const Modulation& m, int decimation) {
  const double fs = kMeasureSampleClockHz / decimation;
  Capture c;
  for (int k = 0; k < kMeasurePairs; ++k) {
    double phase = kExactTwoPi * m.offsetHz * k / fs;
    if (m.fmRateHz > 0) {
      phase += m.fmDeviationHz / m.fmRateHz * std::sin(kExactTwoPi * m.fmRateHz * k / fs);
    }
    double envelope = kAmplitude;
    if (m.amRateHz > 0) envelope *= 1.0 + m.amDepth * std::cos(kExactTwoPi * m.amRateHz * k / fs);
    c.i[k] = static_cast<std::int32_t>(std::lround(envelope * std::cos(phase)));
    c.q[k] = static_cast<std::int32_t>(std::lround(envelope * std::sin(phase)));
  }
  return c;
}

MeasurementReceiverData Settings(bool lowpass, bool bandpass, double bandpassHz = 1000.0) {
  MeasurementReceiverData d;
  d.centerFreq = kCentreHz;
  d.lowpassCutoff = kLowpassHz;
  d.bandpassFreq = bandpassHz;
  d.lowpassOn = lowpass ? 1 : 0;
  d.bandpassOn = bandpass ? 1 : 0;
  d.carrierFreq = d.amAudioFreq = d.fmAudioFreq = d.powerDb = kUntouched;
  d.fmPeakPos = d.fmPeakNeg = d.fmRms = d.amPeakPos = d.amPeakNeg = d.amRms = kUntouched;
  return d;
}

// Expected figures, each with its tolerance.
struct Figure {
  double value;
  double tolerance;
};

struct MeasureCase {
  const char* name;
  Modulation modulation;
  int decimation;
  bool lowpass, bandpass;
  Figure carrierOffset, fmPeakPos, fmPeakNeg, fmRms, fmAudio;
  Figure amPeakPos, amPeakNeg, amRms, amAudio;
};

class Measure : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(Measure, FiguresMatchTheModulation) {
  const MeasureCase& c = GetParam();
  const Capture capture = Make(c.modulation, c.decimation);
  MeasurementReceiverData d = Settings(c.lowpass, c.bandpass);
  ASSERT_EQ(MeasureCapture(&d, c.decimation, capture.i.data(), capture.q.data()), KVAPI_OK);
  EXPECT_EQ(d.centerFreq, kCentreHz) << "a setting, not a result";
  EXPECT_NEAR(d.carrierFreq - kCentreHz, c.carrierOffset.value, c.carrierOffset.tolerance);
  EXPECT_NEAR(d.fmPeakPos, c.fmPeakPos.value, c.fmPeakPos.tolerance);
  EXPECT_NEAR(d.fmPeakNeg, c.fmPeakNeg.value, c.fmPeakNeg.tolerance);
  EXPECT_NEAR(d.fmRms, c.fmRms.value, c.fmRms.tolerance);
  EXPECT_NEAR(d.fmAudioFreq, c.fmAudio.value, c.fmAudio.tolerance);
  EXPECT_NEAR(d.amPeakPos, c.amPeakPos.value, c.amPeakPos.tolerance);
  EXPECT_NEAR(d.amPeakNeg, c.amPeakNeg.value, c.amPeakNeg.tolerance);
  EXPECT_NEAR(d.amRms, c.amRms.value, c.amRms.tolerance);
  EXPECT_NEAR(d.amAudioFreq, c.amAudio.value, c.amAudio.tolerance);
  // 10 log10 of a quarter of the summed power less 132.4532; the envelope's
  // mean square is 1 + depth^2 / 2 of the carrier's.
  const double meanSquare = kAmplitude * kAmplitude *
                            (1.0 + c.modulation.amDepth * c.modulation.amDepth / 2.0);
  EXPECT_NEAR(d.powerDb, 10.0 * std::log10(0.25 * kMeasurePairs * meanSquare) - 132.4532, 0.01);
}

constexpr Figure kZero{0.0, 0.0};
constexpr Figure kNearZeroHz{0.0, 20.0};
constexpr Figure kNearZeroPercent{0.0, 0.2};

const MeasureCase kMeasureCases[] = {
    // With the low-pass the mean goes: 5 kHz deviation reads +-5000, RMS
    // 5000 / sqrt 2, the rate from the zero crossings. The carrier is the
    // mean over 134.8 modulation cycles: the part cycle moves it by up to
    // 5000 x 486 / (pi x 65535) = 12 Hz.
    {"fm_lowpass", {0, 1000, 5000, 0, 0}, 1, true, false,
     {0, 15}, {5000, 50}, {-5000, 50}, {3535.5, 15}, {1000, 1},
     kNearZeroPercent, kNearZeroPercent, kNearZeroPercent, kZero},
    {"fm_lowpass_decimation_4", {0, 1000, 5000, 0, 0}, 4, true, false,
     {0, 15}, {5000, 50}, {-5000, 50}, {3535.5, 15}, {1000, 1},
     kNearZeroPercent, kNearZeroPercent, kNearZeroPercent, kZero},
    // The band-pass's zero at DC takes the carrier offset out as well.
    {"fm_bandpass_offset", {2000, 1000, 5000, 0, 0}, 1, false, true,
     {2000, 15}, {5000, 50}, {-5000, 50}, {3535.5, 15}, {1000, 1},
     kNearZeroPercent, kNearZeroPercent, kNearZeroPercent, kZero},
    {"am_lowpass", {0, 0, 0, 1000, 0.5}, 1, true, false,
     {0, 1}, kNearZeroHz, kNearZeroHz, kNearZeroHz, kZero,
     {50, 0.5}, {50, 0.5}, {35.36, 0.2}, {1000, 1}},
    // Without filters the envelope stays around 1.
    {"am_unfiltered", {0, 0, 0, 1000, 0.5}, 1, false, false,
     {0, 1}, kNearZeroHz, kNearZeroHz, kNearZeroHz, kZero,
     {150, 0.5}, {-50, 0.5}, {106.07, 0.2}, kZero},
    // A carrier above the centre is a negative phase step: the FM signal sits
    // at -1000 Hz and never crosses zero.
    {"carrier_1khz_above_unfiltered", {1000, 0, 0, 0, 0}, 1, false, false,
     {1000, 0.5}, {-1000, 20}, {-1000, 20}, {1000, 5}, kZero,
     {100, 0.5}, {-100, 0.5}, {100, 0.2}, kZero},
    {"carrier_1khz_below_lowpass", {-1000, 0, 0, 0, 0}, 1, true, false,
     {-1000, 0.5}, kNearZeroHz, kNearZeroHz, kNearZeroHz, kZero,
     kNearZeroPercent, kNearZeroPercent, kNearZeroPercent, kZero},
};

INSTANTIATE_TEST_SUITE_P(Cases, Measure, ::testing::ValuesIn(kMeasureCases),
                         [](const ::testing::TestParamInfo<MeasureCase>& p) {
                           return std::string(p.param.name);
                         });

// -32768 in both I and Q makes a square sum of 2^31, one past what 32 bits hold.
TEST(MeasureExtremes, FullNegativeScaleSumsWithoutOverflow) {
  Capture c;
  std::fill(c.i.begin(), c.i.end(), -32768);
  std::fill(c.q.begin(), c.q.end(), -32768);
  MeasurementReceiverData d = Settings(false, false);
  ASSERT_EQ(MeasureCapture(&d, 1, c.i.data(), c.q.data()), KVAPI_OK);
  EXPECT_NEAR(d.powerDb, 10.0 * std::log10(0.25 * 65536.0 * 2147483648.0) - 132.4532, 1e-9);
  EXPECT_NEAR(d.amPeakPos, 100.0, 1e-9);
  EXPECT_NEAR(d.amPeakNeg, -100.0, 1e-9);
  EXPECT_NEAR(d.amRms, 100.0, 1e-9);
  EXPECT_NEAR(d.carrierFreq, kCentreHz, 1e-3);
  EXPECT_EQ(d.fmPeakPos, 0.0);
  EXPECT_EQ(d.fmAudioFreq, 0.0);
}

struct RefusalCase {
  const char* name;
  MeasurementReceiverData settings;
  int decimation;
};

// Settings that would divide by zero or design nonsense are refused, with
// every field as it was.
TEST(MeasureRefusals, FilterFrequenciesOutOfRangeChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double fs1 = kMeasureSampleClockHz;
  auto lowpassAt = [](double hz) {
    MeasurementReceiverData d = Settings(true, false);
    d.lowpassCutoff = hz;
    return d;
  };
  const RefusalCase cases[] = {
      {"band-pass at 0", Settings(false, true, 0.0), 1},
      {"band-pass at the sample rate", Settings(false, true, fs1), 1},
      {"band-pass at twice the sample rate", Settings(false, true, 2 * fs1), 1},
      {"band-pass at minus the sample rate", Settings(false, true, -fs1), 1},
      {"band-pass at the decimated rate", Settings(false, true, fs1 / 4), 4},
      {"band-pass NaN", Settings(false, true, nan), 1},
      {"low-pass at 0", lowpassAt(0.0), 1},
      {"low-pass below 0", lowpassAt(-1000.0), 1},
      {"low-pass at half the rate", lowpassAt(fs1 / 2), 1},
      {"low-pass above half the rate", lowpassAt(300000.0), 1},
      {"low-pass at half the decimated rate", lowpassAt(fs1 / 8), 4},
      {"low-pass NaN", lowpassAt(nan), 1},
      {"decimation 0", Settings(false, false), 0},
      {"decimation 17", Settings(false, false), 17},
  };
  const Capture capture = Make({0, 1000, 5000, 0, 0}, 1);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementReceiverData d = c.settings;
    // A decimation the receiver does not have is a mode; the rest are arguments.
    const bool badDecimation = c.decimation < 1 || c.decimation > 16;
    EXPECT_EQ(MeasureCapture(&d, c.decimation, capture.i.data(), capture.q.data()),
              badDecimation ? KVAPI_ERR_ILLEGAL_MODE : KVAPI_ERR_ARGUMENT);
    EXPECT_EQ(std::memcmp(&d, &c.settings, sizeof d), 0);
  }
  // Filters that are off are not checked: their frequencies are not used.
  MeasurementReceiverData off = Settings(false, false, 0.0);
  off.lowpassCutoff = 0.0;
  EXPECT_EQ(MeasureCapture(&off, 1, capture.i.data(), capture.q.data()), KVAPI_OK);
  EXPECT_EQ(MeasureCapture(nullptr, 1, capture.i.data(), capture.q.data()),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_RunMeasurementReceiver(nullptr), KVAPI_ERR_ARGUMENT);
}

}  // namespace
}  // namespace kv
