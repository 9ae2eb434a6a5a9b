// The slow sweep on the virtual receiver, checked against the scene that made
// the signals: levels and frequencies across the receiver's settings, image
// rejection where the mixer puts the images, the side results of a step, the
// audio analysis, refusals that send nothing, and a capture that fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/link/device_table.h"
#include "api/sweep/sweep_plan.h"
#include "kv_api.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kReferenceErrorPpm = 3.0;  // the second receiver's

// Every signal sits where no other one's image reaches the sweeps below (the
// images lie 2 x IF from a step's centre: about 21.4 MHz in IF path 0, 5.6 to
// 5.8 MHz in IF path 1). The 100 MHz tone is strong enough that behind 15 dB of
// attenuation and the reduced gain it still spans some 30 LSBs: a tone of a few
// LSBs reads up to a dB off from quantization alone.
const char kScene[] = R"({
  "receivers": [
    { "serial": "60000001" },
    { "serial": "60000002", "reference_error_ppm": 3.0 }
  ],
  "noise_dbm_hz": -170,
  "signals": [
    { "freq_hz": 7.0456e6, "level_dbm": -50 },
    { "freq_hz": 100.0123e6, "level_dbm": -40 },
    { "freq_hz": 149.9e6, "level_dbm": -55 },
    { "freq_hz": 150.1e6, "level_dbm": -55 },
    { "freq_hz": 200.0e6, "level_dbm": -50 },
    { "freq_hz": 250.0e6, "level_dbm": -45, "am": { "rate_hz": 1500, "depth": 0.5 } },
    { "freq_hz": 262.3e6, "level_dbm": -55 },
    { "freq_hz": 300.0e6, "level_dbm": -45, "fm": { "rate_hz": 1000, "deviation_hz": 5000 } },
    { "freq_hz": 350.0e6, "level_dbm": -45, "fm": { "rate_hz": 2500, "deviation_hz": 5000 } },
    { "freq_hz": 433.9e6, "level_dbm": -50 },
    { "freq_hz": 3.9e9, "level_dbm": -45 }
  ]
})";

// A receiver whose data stop 400 ms after its first capture request.
const char kStallScene[] = R"({
  "receivers": [ { "serial": "60000003" } ],
  "signals": [ { "freq_hz": 100.0123e6, "level_dbm": -60 } ],
  "faults": { "stall_after_ms": 400 }
})";

struct Settings {
  double attenuation = 10;
  int mixerBand = 1;
  int sensitivity = 1;
  int decimation = 1;
  int ifPath = 0;
  int clockMode = 0;
  int preamp = 0;
};

struct Sweep {
  int status = -1;
  double start = 0, stop = 0, binWidth = 0;
  int fftSize = 0;
  std::vector<double> dbm;
  int count = 0;

  double FreqOf(std::size_t k) const { return start + static_cast<double>(k) * binWidth; }
  std::size_t Argmax() const {
    return static_cast<std::size_t>(std::max_element(dbm.begin(), dbm.end()) - dbm.begin());
  }
  // Strongest reading within `bins` bins of f (-inf when none is there).
  double PeakNear(double f, double bins) const {
    double best = -INFINITY;
    for (std::size_t k = 0; k < dbm.size(); ++k) {
      if (std::fabs(FreqOf(k) - f) <= bins * binWidth) best = std::max(best, dbm[k]);
    }
    return best;
  }
};

