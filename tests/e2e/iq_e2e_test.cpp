// I/Q packets, the calibrated I/Q filter, the integer FFT and the measurement
// receiver on the virtual receiver, each checked against the scene signal it
// measured; and what a stalled receiver makes them report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/control/amplitude.h"
#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/link/device_table.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "protocol/cal_table.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kErrorPpm = 2.0;
constexpr double kFmHz = 433.92e6;       // FM, 1 kHz rate, 5 kHz deviation, -40 dBm
constexpr double kAmHz = 250e6;          // AM, 1 kHz rate, 50 %, -40 dBm
constexpr double kCarrierHz = 300e6;     // unmodulated, -30 dBm
constexpr double kLowCarrierHz = 120e6;  // unmodulated, -30 dBm, for the divided band
constexpr double kIqToneHz = 350.02e6;   // unmodulated, -40 dBm
constexpr double kModulatedDbm = -40.0;
constexpr double kCarrierDbm = -30.0;
constexpr double kSampleClock0Hz = 486111.111111111;
constexpr double kSampleClock1Hz = 468750.0;
// The noise floor of the scene, referred to the input: with the receiver's own
// noise on top the modulation figures below keep their tolerances.
const char kScene[] = R"({
  "receivers": [ { "serial": "60000001", "reference_error_ppm": 2.0 } ],
  "noise_dbm_hz": -150,
  "signals": [
    { "freq_hz": 433.92e6, "level_dbm": -40, "fm": { "rate_hz": 1000, "deviation_hz": 5000 } },
    { "freq_hz": 250e6, "level_dbm": -40, "am": { "rate_hz": 1000, "depth": 0.5 } },
    { "freq_hz": 300e6, "level_dbm": -30 },
    { "freq_hz": 120e6, "level_dbm": -30 },
    { "freq_hz": 350.02e6, "level_dbm": -40 }
  ]
})";
// A second receiver whose data stop with its first data request.
const char kStalledScene[] = R"({
  "receivers": [ { "serial": "60000002" } ],
  "signals": [ { "freq_hz": 300e6, "level_dbm": -30 } ],
  "faults": { "stall_after_ms": 0 }
})";
constexpr int kStalledRecord = 1;
// Bound for a capture that cannot complete.
constexpr std::uint64_t kFailedCallBoundMs = 3000;

class IqE2e : public ::testing::Test {
 protected:
  // Every test of this program shares the two started receivers.
  static void SetUpTestSuite() {
    if (library.deviceTable[0].linkOpen) return;
    setenv("KV_USB", "sim", 1);
    StartWithScene(0, kScene, kErrorPpm, TracePath());
    StartWithScene(kStalledRecord, kStalledScene, 0.0, "");
    ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  }
  static void StartWithScene(int index, const char* scene, double errorPpm,
                             const std::string& trace) {
    const std::string path = test::RuntimeDir() + "/scene-" + std::to_string(index) + ".json";
    std::ofstream(path) << scene;
    setenv("KV_SIM_SCENE", path.c_str(), 1);
    if (trace.empty()) {
      unsetenv("KV_SIM_TRACE");
    } else {
      setenv("KV_SIM_TRACE", trace.c_str(), 1);
    }
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(errorPpm).data(), index), KVAPI_OK);
  }
  static std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }
  static std::size_t TraceLines() { return test::TraceReader(TracePath()).Lines().size(); }
  void SetUp() override { ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK); }
};

// Mean frequency of a capture's strongest tone from its phase steps, Hz at
// the given sample rate (positive above the centre).
double ToneFrequency(const std::vector<int>& i, const std::vector<int>& q, double sampleRate) {
  std::complex<double> sum = 0.0;
  for (std::size_t k = 1; k < i.size(); ++k) {
    sum += std::complex<double>(i[k], q[k]) * std::conj(std::complex<double>(i[k - 1], q[k - 1]));
  }
  return std::arg(sum) / (2 * M_PI) * sampleRate;
}

// ---- I/Q packets -------------------------------------------------------------

struct CentreCase {
  const char* name;
  int clockMode;
  int ifPath;
  int mixerBand;
  double toneHz;
  double offsetHz;  // wanted centre below the tone
};

