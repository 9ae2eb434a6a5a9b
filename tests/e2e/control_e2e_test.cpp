// Receiver control on the virtual receiver: the bytes that reach it, and the
// calibration chain from a scene tone to a level in dBm.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kToneDbm = -50.0;
// Has to equal reference_error_ppm of receiver 50000001 in kScene, since the calibration built
// from it is given to that receiver.
constexpr double kErrorPpm = 2.0;
constexpr int kPairs = 4096;

// The tests lean on the differences between the two receivers: just the second has an external
// reference, and neither has a generator. The tone frequencies are the ones CalibrationChain loops
// over, each at kToneDbm.
const char kScene[] = R"({
  "receivers": [
    { "serial": "50000001", "reference_error_ppm": 2.0 },
    { "serial": "50000002", "external_reference": true }
  ],
  "noise_dbm_hz": -170,
  "signals": [
    { "freq_hz": 30e6, "level_dbm": -50 },
    { "freq_hz": 120e6, "level_dbm": -50 },
    { "freq_hz": 450e6, "level_dbm": -50 },
    { "freq_hz": 1.5e9, "level_dbm": -50 },
    { "freq_hz": 3.9e9, "level_dbm": -50 }
  ]
})";

class ControlE2e : public ::testing::Test {
 protected:
  // Both suites of this program share the two started receivers.
  static void SetUpTestSuite() {
    if (library.deviceTable[0].linkOpen) return;
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
    test::UseScene(kScene);
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(kErrorPpm).data(), 0), KVAPI_OK);
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), 1), KVAPI_OK);
  }
  static std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }

  // Commands one receiver received since the last call, as traced: "41 02".
  static std::vector<std::string> NewCommands(const std::string& serial) {
    static test::TraceReader trace(TracePath());
    return trace.NewCommands(serial);
  }

  // Tunes the primary LO to `rf` and returns the channel power of one capture.
  static double MeasureDbm(double rf) {
    double tuned = rf;
    EXPECT_EQ(KVAPI_SetupLO(&tuned, 0, 0), KVAPI_OK);
    std::vector<std::int32_t> i(kPairs), q(kPairs);
    EXPECT_EQ(CaptureSamples(library.deviceTable[0], i.data(), q.data(), kPairs), kCaptureOk);
    return KVAPI_GetChannelPower(rf, i.data(), q.data(), kPairs);
  }
};

TEST_F(ControlE2e, CommandsReachTheReceiverAsSent) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  NewCommands("50000001");
  // The start left clock family 0 and IF path 0: the first configuration in
  // the other ones sends both, and the clock family with the digitizer reset.
  const std::vector<std::string> reset = {"49 00 75", "49 38 03", "49 00 74", "49 00 70",
                                          "49 38 00"};
  auto then = [](std::vector<std::string> commands, const std::vector<std::string>& more) {
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
  };
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 1, 1), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000001"),
            then({"41 02", "46 01", "44 04", "49 06 00", "49 0C 00", "43 09"}, reset));
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 0), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000001"),
            then({"41 02", "46 00", "44 04", "49 06 00", "49 0C 00", "43 08"}, reset));
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 0), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000001"),
            (std::vector<std::string>{"41 02", "44 04", "49 06 00", "49 0C 00"}));
  ASSERT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 0), KVAPI_OK);
  EXPECT_TRUE(NewCommands("50000001").empty());
  KVAPI_SyncTriggerMode(258);
  KVAPI_SyncTriggerMode(0);
  EXPECT_EQ(NewCommands("50000001"), (std::vector<std::string>{"4F 02", "4F 00"}));

  // The worked synthesizer example (100 MHz, clock family 0, IF path 0,
  // ratio 1) in the direct band, then in the divided band.
  const double ratio = library.deviceTable[0].oscillatorRatio;
  KVAPI_SetOscRatio(1.0);
  double rf = 100e6;
  ASSERT_EQ(KVAPI_SetupLO(&rf, 0, 0), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000001"), (std::vector<std::string>{"4C 00 D6 41 BC", "44 04",
                                                               "4C 08 00 82 19",
                                                               "4C 00 B1 00 78"}));
  ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 0), KVAPI_OK);
  NewCommands("50000001");
  rf = 100e6;
  ASSERT_EQ(KVAPI_SetupLO(&rf, 0, 0), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000001"), (std::vector<std::string>{"4C 00 96 41 BC", "44 01",
                                                               "4C 08 00 82 19",
                                                               "4C 00 B1 00 78"}));
  KVAPI_SetOscRatio(ratio);
}

TEST_F(ControlE2e, ExternalReferenceOnlyWhereTheSceneHasOne) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  NewCommands("50000001");
  EXPECT_EQ(KVAPI_SelectExt10MHz(), KVAPI_ERR_NO_EXT_REF);
  EXPECT_EQ(NewCommands("50000001"), (std::vector<std::string>{"43 02"}));

  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  NewCommands("50000002");
  EXPECT_EQ(KVAPI_SelectExt10MHz(), KVAPI_OK);
  EXPECT_EQ(NewCommands("50000002"), (std::vector<std::string>{"43 02", "43 02", "43 01"}));
  EXPECT_EQ(library.deviceTable[1].clockMode, 1);
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
}

TEST_F(ControlE2e, GeneratorCallsWithoutAGeneratorAreRefused) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  ASSERT_EQ(library.deviceTable[0].tgPresent, 0) << "the scene's first receiver has no generator";
  NewCommands("50000001");
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_ERR_NO_TG);
  std::vector<double> levels(101, 7.0);
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 101, 0), KVAPI_ERR_NO_TG);
  EXPECT_EQ(levels, std::vector<double>(101, 7.0));
  EXPECT_TRUE(NewCommands("50000001").empty());
}

struct PathCase {
  const char* name;
  int ifPath;
  int clockMode;
};

class CalibrationChain : public ControlE2e, public ::testing::WithParamInterface<PathCase> {};

// A tone of the scene reads its level within 0.5 dB through the receiver's own
// calibration, at every attenuator step, with and without the preamplifier.
TEST_P(CalibrationChain, ChannelPowerReadsTheSceneLevel) {
  const PathCase& c = GetParam();
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  for (double rf : {30e6, 120e6, 450e6, 1.5e9, 3.9e9}) {
    // The tones at 30 and 120 MHz use band 0 and those from 450 MHz up use band 1; no tone lies
    // near the 200 MHz limit.
    const int mixerBand = rf < 200e6 ? 0 : 1;
    for (double attenuation : {0.0, 5.0, 10.0, 15.0}) {
      ASSERT_EQ(KVAPI_ConfigureFast(attenuation, mixerBand, 1, 1, c.ifPath, c.clockMode),
                KVAPI_OK);
      for (int preamp : {0, 1}) {
        // Set after the configuration and before the capture, so each attenuation is measured with
        // the preamplifier off and then on, 40 captures per path.
        KVAPI_SetPreamp(preamp);
        EXPECT_NEAR(MeasureDbm(rf), kToneDbm, 0.5)
            << rf / 1e6 << " MHz, " << attenuation << " dB, preamp " << preamp;
      }
    }
  }
  // Later tests share this receiver and expect the preamplifier off.
  KVAPI_SetPreamp(0);
}

INSTANTIATE_TEST_SUITE_P(Paths, CalibrationChain,
                         ::testing::Values(PathCase{"if1_clock1", 1, 1},
                                           PathCase{"if0_clock0", 0, 0}),
                         [](const ::testing::TestParamInfo<PathCase>& p) {
                           // gtest accepts only letters, digits and underscores here, and each
                           // name must be unique within the suite.
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kv