class SlowSweepE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (library.deviceTable[0].linkOpen) return;
    setenv("KV_USB", "sim", 1);
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
    const std::string scene = test::RuntimeDir() + "/scene.json";
    std::ofstream(scene) << kScene;
    setenv("KV_SIM_SCENE", scene.c_str(), 1);
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), 0), KVAPI_OK);
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(kReferenceErrorPpm).data(), 1),
              KVAPI_OK);
    ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  }
  void SetUp() override { ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK); }
  void TearDown() override {
    KVAPI_SetPreamp(0);
    KVAPI_DeactivateAudioFFT();
  }

  static std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }

  // Commands one receiver received since the last call.
  static std::vector<std::string> NewCommands(const std::string& serial) {
    static test::TraceReader trace(TracePath());
    return trace.NewCommands(serial);
  }

  static void Apply(const Settings& s) {
    ASSERT_EQ(KVAPI_ConfigureFast(s.attenuation, s.mixerBand, s.sensitivity, s.decimation,
                                  s.ifPath, s.clockMode),
              KVAPI_OK);
    KVAPI_SetPreamp(s.preamp);
  }

  // Runs a sweep on the current record; the output array holds exactly the
  // count the count export gives.
  static Sweep Run(double start, double stop, int fftSize, int blockCount, int imageMode) {
    Sweep s;
    s.start = start;
    s.stop = stop;
    s.fftSize = fftSize;
    const DeviceContext& record = *library.currentDevice;
    s.binWidth = (record.clockMode != 0 ? kSampleClockFamily1Hz : kSampleClockFamily0Hz) /
                 fftSize / record.decimation;
    const int expected = KVAPI_GetSlowSweepCount(start, stop, fftSize);
    s.dbm.assign(static_cast<std::size_t>(expected), NAN);
    s.status = KVAPI_GetSlowSweep(s.dbm.data(), start, stop, &s.count, fftSize, blockCount,
                                  imageMode);
    EXPECT_EQ(s.count, expected) << "points written = the count export";
    return s;
  }
};

struct ToneCase {
  const char* name;
  int device;
  double toneHz, levelDbm;
  Settings settings;
  int fftSize, blockCount, imageMode;
  double below, above;  // the range around the tone, Hz
};

class SweepLevels : public SlowSweepE2e, public ::testing::WithParamInterface<ToneCase> {};

// A tone of L dBm at f reads L within 0.5 dB at f within one bin.
TEST_P(SweepLevels, ToneReadsItsLevelAtItsFrequency) {
  const ToneCase& c = GetParam();
  ASSERT_EQ(KVAPI_SelectDevice(c.device), KVAPI_OK);
  Apply(c.settings);
  const Sweep s = Run(c.toneHz - c.below, c.toneHz + c.above, c.fftSize, c.blockCount,
                      c.imageMode);
  ASSERT_EQ(s.status, KVAPI_OK);
  ASSERT_GT(s.count, 0);
  EXPECT_NEAR(s.PeakNear(c.toneHz, 1.0), c.levelDbm, 0.5);
  const std::size_t peak = s.Argmax();
  EXPECT_NEAR(s.FreqOf(peak), c.toneHz, s.binWidth)
      << "strongest point " << peak << " of " << s.count << " reads " << s.dbm[peak];
}

constexpr double kTone = 100.0123e6;
constexpr double kLow = 7.0456e6;

