// The slow sweep's plan: how a range is cut into LO steps and bins, from the
// worked examples, and the refusals the count shares with the sweep.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "api/link/device_table.h"
#include "api/sweep/sweep_plan.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

struct PlanCase {
  double start, stop;
  int fftSize, decimation, clockMode;
  double ratio;
  int steps;
  double binWidth;
  int binsPerStep, points;
  double stepWidth;
};

class SweepPlan : public ::testing::TestWithParam<PlanCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
    library.deviceTable[0].clockMode = GetParam().clockMode;
    library.deviceTable[0].decimation = GetParam().decimation;
    library.deviceTable[0].oscillatorRatio = GetParam().ratio;
  }
  void TearDown() override {
    library.deviceTable[0].clockMode = 0;
    library.deviceTable[0].decimation = 1;
    library.deviceTable[0].oscillatorRatio = 1.0;
  }
};

TEST_P(SweepPlan, StepsBinsAndPoints) {
  const PlanCase& c = GetParam();
  SlowSweepPlan plan;
  ASSERT_EQ(PlanSlowSweep(library.deviceTable[0], c.start, c.stop, c.fftSize, &plan), KVAPI_OK);
  EXPECT_EQ(plan.stepCount, c.steps);
  EXPECT_NEAR(plan.binWidth, c.binWidth, 1e-6);
  EXPECT_EQ(plan.binsPerStep, c.binsPerStep);
  EXPECT_EQ(plan.pointCount, c.points);
  EXPECT_NEAR(plan.stepWidth, c.stepWidth, 1e-6);
  EXPECT_EQ(plan.binsPerStep % 2, 0);
  EXPECT_GE(plan.pointCount * plan.binWidth, plan.scaledStop - plan.scaledStart - 1e-6)
      << "the steps cover the range";
  EXPECT_EQ(KVAPI_GetSlowSweepCount(c.start, c.stop, c.fftSize), c.points);
  if (c.steps > 0) {
    // Step centres: the middle of each step's kept bins, contiguous across steps.
    EXPECT_DOUBLE_EQ(StepCentre(plan, 0),
                     c.start * c.ratio + (c.binsPerStep / 2) * plan.binWidth);
    EXPECT_NEAR(StepCentre(plan, c.steps - 1) - StepCentre(plan, 0),
                (c.steps - 1) * plan.stepWidth, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, SweepPlan,
    ::testing::Values(
        PlanCase{100e6, 101e6, 1024, 1, 0, 1.0, 5, 474.717881944, 422, 2110, 200330.946180556},
        // ceil gives 53, odd: one more.
        PlanCase{100e6, 100.1e6, 256, 1, 0, 1.0, 1, 1898.871527778, 54, 54, 102539.0625},
        PlanCase{88e6, 108e6, 512, 1, 0, 1.0, 100, 949.435763889, 212, 21200, 201280.381944444},
        PlanCase{100e6, 101e6, 1024, 4, 0, 1.0, 20, 118.679470486, 422, 8440, 50082.736545139},
        // Exactly two steps' width: ceil leaves the integer quotient alone.
        PlanCase{100e6, 100.402e6, 1024, 1, 0, 1.0, 2, 474.717881944, 424, 848, 201280.381944444},
        PlanCase{100e6, 101e6, 1024, 1, 1, 1.0, 5, 457.763671875, 438, 2190, 200500.48828125},
        PlanCase{100e6, 101e6, 1024, 1, 0, 1.00001, 5, 474.722629126, 422, 2110, 200332.94949},
        PlanCase{100e6, 100e6, 1024, 1, 0, 1.0, 0, 474.717881944, 0, 0, 0.0}));

TEST(SweepPlanRefusals, CountIsZeroForWhatTheSweepRefuses) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  const double nan = std::nan("");
  struct Case {
    double start, stop;
    int fftSize, code;
  };
  const Case cases[] = {
      {101e6, 100e6, 1024, KVAPI_ERR_FREQUENCY},      // stop below start
      {nan, 100e6, 1024, KVAPI_ERR_FREQUENCY},
      {100e6, INFINITY, 1024, KVAPI_ERR_FREQUENCY},
      {-1e308, 1e308, 1024, KVAPI_ERR_FREQUENCY},     // span overflows
      {100e6, 101e6, 0, KVAPI_ERR_ARGUMENT},
      {100e6, 101e6, 1, KVAPI_ERR_ARGUMENT},
      {100e6, 101e6, 3, KVAPI_ERR_ARGUMENT},
      {100e6, 101e6, -1024, KVAPI_ERR_ARGUMENT},
      {100e6, 101e6, 131072, KVAPI_ERR_ARGUMENT},  // no capture holds it
      {0.0, 1e300, 1024, KVAPI_ERR_ARGUMENT},      // steps beyond int
  };
  for (const Case& c : cases) {
    SlowSweepPlan plan;
    plan.pointCount = 12345;
    EXPECT_EQ(PlanSlowSweep(library.deviceTable[0], c.start, c.stop, c.fftSize, &plan), c.code)
        << c.start << " .. " << c.stop << " fft " << c.fftSize;
    EXPECT_EQ(plan.pointCount, 12345) << "untouched on refusal";
    EXPECT_EQ(KVAPI_GetSlowSweepCount(c.start, c.stop, c.fftSize), 0);
  }
  // The smallest and largest FFT sizes a sweep can use still plan.
  EXPECT_GT(KVAPI_GetSlowSweepCount(100e6, 101e6, 2), 0);
  EXPECT_GT(KVAPI_GetSlowSweepCount(100e6, 101e6, 65536), 0);
}

TEST(SweepPlanRefusals, NeverMoreBinsPerStepThanTheFftHas) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  // A tiny oscillator ratio shrinks the bins until a step would need more than
  // the FFT holds; the plan refuses instead of reading outside it.
  library.deviceTable[0].oscillatorRatio = 0.01;
  SlowSweepPlan plan;
  EXPECT_EQ(PlanSlowSweep(library.deviceTable[0], 100e6, 101e6, 1024, &plan), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetSlowSweepCount(100e6, 101e6, 1024), 0);
  library.deviceTable[0].oscillatorRatio = 1.0;
  // fftSize 2: one kept pair of bins per step, both inside the FFT.
  ASSERT_EQ(PlanSlowSweep(library.deviceTable[0], 100e6, 101e6, 2, &plan), KVAPI_OK);
  EXPECT_EQ(plan.binsPerStep, 2);
}

}  // namespace
}  // namespace kv