// The reported centre is where the receiver really went: the tone lies at
// (tone - reported centre) in the samples, in every path. A report in other
// terms than the request (primaryActual x ratio - IF) would be off by about
// 2 x 2 ppm x the LO, 0.5 to 1.2 kHz here. What remains is IF x 2 ppm: the
// library scales its IF by the oscillator ratio (1 / (1 + e)) where the
// receiver's IF runs (1 + e) fast, as KVAPI_SetupLO does.
TEST_F(IqE2e, PacketReportsTheCentreTheReceiverReached) {
  const CentreCase cases[] = {
      {"clock 0, IF path 0, direct band", 0, 0, 1, kCarrierHz, 3000.0},
      {"clock 0, IF path 1, direct band", 0, 1, 1, kCarrierHz, -7000.0},
      {"clock 1, IF path 1, divided band", 1, 1, 0, kLowCarrierHz, 12000.0},
      {"clock 1, IF path 0, divided band", 1, 0, 0, kLowCarrierHz, -5000.0},
  };
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KVAPI_ConfigureFast(10, c.mixerBand, 1, 1, c.ifPath, c.clockMode), KVAPI_OK);
    const double wanted = c.toneHz - c.offsetHz;
    double centre = wanted;
    std::vector<int> i(8192), q(8192);
    ASSERT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 8192), KVAPI_OK);
    EXPECT_NEAR(centre, wanted, 5100.0) << "within the LO search tolerance";
    // Clock family 1 with IF path 0 delivers the spectrum the other way up.
    const double sign = c.clockMode == 1 && c.ifPath == 0 ? -1.0 : 1.0;
    const double rate = c.clockMode == 0 ? kSampleClock0Hz : kSampleClock1Hz;
    const double ifHz = c.ifPath == 0 ? 10.7e6 : 6 * rate;
    EXPECT_NEAR(sign * ToneFrequency(i, q, rate), c.toneHz - centre, ifHz * kErrorPpm * 1e-6 + 1.0);
  }
}

TEST_F(IqE2e, PacketOutOfTheMixerBandsReachIsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 0), KVAPI_OK);
  const std::size_t before = TraceLines();
  std::vector<int> i(512, -7), q(512, -7);
  double centre = 1e9;  // its LO needs the direct band
  EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 512), KVAPI_ERR_FREQUENCY);
  EXPECT_EQ(centre, 1e9);
  EXPECT_EQ(i[0], -7);
  EXPECT_EQ(q[511], -7);
  platform::SleepMs(50);  // any command would be traced by now
  EXPECT_EQ(TraceLines(), before);
}

// ---- Calibrated I/Q ----------------------------------------------------------

struct LevelCase {
  double attenuation;
  int preamp;
  double wantedCentre;
};

// Through the filter and the divisor a tone of L dBm comes out with a power of
// L - 20 log10(0.91 x 3.16) dB plus the stored IF response of its cell.
TEST_F(IqE2e, CalibratedSamplesFollowTheSceneLevel) {
  std::vector<double> firRe(65), firIm(65);
  ASSERT_EQ(KVAPI_BuildIQFIR(firRe.data(), firIm.data()), KVAPI_OK);
  const LevelCase cases[] = {
      {10, 0, kIqToneHz - 20e3}, {0, 1, kIqToneHz - 20e3}, {15, 0, kIqToneHz + 40e3},
      {5, 0, kIqToneHz - 75e3},
  };
  constexpr int kPackets = 8;
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attenuation << " dB, preamp " << c.preamp << ", tone "
                                    << (kIqToneHz - c.wantedCentre) << " Hz off");
    ASSERT_EQ(KVAPI_ConfigureFast(c.attenuation, 1, 1, 1, 0, 0), KVAPI_OK);
    KVAPI_SetPreamp(c.preamp);
    double centre = c.wantedCentre;
    std::vector<int> i(512 * kPackets), q(512 * kPackets);
    ASSERT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 512 * kPackets), KVAPI_OK);
    double power = 0.0;
    std::vector<double> outI(512), outQ(512);
    for (int p = 1; p < kPackets; ++p) {
      const int at = 512 * p;
      ASSERT_EQ(KVAPI_ProcIQ(centre, outI.data(), outQ.data(), &i[at], &q[at], &i[at - 64],
                             &q[at - 64], firRe.data(), firIm.data()),
                KVAPI_OK);
      for (int n = 0; n < 512; ++n) power += outI[n] * outI[n] + outQ[n] * outQ[n];
    }
    const double measuredDb = 10.0 * std::log10(power / (512.0 * (kPackets - 1)));
    // The tone passes the IF at IF - offset in clock family 0, IF path 0.
    const double offset = kIqToneHz - centre;
    const int cell = static_cast<int>((10694444.44 - offset - 10575000.0) / 5000.0);
    const double cal =
        library.deviceTable[0].calTable[protocol::cal::kIfResponseBytes0 + cell] * 0.01;
    const double expectedDb =
        kModulatedDbm - 20.0 * std::log10(0.91 * 3.16) + 10.0 * std::log10(cal);
    EXPECT_NEAR(measuredDb, expectedDb, 0.5);
  }
  KVAPI_SetPreamp(0);
}

