// The slow sweep's arithmetic on the host: the passband table, the frequency
// estimate, and where a step puts a tone for each LO side and digitizer path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/link/device_table.h"
#include "api/sweep/slow_sweep.h"
#include "api/sweep/sweep_plan.h"
#include "api/sweep/sweep_window.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

// One passband table entry spans this much offset at decimation 1.
constexpr double kEntryHz = 486111.1 / 40.0;

TEST(PassbandCorrection, InterpolatesTheTableAndHoldsItsLastEntry) {
  struct Case {
    double offsetHz;
    int decimation;
    double gainDb;  // the table's deviation the factor divides out
  };
  const Case cases[] = {
      {0.0, 1, -0.6},
      {7 * kEntryHz, 1, 0.2},
      {2.5 * kEntryHz, 1, -0.4},            // halfway between -0.5 and -0.3
      {-2.5 * kEntryHz, 1, -0.4},           // symmetric
      {2.5 * kEntryHz / 4, 4, -0.4},        // an entry narrows with the decimation
      {10.5 * kEntryHz, 1, -0.75},
      {11 * kEntryHz, 1, -0.9},             // the last entry
      {40 * kEntryHz, 1, -0.9},             // beyond the table: held
      {6 * kEntryHz, 16, -0.9},
      {INFINITY, 1, -0.9},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(PassbandCorrection(c.offsetHz, c.decimation), std::pow(10.0, -0.1 * c.gainDb),
                1e-12)
        << c.offsetHz << " Hz at decimation " << c.decimation;
  }
  EXPECT_NEAR(PassbandCorrection(0.0, 1), 1.148153621, 1e-9);
}

TEST(MeanPhaseFrequency, ReadsATonesFrequencyOnEitherSideOfTheReference) {
  constexpr double kRate = 486111.111111111;
  constexpr double kReference = 100e6;
  constexpr int kCount = 4096;
  // Tones near +-0.45 of the sample rate step by almost pi: the phase wraps.
  for (double toneHz : {3000.0, -20000.0, 0.45 * kRate, -0.45 * kRate}) {
    std::vector<double> re(kCount), im(kCount);
    for (int t = 0; t < kCount; ++t) {
      const double phase = 2 * M_PI * toneHz * t / kRate;
      re[t] = 0.3 * std::cos(phase);
      im[t] = 0.3 * std::sin(phase);
    }
    EXPECT_NEAR(MeanPhaseFrequency(re.data(), im.data(), kCount, false, kReference, kRate),
                kReference + toneHz, 1e-3)
        << toneHz;
    EXPECT_NEAR(MeanPhaseFrequency(re.data(), im.data(), kCount, true, kReference, kRate),
                kReference - toneHz, 1e-3)
        << toneHz;
  }
  const double one = 1.0;
  EXPECT_EQ(MeanPhaseFrequency(&one, &one, 1, false, kReference, kRate), kReference);
}

struct StepCase {
  const char* name;
  int clockMode;
  int ifPath;
  double centreHz;
};

class StepPlacement : public ::testing::TestWithParam<StepCase> {};

// Synthesises the captures a receiver delivers for a tone 20 kHz above the
// step centre (a high-side LO upright except in the 468750 Hz family in IF
// path 0; a low-side LO the other way round; the LO's error as planned) and
// checks that every image mode puts the tone at its frequency.
TEST_P(StepPlacement, ToneLandsAtItsFrequencyFromEitherLo) {
  const StepCase& c = GetParam();
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  DeviceContext& record = library.deviceTable[0];
  record.clockMode = c.clockMode;
  record.ifPath = c.ifPath;
  record.decimation = 1;
  record.oscillatorRatio = 1.0;
  std::fill(std::begin(record.ifResponse0), std::end(record.ifResponse0), 1.0);
  std::fill(std::begin(record.ifResponse1), std::end(record.ifResponse1), 1.0);

  constexpr int kFft = 1024;
  constexpr double kOffsetHz = 20000.0;
  SlowSweepPlan plan;
  ASSERT_EQ(PlanSlowSweep(record, c.centreHz - 50e3, c.centreHz + 50e3, kFft, &plan), KVAPI_OK);
  ASSERT_EQ(plan.stepCount, 1);
  const double centre = StepCentre(plan, 0);
  ASSERT_TRUE(PlanLO(centre, plan.stepWidth, GetIFFrequency(record), &library.loPlan));

  // The digitizer puts an IF product f_if at IFcentre - f_if, except in the
  // 468750 Hz family in IF path 0 (f_if - IFcentre).
  const bool digitizerInverts = !(c.clockMode != 0 && c.ifPath == 0);
  const double ifHz = GetIFFrequency(record);
  // High-side LOs: f_if = LO - f; low-side: f - LO; errors as the plan signs them.
  const double primaryLo = centre + ifHz - library.loPlan.primaryError;
  const bool below = centre < 20e6;
  const double alternateLo = below ? centre + ifHz - library.loPlan.alternateError
                                   : centre - ifHz + library.loPlan.alternateError;
  const double tone = centre + kOffsetHz;
  const double primaryIf = primaryLo - tone;
  const double alternateIf = below ? alternateLo - tone : tone - alternateLo;
  const double primaryHz = digitizerInverts ? ifHz - primaryIf : primaryIf - ifHz;
  const double alternateHz = digitizerInverts ? ifHz - alternateIf : alternateIf - ifHz;

  SweepWindowScope window(kFft);
  SlowSweepWork work(kFft, 1);
  work.alternateI.resize(kFft);
  work.alternateQ.resize(kFft);
  const double rate = GetSampleRate(record);
  for (int t = 0; t < kFft; ++t) {
    work.primaryI[t] = static_cast<std::int32_t>(std::lround(8000 * std::cos(2 * M_PI * primaryHz * t / rate)));
    work.primaryQ[t] = static_cast<std::int32_t>(std::lround(8000 * std::sin(2 * M_PI * primaryHz * t / rate)));
    work.alternateI[t] = static_cast<std::int32_t>(std::lround(8000 * std::cos(2 * M_PI * alternateHz * t / rate)));
    work.alternateQ[t] = static_cast<std::int32_t>(std::lround(8000 * std::sin(2 * M_PI * alternateHz * t / rate)));
  }
  for (int imageMode : {1, 2, 0}) {
    std::vector<double> out(static_cast<std::size_t>(plan.binsPerStep));
    double freq = 0.0;
    ProcessStepCaptures(record, centre, plan.binsPerStep, imageMode, work, out.data(), &freq);
    const int peak = static_cast<int>(std::max_element(out.begin(), out.end()) - out.begin());
    const double peakHz = plan.scaledStart + peak * plan.binWidth;
    EXPECT_NEAR(peakHz, centre + kOffsetHz, plan.binWidth) << "image mode " << imageMode;
    EXPECT_NEAR(freq, centre + kOffsetHz, 1.0) << "frequency estimate, image mode " << imageMode;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StepPlacement,
                         ::testing::Values(StepCase{"clock0_if0", 0, 0, 100e6},
                                           StepCase{"clock1_if0", 1, 0, 100e6},
                                           StepCase{"clock0_if1", 0, 1, 100e6},
                                           StepCase{"clock0_if0_below20MHz", 0, 0, 7e6},
                                           StepCase{"clock1_if0_below20MHz", 1, 0, 7e6}),
                         [](const ::testing::TestParamInfo<StepCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kv
