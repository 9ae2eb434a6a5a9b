// A packet that comes late in a generator sweep and in a baseband sweep: the
// sweep reports it, and the next exchange with the receiver is in step. Each
// record has its own scene whose data stall once, 20 ms after the first data
// request, for 1.2 s: longer than the library waits for a packet, shorter than
// the pump waits for a reply, so the rest of the sweep arrives late.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr char kStall[] = R"("faults": { "stall_after_ms": 20, "stall_for_ms": 1200 })";
constexpr float kGeneratorReceiverC = 31.5f;
constexpr float kBasebandReceiverC = 27.25f;
constexpr double kToneDbm = -40.0;
// A failed sweep waits 1 s for the missing packet and at most 1.6 s for the rest.
constexpr std::uint64_t kFailedSweepBoundMs = 4000;

int Start(int index, const std::string& scene) {
  const std::string path = test::RuntimeDir() + "/scene-" + std::to_string(index) + ".json";
  std::ofstream(path) << scene;
  setenv("KV_SIM_SCENE", path.c_str(), 1);
  return KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), index);
}

class LatePackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KV_USB", "sim", 1);
    unsetenv("KV_SIM_TRACE");
    ASSERT_EQ(Start(0, std::string(R"({
      "receivers": [ { "serial": "61000001", "temperature_c": 31.5,
                       "tracking_generator": { "serial": "61000009" } } ],
      "network": { "type": "through", "loss_db": 10 }, )") + kStall + " }"),
              KVAPI_OK);
    ASSERT_EQ(Start(1, std::string(R"({
      "receivers": [ { "serial": "61000002", "temperature_c": 27.25 } ],
      "signals": [ { "freq_hz": 500e6, "level_dbm": -40 } ], )") + kStall + " }"),
              KVAPI_OK);
  }
};

TEST_F(LatePackets, GeneratorSweepReportsItAndTheNextExchangeIsInStep) {
  ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  ASSERT_EQ(library.deviceTable[0].tgPresent, 1);
  ASSERT_EQ(KVAPI_Configure(10, 0, 1, 1, 1, 1), KVAPI_OK);
  std::vector<double> levels(101, 999.0);
  const std::uint64_t began = platform::TickCountMs();
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 101, 0), KVAPI_ERR_NO_DATA);
  EXPECT_LT(platform::TickCountMs() - began, kFailedSweepBoundMs);
  EXPECT_EQ(levels, std::vector<double>(101, 999.0));

  // The temperature's two reply bytes, not two bytes of a late packet.
  EXPECT_EQ(KVAPI_GetTemperature(), kGeneratorReceiverC);
  // Through a flat network every point reads alike.
  ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 101, 0), KVAPI_OK);
  const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
  EXPECT_LT(*high - *low, 2.0);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_OK);
  EXPECT_EQ(KVAPI_GetTemperature(), kGeneratorReceiverC);
}

TEST_F(LatePackets, BasebandSweepReportsItAndTheNextExchangeIsInStep) {
  ASSERT_EQ(KVAPI_SelectDevice(1), KVAPI_OK);
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_OK);
  std::vector<double> dbm(101, 999.0);
  const std::uint64_t began = platform::TickCountMs();
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 600, 0), KVAPI_ERR_REJECTED);
  EXPECT_LT(platform::TickCountMs() - began, kFailedSweepBoundMs);
  EXPECT_EQ(dbm, std::vector<double>(101, 999.0));

  EXPECT_EQ(KVAPI_GetTemperature(), kBasebandReceiverC);
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 600, 0), KVAPI_OK);
  EXPECT_NEAR(dbm[0], kToneDbm, 0.5);
  EXPECT_LT(*std::max_element(dbm.begin() + 1, dbm.end()), kToneDbm - 30.0);
  EXPECT_EQ(KVAPI_GetTemperature(), kBasebandReceiverC);
}

}  // namespace
}  // namespace kv