INSTANTIATE_TEST_SUITE_P(
    Settings, SweepLevels,
    ::testing::Values(
        ToneCase{"base", 0, kTone, -40, {}, 1024, 1, 1, 37e3, 63e3},
        ToneCase{"att0_preamp_if1_clock1", 0, kTone, -40, {0, 1, 1, 1, 1, 1, 1}, 1024, 1, 1,
                 37e3, 63e3},
        ToneCase{"att15_reduced_divided", 0, kTone, -40, {15, 0, 0, 1, 0, 0, 0}, 2048, 2, 0,
                 37e3, 63e3},
        ToneCase{"att5_raised_if1", 0, kTone, -40, {5, 1, 2, 1, 1, 0, 0}, 512, 4, 1, 37e3,
                 63e3},
        ToneCase{"clock1_if0_reject", 0, kTone, -40, {10, 1, 1, 1, 0, 1, 0}, 4096, 2, 0, 37e3,
                 63e3},
        ToneCase{"dec4_divided_if1_clock1", 0, kTone, -40, {10, 0, 1, 4, 1, 1, 0}, 512, 4, 0,
                 37e3, 63e3},
        ToneCase{"dec4_alternate_only", 0, kTone, -40, {10, 1, 1, 4, 0, 0, 0}, 2048, 1, 2, 20e3,
                 30e3},
        ToneCase{"below20MHz_reject", 0, kLow, -50, {10, 0, 1, 1, 0, 0, 0}, 1024, 1, 0, 37e3,
                 63e3},
        ToneCase{"below20MHz_clock1_alternate", 0, kLow, -50, {10, 0, 1, 1, 0, 1, 0}, 1024, 1,
                 2, 37e3, 63e3},
        ToneCase{"below20MHz_if1_preamp_reject", 0, kLow, -50, {0, 0, 1, 1, 1, 0, 1}, 1024, 1,
                 0, 37e3, 63e3},
        ToneCase{"below150MHz_edge", 0, 149.9e6, -55, {}, 1024, 1, 0, 37e3, 63e3},
        ToneCase{"above150MHz_edge", 0, 150.1e6, -55, {10, 1, 1, 1, 0, 1, 0}, 1024, 1, 0, 63e3,
                 37e3},
        ToneCase{"divided_band_top", 0, 262.3e6, -55, {10, 0, 1, 1, 0, 0, 0}, 1024, 1, 0, 37e3,
                 63e3},
        ToneCase{"uhf_fft256", 0, 433.9e6, -50, {}, 256, 2, 0, 37e3, 63e3},
        ToneCase{"top_of_range_if1", 0, 3.9e9, -45, {10, 1, 1, 1, 1, 1, 0}, 8192, 1, 0, 37e3,
                 63e3},
        // The tone about 95 kHz from its step's centre, where the passband
        // correction is largest; then near the upper edge of a step that is
        // followed by another.
        ToneCase{"step_edge", 0, kTone, -40, {10, 1, 1, 1, 1, 1, 0}, 1024, 1, 0, 195e3, 5e3},
        ToneCase{"edge_between_steps", 0, kTone, -40, {}, 1024, 1, 1, 140e3, 160e3},
        ToneCase{"longest_capture", 0, 433.9e6, -50, {}, 512, 255, 1, 37e3, 63e3},
        ToneCase{"reference_error_clock1", 1, kTone, -40, {10, 1, 1, 1, 0, 1, 0}, 1024, 1, 0,
                 37e3, 63e3},
        ToneCase{"reference_error_clock0_if1", 1, 433.9e6, -50, {10, 1, 1, 1, 1, 0, 0}, 2048, 1,
                 0, 37e3, 63e3}),
    [](const ::testing::TestParamInfo<ToneCase>& p) { return std::string(p.param.name); });

struct ImagePath {
  const char* name;
  int ifPath, clockMode;
};

class ImageRejection : public SlowSweepE2e, public ::testing::WithParamInterface<ImagePath> {};

