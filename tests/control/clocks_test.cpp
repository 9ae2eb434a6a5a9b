#include "api/control/clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/control/synthesizer.h"
#include "control_test_util.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

class Clocks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k : {0, 1}) test::ResetRecord(library.deviceTable[k]);
    library.currentDevice = &library.deviceTable[0];
    library.loPlan = LoPlanRecord{};
  }
  void TearDown() override { library.currentDevice = nullptr; }
};

struct ClockCase {
  int clockMode;
  int ifPath;
  int decimation;
  double sampleClock;
  double sampleRate;
  double ifHz;
};

// Every row of the clock table, the never-configured record and a decimation.
const ClockCase kClockCases[] = {
    {-1, 2, 1, 468750.0, 468750.0, 2812500.0},
    {0, 0, 4, 486111.111111111, 121527.77777777775, 10694444.444},
    {0, 1, 1, 486111.111111111, 486111.111111111, 2916666.666666666},
    {1, 0, 16, 468750.0, 29296.875, 10687500.0},
    {1, 1, 3, 468750.0, 156250.0, 2812500.0},
    {7, 5, 2, 468750.0, 234375.0, 2812500.0},  // any nonzero selector counts as "other"
};

TEST_F(Clocks, FollowTheSelectorsAndScaleByTheRatio) {
  DeviceContext& record = library.deviceTable[0];
  for (const ClockCase& c : kClockCases) {
    for (double ratio : {1.0, 1.000001, 0.999967232}) {
      SCOPED_TRACE(::testing::Message() << "clockMode " << c.clockMode << " ifPath " << c.ifPath
                                        << " ratio " << ratio);
      record.clockMode = c.clockMode;
      record.ifPath = c.ifPath;
      record.decimation = c.decimation;
      record.oscillatorRatio = ratio;
      EXPECT_DOUBLE_EQ(GetSampleClock(), c.sampleClock * ratio);
      EXPECT_DOUBLE_EQ(GetSampleRate(), c.sampleRate * ratio);
      EXPECT_DOUBLE_EQ(GetIFFrequency(), c.ifHz * ratio);
    }
  }
  record.clockMode = 0;
  record.ifPath = 0;
  record.decimation = 4;
  record.oscillatorRatio = 1.0;
  EXPECT_EQ(GetSampleRate(), 121527.77777777775);  // the division before the ratio
  EXPECT_EQ(GetIFFrequency(), 10694444.444);
}

TEST_F(Clocks, FollowTheCurrentRecordAndAFreshOneBeforeAnySelection) {
  library.deviceTable[0].clockMode = 0;
  library.deviceTable[0].ifPath = 0;
  library.deviceTable[1].clockMode = 1;
  library.deviceTable[1].ifPath = 1;
  library.deviceTable[1].decimation = 2;
  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  EXPECT_EQ(GetIFFrequency(), 2812500.0);
  EXPECT_EQ(GetSampleRate(), 234375.0);
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  EXPECT_EQ(GetIFFrequency(), 10694444.444);
  EXPECT_EQ(GetSampleRate(), 486111.111111111);

  library.currentDevice = nullptr;
  EXPECT_EQ(GetSampleClock(), 468750.0);
  EXPECT_EQ(GetSampleRate(), 468750.0);
  EXPECT_EQ(GetIFFrequency(), 2812500.0);
}

TEST_F(Clocks, ResolutionBandwidth) {
  const struct {
    int fftLength, decimation;
    double rbw;
  } cases[] = {{1024, 1, 1600.0}, {4096, 16, 25.0}, {1, 1, 1638400.0}, {3, 7, 1638400.0 / 7 / 3}};
  // The expected values are 1638400 / decimation / fftLength, for example 1638400 / 16 / 4096 =
  // 25.
  for (const auto& c : cases) EXPECT_EQ(KVAPI_GetRBW(c.fftLength, c.decimation), c.rbw);
  EXPECT_TRUE(std::isinf(KVAPI_GetRBW(0, 1)));
  EXPECT_TRUE(std::isinf(KVAPI_GetRBW(1024, 0)));
}

TEST_F(Clocks, SetOscRatioTakesOnlyFinitePositiveRatios) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double ratio;
    double stored;
  } cases[] = {{1.000003, 1.000003}, {0.0, 1.0}, {-1.0, 1.0}, {-0.0, 1.0},
               {std::nan(""), 1.0}, {inf, 1.0}, {-inf, 1.0}, {0.5, 0.5}};
  for (const auto& c : cases) {
    library.deviceTable[0].oscillatorRatio = 1.0;
    KVAPI_SetOscRatio(c.ratio);
    EXPECT_EQ(library.deviceTable[0].oscillatorRatio, c.stored) << c.ratio;
  }
  // The next calculation uses it; nothing is cached.
  library.deviceTable[0].clockMode = 1;
  KVAPI_SetOscRatio(2.0);
  EXPECT_EQ(GetSampleClock(), 937500.0);
  library.currentDevice = nullptr;
  KVAPI_SetOscRatio(3.0);  // no record: nothing to set, no crash
  EXPECT_EQ(library.deviceTable[0].oscillatorRatio, 2.0);
}

TEST_F(Clocks, PhaseStepCorrectsThePrimaryError) {
  EXPECT_EQ(KVAPI_GetPhaseStep(), 0.0);  // before any tuning
  DeviceContext& record = library.deviceTable[0];
  record.clockMode = 0;
  record.ifPath = 0;
  ASSERT_EQ(TuneLO(100e6, 0.0, 0, 0), KVAPI_OK);
  // The LO landed 518.24 Hz above the wanted one: a negative step.
  EXPECT_NEAR(KVAPI_GetPhaseStep(), 6.283185307 * -518.2425671517849 / 486111.111111111, 1e-12);
  library.loPlan.primaryError = 100.0;
  record.decimation = 4;
  EXPECT_EQ(KVAPI_GetPhaseStep(), 6.283185307 * 100.0 / (486111.111111111 / 4));
}

}  // namespace
}  // namespace kv
