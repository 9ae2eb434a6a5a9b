// Every export on a freshly loaded library, before any record was selected or
// started: a clear failure or a neutral value, never a crash, nothing sent.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"

namespace kv {
namespace {

TEST(NoCurrentRecord, EveryExportFailsCleanly) {
  ASSERT_EQ(currentDevice, nullptr);
  std::vector<int> i(4096), q(4096);
  std::vector<unsigned char> table(4096, 0);
  double frequency = 100e6;

  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_CyclePowerOnExit(), 0);
  EXPECT_EQ(KVAPI_GetTemperature(), 0.0f);
  EXPECT_EQ(KVAPI_LoadTemperatureCorrections("/no/such/file"), 0);
  KVAPI_WriteCalTable(table.data());
  EXPECT_EQ(KVAPI_StartStreamingData(-1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_StopStreamingData(-1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_SetupLO(&frequency, 0, -1), KVAPI_ERR_LINK);
  EXPECT_EQ(frequency, 100e6);
  KVAPI_SetOscRatio(2.0);
  EXPECT_EQ(KVAPI_GetPhaseStep(), 0.0);
  EXPECT_EQ(KVAPI_SetAttenuator(10), KVAPI_ERR_LINK);
  KVAPI_SetPreamp(1);
  EXPECT_EQ(KVAPI_IsPreampAvailable(), 0);
  EXPECT_EQ(KVAPI_SelectExt10MHz(), KVAPI_ERR_LINK);
  KVAPI_SyncTriggerMode(2);
  EXPECT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(100e6, i.data(), q.data(), 4096)));
  EXPECT_EQ(KVAPI_GetLastChannelPower(), 0.0);
  EXPECT_EQ(KVAPI_GetLastChannelFreq(), 0.0);
  EXPECT_EQ(KVAPI_GetRBW(1024, 1), 1600.0) << "reads no record";
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_ERR_NO_TG);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_ERR_LINK);
  std::vector<double> levels(101, 7.0);
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 101, 0), KVAPI_ERR_NO_TG);
  EXPECT_EQ(KVAPI_BBSPSweep(levels.data(), 500, 600, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(levels, std::vector<double>(101, 7.0));

  // Nothing above selected or started a record.
  EXPECT_EQ(currentDevice, nullptr);
  EXPECT_EQ(devicesOpened, 0);
  for (const DeviceContext& d : DeviceTable) {
    EXPECT_EQ(d.linkOpen, 0);
    EXPECT_DOUBLE_EQ(d.oscillatorRatio, 1.0);
  }
}

}  // namespace
}  // namespace kv