// Uncalibrated, the tone reads its level at the digitizer: the scene level
// less the level correction, in the bin of its offset.
TEST_F(IqE2e, IntegerFftReadsTheToneInDbFullScaleInItsBin) {
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);
  constexpr int kN = 4096;
  double centre = kCarrierHz - 10e3;
  std::vector<int> i(kN), q(kN);
  ASSERT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, kN), KVAPI_OK);
  std::vector<double> db(kN);
  ASSERT_EQ(KVAPI_GetIntFFT(kN, i.data(), q.data(), db.data()), KVAPI_OK);
  int peak = 0;
  for (int k = 1; k < kN; ++k) {
    if (db[k] > db[peak]) peak = k;
  }
  const double binHz = kSampleClock0Hz / kN;
  EXPECT_NEAR(peak, (kCarrierHz - centre) / binHz, 1.0);
  EXPECT_NEAR(db[peak], kCarrierDbm - LevelCorrection(library.deviceTable[0], kCarrierHz), 0.5);
}

// ---- Measurement receiver ----------------------------------------------------

struct Range {
  double value;
  double tolerance;
};
constexpr Range kAny{0.0, 1e300};

struct ReceiverCase {
  const char* name;
  double centre;
  bool lowpass, bandpass;
  Range carrierFreq, fmPeakPos, fmPeakNeg, fmRms, fmAudioFreq;
  Range amPeakPos, amPeakNeg, amRms, amAudioFreq;
};

class MeasurementE2e : public IqE2e, public ::testing::WithParamInterface<ReceiverCase> {};

TEST_P(MeasurementE2e, FiguresMatchTheSceneSignal) {
  const ReceiverCase& c = GetParam();
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);
  MeasurementReceiverData d{};
  d.centerFreq = c.centre;
  d.lowpassCutoff = 15000.0;
  d.bandpassFreq = 1000.0;
  d.lowpassOn = c.lowpass ? 1 : 0;
  d.bandpassOn = c.bandpass ? 1 : 0;
  ASSERT_EQ(KVAPI_RunMeasurementReceiver(&d), KVAPI_OK);
  EXPECT_EQ(d.centerFreq, c.centre) << "the caller's centre stays";
  EXPECT_NEAR(d.carrierFreq, c.carrierFreq.value, c.carrierFreq.tolerance);
  EXPECT_NEAR(d.fmPeakPos, c.fmPeakPos.value, c.fmPeakPos.tolerance);
  EXPECT_NEAR(d.fmPeakNeg, c.fmPeakNeg.value, c.fmPeakNeg.tolerance);
  EXPECT_NEAR(d.fmRms, c.fmRms.value, c.fmRms.tolerance);
  EXPECT_NEAR(d.fmAudioFreq, c.fmAudioFreq.value, c.fmAudioFreq.tolerance);
  EXPECT_NEAR(d.amPeakPos, c.amPeakPos.value, c.amPeakPos.tolerance);
  EXPECT_NEAR(d.amPeakNeg, c.amPeakNeg.value, c.amPeakNeg.tolerance);
  EXPECT_NEAR(d.amRms, c.amRms.value, c.amRms.tolerance);
  EXPECT_NEAR(d.amAudioFreq, c.amAudioFreq.value, c.amAudioFreq.tolerance);
  EXPECT_TRUE(std::isfinite(d.powerDb));
}

// Tolerances allow for a noise floor near -150 dBm/Hz under signals of -30 to
// -40 dBm: the low-pass and band-pass leave little of it in the figures. The
// carrier frequency carries the IF x 2 ppm of the reported centre (21 Hz) and,
// under FM, the mean over a part modulation cycle (up to 12 Hz).
const ReceiverCase kReceiverCases[] = {
    {"fm_lowpass", kFmHz, true, false,
     {kFmHz, 40}, {5000, 150}, {-5000, 150}, {3535.5, 50}, {1000, 3},
     {0, 5}, {0, 5}, kAny, {0, 0}},
    {"fm_bandpass", kFmHz, false, true,
     {kFmHz, 40}, {5000, 150}, {-5000, 150}, {3535.5, 50}, {1000, 3},
     kAny, kAny, kAny, kAny},
    {"am_lowpass", kAmHz, true, false,
     {kAmHz, 25}, kAny, kAny, kAny, kAny,
     {50, 2}, {50, 2}, {35.36, 1}, {1000, 3}},
};