// A tone 2 x IF above a step's centre reaches the high-side capture as an
// image at 2 x LO - f; one 2 x IF below reaches the low-side capture at
// 2 x LO - f of that LO. Image mode 1 shows the first, 2 the second, 0
// neither; the tone itself reads its level in every mode.
TEST_P(ImageRejection, ImagesAppearWhereTheMixerPutsThemAndGoWhenRejected) {
  const ImagePath& p = GetParam();
  constexpr double kToneHz = 200e6;
  constexpr double kLevel = -50;
  constexpr int kFft = 1024;
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  Apply({10, 1, 1, 1, p.ifPath, p.clockMode, 0});
  const double ifHz = GetIFFrequency();

  // One step each, centred so that the image falls 15 kHz above the centre.
  struct Window {
    const char* name;
    double start;
    bool alternate;  // which LO's image lands here
  };
  const Window windows[] = {{"high-side image", kToneHz - 2 * ifHz + 15e3 - 100e3, false},
                            {"low-side image", kToneHz + 2 * ifHz + 15e3 - 100e3, true}};
  for (const Window& w : windows) {
    SlowSweepPlan plan;
    ASSERT_EQ(PlanSlowSweep(*library.currentDevice, w.start, w.start + 200e3, kFft, &plan),
              KVAPI_OK);
    ASSERT_EQ(plan.stepCount, 1);
    LoPlanRecord lo;
    ASSERT_TRUE(PlanLO(StepCentre(plan, 0), plan.stepWidth, ifHz, &lo));
    const double imageHz = 2 * (w.alternate ? lo.alternateActual : lo.primaryActual) - kToneHz;
    for (int imageMode : {0, 1, 2}) {
      SCOPED_TRACE(std::string(w.name) + ", image mode " + std::to_string(imageMode));
      const Sweep s = Run(w.start, w.start + 200e3, kFft, 1, imageMode);
      ASSERT_EQ(s.status, KVAPI_OK);
      const bool shows = imageMode == (w.alternate ? 2 : 1);
      const double strongest = s.dbm[s.Argmax()];
      if (shows) {
        EXPECT_NEAR(s.FreqOf(s.Argmax()), imageHz, s.binWidth);
        EXPECT_NEAR(strongest, kLevel, 1.0);
      } else {
        EXPECT_LE(strongest, kLevel - 30) << "at " << s.FreqOf(s.Argmax());
      }
    }
  }
  for (int imageMode : {0, 1, 2}) {
    const Sweep s = Run(kToneHz - 37e3, kToneHz + 63e3, kFft, 1, imageMode);
    ASSERT_EQ(s.status, KVAPI_OK);
    EXPECT_NEAR(s.PeakNear(kToneHz, 1.0), kLevel, 0.5) << "image mode " << imageMode;
    EXPECT_NEAR(s.FreqOf(s.Argmax()), kToneHz, s.binWidth) << "image mode " << imageMode;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ImageRejection,
                         ::testing::Values(ImagePath{"if1_clock0", 1, 0},
                                           ImagePath{"if0_clock1", 0, 1}),
                         [](const ::testing::TestParamInfo<ImagePath>& p) {
                           return std::string(p.param.name);
                         });

// After a one-step sweep over a tone, the last channel power is its level and
// the last channel frequency its frequency.
TEST_F(SlowSweepE2e, LastChannelPowerAndFrequencyDescribeTheStepsTone) {
  constexpr double kToneHz = 200e6;
  for (int clockMode : {0, 1}) {
    Apply({10, 1, 1, 1, 0, clockMode, 0});
    const Sweep s = Run(kToneHz - 90e3, kToneHz + 90e3, 4096, 1, 1);
    ASSERT_EQ(s.status, KVAPI_OK);
    // The tone sits about 10 kHz from the step's centre, where the passband the
    // channel power does not flatten is within 0.1 dB of its centre.
    EXPECT_NEAR(KVAPI_GetLastChannelPower(), -50.0, 0.5) << "clock mode " << clockMode;
    EXPECT_NEAR(KVAPI_GetLastChannelFreq(), kToneHz, s.binWidth) << "clock mode " << clockMode;
  }
}

TEST_F(SlowSweepE2e, AudioSpectraFollowTheStepsModulationWhileSwitchedOn) {
  Apply({10, 1, 1, 1, 0, 0, 0});
  constexpr int kFft = 16384;
  const double bin = kSampleClockFamily0Hz / kFft;  // decimation 1, one block

  KVAPI_ActivateAudioFFT();
  Sweep s = Run(300e6 - 50e3, 300e6 + 50e3, kFft, 1, 1);
  ASSERT_EQ(s.status, KVAPI_OK);
  EXPECT_NEAR(KVAPI_GetFMFFTPK(), 1000.0, bin);
  const int fmBin = static_cast<int>(std::lround(KVAPI_GetFMFFTPK() / bin));
  EXPECT_GT(KVAPI_GetAudioFFTSample(fmBin), 100 * KVAPI_GetAudioFFTSample(fmBin + 20));

  s = Run(250e6 - 50e3, 250e6 + 50e3, kFft, 1, 0);
  ASSERT_EQ(s.status, KVAPI_OK);
  EXPECT_NEAR(KVAPI_GetAMFFTPK(), 1500.0, bin);

  // Switched off, or with a capture the analysis cannot take (1536 pairs is
  // no power of two), a sweep over another FM signal changes nothing.
  const double fmPeak = KVAPI_GetFMFFTPK();
  const double amPeak = KVAPI_GetAMFFTPK();
  std::vector<double> before(16384);
  for (int k = 0; k < 16384; ++k) before[k] = KVAPI_GetAudioFFTSample(k);
  KVAPI_DeactivateAudioFFT();
  s = Run(350e6 - 50e3, 350e6 + 50e3, kFft, 1, 1);
  ASSERT_EQ(s.status, KVAPI_OK);
  KVAPI_ActivateAudioFFT();
  s = Run(350e6 - 50e3, 350e6 + 50e3, 512, 3, 1);
  ASSERT_EQ(s.status, KVAPI_OK);
  EXPECT_EQ(KVAPI_GetFMFFTPK(), fmPeak);
  EXPECT_EQ(KVAPI_GetAMFFTPK(), amPeak);
  for (int k = 0; k < 16384; ++k) ASSERT_EQ(KVAPI_GetAudioFFTSample(k), before[k]) << k;

  // Switched on again with a capture it can take: the new signal's rate.
  s = Run(350e6 - 50e3, 350e6 + 50e3, 8192, 1, 1);
  ASSERT_EQ(s.status, KVAPI_OK);
  EXPECT_NEAR(KVAPI_GetFMFFTPK(), 2500.0, kSampleClockFamily0Hz / 8192);
}

// Whatever the sweep cannot serve is refused before anything is sent or
// written; a range that is merely empty is no error.
TEST_F(SlowSweepE2e, RefusalsSendAndWriteNothing) {
  // IF path 0 in the direct band: the low-side LO of steps from 20 to about
  // 28 MHz (9.3 to 17.3 MHz) needs a division only the divided band has.
  Apply({10, 1, 1, 1, 0, 0, 0});
  std::vector<double> out(4096, -7.0);
  struct Case {
    const char* what;
    double start, stop;
    int fftSize, blockCount, imageMode, code;
    bool nullOut = false, nullCount = false;
  };
  const Case cases[] = {
      {"fft not a power of two", 100e6, 100.1e6, 1000, 1, 1, KVAPI_ERR_ARGUMENT},
      {"fft 1", 100e6, 100.1e6, 1, 512, 1, KVAPI_ERR_ARGUMENT},
      {"fft 0", 100e6, 100.1e6, 0, 1, 1, KVAPI_ERR_ARGUMENT},
      {"no block", 100e6, 100.1e6, 1024, 0, 1, KVAPI_ERR_ARGUMENT},
      {"negative blocks", 100e6, 100.1e6, 1024, -2, 1, KVAPI_ERR_ARGUMENT},
      {"not whole 512-pair units", 100e6, 100.1e6, 256, 1, 1, KVAPI_ERR_ARGUMENT},
      {"capture above 130560", 100e6, 100.1e6, 1024, 128, 1, KVAPI_ERR_ARGUMENT},
      {"product beyond int", 100e6, 100.1e6, 65536, 65536, 1, KVAPI_ERR_ARGUMENT},
      {"stop below start", 100.1e6, 100e6, 1024, 1, 1, KVAPI_ERR_FREQUENCY},
      {"not finite", NAN, 100e6, 1024, 1, 1, KVAPI_ERR_FREQUENCY},
      {"null output", 100e6, 100.1e6, 1024, 1, 1, KVAPI_ERR_ARGUMENT, true, false},
      {"null count", 100e6, 100.1e6, 1024, 1, 1, KVAPI_ERR_ARGUMENT, false, true},
      {"low-side LO out of the direct band", 20e6, 28e6, 1024, 1, 0, KVAPI_ERR_FREQUENCY},
      {"low-side LO out of the direct band, alternate only", 24e6, 24.1e6, 1024, 1, 2,
       KVAPI_ERR_FREQUENCY},
      // Only the second step (above 20 MHz) is out of reach: still nothing sent.
      {"later step out of reach", 19.8e6, 20.2e6, 1024, 1, 0, KVAPI_ERR_FREQUENCY},
      {"negative LO", -30e6, -29.9e6, 1024, 1, 1, KVAPI_ERR_FREQUENCY},
  };
  NewCommands("60000001");
  for (const Case& c : cases) {
    int count = -5;
    EXPECT_EQ(KVAPI_GetSlowSweep(c.nullOut ? nullptr : out.data(), c.start, c.stop,
                                 c.nullCount ? nullptr : &count, c.fftSize, c.blockCount,
                                 c.imageMode),
              c.code)
        << c.what;
    EXPECT_EQ(count, -5) << c.what;
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
  EXPECT_TRUE(NewCommands("60000001").empty());

  // An empty range sweeps nothing and succeeds.
  int count = -5;
  EXPECT_EQ(KVAPI_GetSlowSweep(out.data(), 100e6, 100e6, &count, 1024, 1, 0), KVAPI_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(NewCommands("60000001").empty());

  // The high-side LO alone reaches 20 to 28 MHz in the direct band.
  const Sweep s = Run(24e6, 24.1e6, 1024, 1, 1);
  EXPECT_EQ(s.status, KVAPI_OK);
  EXPECT_FALSE(NewCommands("60000001").empty());
}

// A capture that fails ends the sweep with its code; the points of the steps
// before it are written and counted, nothing after them.
TEST_F(SlowSweepE2e, FailedCaptureStopsTheSweepWithItsCode) {
  const std::string scene = test::RuntimeDir() + "/stall.json";
  std::ofstream(scene) << kStallScene;
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), 2), KVAPI_OK);
  ASSERT_EQ(KVAPI_SelectDevice(2), KVAPI_OK);
  Apply({10, 1, 1, 1, 0, 0, 0});
  // 20 steps of about 60 ms: the data stop some steps in.
  constexpr double kStart = 100e6, kStop = 104e6;
  const int total = KVAPI_GetSlowSweepCount(kStart, kStop, 1024);
  SlowSweepPlan plan;
  ASSERT_EQ(PlanSlowSweep(*library.currentDevice, kStart, kStop, 1024, &plan), KVAPI_OK);
  std::vector<double> out(static_cast<std::size_t>(total), -7.0);
  int count = -5;
  const int status = KVAPI_GetSlowSweep(out.data(), kStart, kStop, &count, 1024, 1, 1);
  EXPECT_EQ(status, 5) << "a capture that did not arrive whole";
  ASSERT_GT(count, 0) << "the first step's capture came before the stall";
  ASSERT_LT(count, total);
  EXPECT_EQ(count % plan.binsPerStep, 0);
  for (int k = 0; k < count; ++k) ASSERT_NE(out[k], -7.0) << k;
  for (int k = count; k < total; ++k) ASSERT_EQ(out[k], -7.0) << k;
  // The tone of the first step was measured before the stall.
  const double binWidth = kSampleClockFamily0Hz / 1024;
  const int toneIndex = static_cast<int>(std::lround((100.0123e6 - kStart) / binWidth));
  if (toneIndex < count) {
    EXPECT_NEAR(out[toneIndex], -60.0, 0.5);
  }
}

}  // namespace
}  // namespace kv