INSTANTIATE_TEST_SUITE_P(Scene, MeasurementE2e, ::testing::ValuesIn(kReceiverCases),
                         [](const ::testing::TestParamInfo<ReceiverCase>& p) {
                           return std::string(p.param.name);
                         });

// An unmodulated carrier about 1 kHz above the centre reached, no filters:
// the FM signal sits at minus the offset (noise on it, unfiltered) and never
// crosses zero; the envelope stays around 100 %.
TEST_F(IqE2e, UnmodulatedCarrierAboveTheCentreReadsItsOffset) {
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);
  MeasurementReceiverData d{};
  d.centerFreq = kCarrierHz - 1000.0;
  ASSERT_EQ(KVAPI_RunMeasurementReceiver(&d), KVAPI_OK);
  EXPECT_EQ(d.centerFreq, kCarrierHz - 1000.0);
  EXPECT_NEAR(d.carrierFreq, kCarrierHz, 25.0);
  // The synthesizer's step puts the centre reached up to 5 kHz from the one
  // asked for; the plan of this very capture says where.
  const double reached =
      (library.loPlan.primaryActual - GetIFFrequency()) / library.deviceTable[0].oscillatorRatio;
  const double offset = kCarrierHz - reached;
  ASSERT_GT(offset, 100.0) << "the carrier must lie above the centre";
  // The peaks are the extremes of 49,152 noisy samples of the instantaneous
  // frequency: they vary from capture to capture with the receiver's noise.
  constexpr double kNoisePeakHz = 1500.0;
  EXPECT_NEAR(d.fmPeakPos, -offset, kNoisePeakHz);
  EXPECT_NEAR(d.fmPeakNeg, -offset, kNoisePeakHz);
  EXPECT_LE(d.fmPeakNeg, d.fmPeakPos);
  EXPECT_NEAR(d.fmRms, offset, 50.0);
  EXPECT_EQ(d.fmAudioFreq, 0.0);
  EXPECT_NEAR(d.amPeakPos, 100.0, 10.0);
  EXPECT_NEAR(d.amPeakNeg, -100.0, 10.0);
  EXPECT_NEAR(d.amRms, 100.0, 2.0);
  EXPECT_EQ(d.amAudioFreq, 0.0);
}

TEST_F(IqE2e, MeasurementSettingsOutOfRangeAreRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);
  const std::size_t before = TraceLines();
  MeasurementReceiverData d{};
  d.centerFreq = kFmHz;
  d.bandpassOn = 1;
  d.bandpassFreq = 0.0;
  d.carrierFreq = -1.0;
  EXPECT_EQ(KVAPI_RunMeasurementReceiver(&d), KVAPI_ERR_ARGUMENT);
  d.bandpassOn = 0;
  d.lowpassOn = 1;
  d.lowpassCutoff = 250000.0;  // above half of 486 kHz
  EXPECT_EQ(KVAPI_RunMeasurementReceiver(&d), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(d.carrierFreq, -1.0);
  platform::SleepMs(50);
  EXPECT_EQ(TraceLines(), before);
}

// ---- A stalled receiver ------------------------------------------------------

// The capture's own code comes back, promptly, and nothing the caller holds
// changes: not the samples, not the centre, not a result field.
TEST_F(IqE2e, FailedCaptureReturnsItsCodeAndChangesNothing) {
  ASSERT_EQ(KVAPI_SelectDevice(kStalledRecord), KVAPI_OK);
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);

  std::vector<int> i(4096, -7), q(4096, -7);
  double centre = kCarrierHz;
  std::uint64_t start = platform::TickCountMs();
  EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 4096), 5);
  EXPECT_LT(platform::TickCountMs() - start, kFailedCallBoundMs);
  EXPECT_EQ(centre, kCarrierHz);
  for (int k = 0; k < 4096; ++k) {
    ASSERT_EQ(i[k], -7) << k;
    ASSERT_EQ(q[k], -7) << k;
  }

  MeasurementReceiverData d;
  std::memset(&d, 0x5A, sizeof d);
  d.centerFreq = kCarrierHz;
  d.lowpassOn = 0;
  d.bandpassOn = 0;
  const MeasurementReceiverData before = d;
  start = platform::TickCountMs();
  EXPECT_EQ(KVAPI_RunMeasurementReceiver(&d), 5);
  EXPECT_LT(platform::TickCountMs() - start, kFailedCallBoundMs);
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
}

}  // namespace
}  // namespace kv
