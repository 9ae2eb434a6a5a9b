// Every export on a freshly loaded library, before any record was selected or
// started: a clear failure or a neutral value, never a crash, nothing sent.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/link/device_table.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

TEST(NoCurrentRecord, EveryExportFailsCleanly) {
  // The results below hold only while no record is selected, so all the calls share this one test
  // and it ends here if the start is wrong.
  ASSERT_EQ(library.currentDevice, nullptr);
  std::vector<int> i(4096), q(4096);
  std::vector<unsigned char> table(4096, 0);
  double frequency = 100e6;

  // Arguments are checked before the link: these null pointers give the argument error although
  // there is no record to talk to either.
  EXPECT_EQ(KVAPI_CopyCalTable(nullptr, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_InitializeEx(nullptr, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetStreamingPacket(nullptr, nullptr, -1), KVAPI_ERR_ARGUMENT);
  KVAPI_WriteCalTable(nullptr);
  EXPECT_EQ(library.currentDevice, nullptr) << "a refused call selects nothing";
  EXPECT_EQ(KVAPI_CyclePort(), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_CyclePowerOnExit(), 0);
  EXPECT_EQ(KVAPI_GetTemperature(), 0.0f);
  EXPECT_EQ(KVAPI_LoadTemperatureCorrections("/no/such/file"), 0);
  KVAPI_WriteCalTable(table.data());
  EXPECT_EQ(KVAPI_StartStreamingData(-1), KVAPI_ERR_LINK);
  // The same call as above with real arrays gets past the argument check and fails on the missing
  // link instead.
  EXPECT_EQ(KVAPI_GetStreamingPacket(i.data(), q.data(), -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_StopStreamingData(-1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_SetupLO(&frequency, 0, -1), KVAPI_ERR_LINK);
  EXPECT_EQ(frequency, 100e6);
  // A void setter has no result to check; the loop at the end finds 1.0 in the records, so this
  // 2.0 was stored in none of them.
  KVAPI_SetOscRatio(2.0);
  EXPECT_EQ(KVAPI_GetPhaseStep(), 0.0);
  EXPECT_EQ(KVAPI_SetAttenuator(10), KVAPI_ERR_LINK);
  KVAPI_SetPreamp(1);
  EXPECT_EQ(KVAPI_IsPreampAvailable(), 0);
  EXPECT_EQ(KVAPI_SelectExt10MHz(), KVAPI_ERR_LINK);
  KVAPI_SyncTriggerMode(2);
  EXPECT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  // Zero would be a valid level in dBm, so a missing result is NaN. NaN compares unequal to
  // itself, hence isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(100e6, i.data(), q.data(), 4096)));
  EXPECT_EQ(KVAPI_GetLastChannelPower(), 0.0);
  EXPECT_EQ(KVAPI_GetLastChannelFreq(), 0.0);
  EXPECT_EQ(KVAPI_GetRBW(1024, 1), 1600.0) << "reads no record";
  // The -1 in both outputs is a marker: a sweep that fails must leave the point count and the
  // levels as they were.
  std::vector<double> levels(64, -1.0);
  int points = -1;
  EXPECT_EQ(KVAPI_GetSlowSweepCount(100e6, 101e6, 1024), 0);
  EXPECT_EQ(KVAPI_GetSlowSweep(levels.data(), 100e6, 100.01e6, &points, 1024, 1, 0),
            KVAPI_ERR_LINK);
  EXPECT_EQ(points, -1);
  EXPECT_EQ(levels[0], -1.0);
  KVAPI_ActivateAudioFFT();
  KVAPI_DeactivateAudioFFT();
  EXPECT_EQ(KVAPI_GetAudioFFTSample(10), 0.0);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(-1), 0.0);
  EXPECT_EQ(KVAPI_GetFMFFTPK(), 0.0);
  EXPECT_EQ(KVAPI_GetAMFFTPK(), 0.0);
  EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &frequency, 4096), KVAPI_ERR_LINK);
  EXPECT_EQ(frequency, 100e6);
  std::vector<double> re(512, 0.5), im(512, 0.5);
  EXPECT_EQ(KVAPI_BuildIQFIR(re.data(), im.data()), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ProcIQ(100e6, re.data(), im.data(), i.data(), q.data(), i.data(), q.data(),
                         re.data(), im.data()),
            KVAPI_ERR_LINK);
  EXPECT_EQ(re[0], 0.5) << "nothing written";
  std::vector<double> spectrum(4096);
  // The plain transform works on the caller's arrays alone and succeeds, while KVAPI_ProcessData
  // below, also given captured arrays, fails without a record.
  EXPECT_EQ(KVAPI_GetIntFFT(4096, i.data(), q.data(), spectrum.data()), KVAPI_OK)
      << "reads no record";
  MeasurementReceiverData measure{};
  measure.centerFreq = 100e6;
  EXPECT_EQ(KVAPI_RunMeasurementReceiver(&measure), KVAPI_ERR_LINK);
  EXPECT_EQ(measure.centerFreq, 100e6);
  // The struct was zeroed and only centerFreq filled in, so a zero here shows that the failed run
  // stored no result.
  EXPECT_EQ(measure.carrierFreq, 0.0);

  // Fast sweep, post-processing and capture loops.
  std::vector<double> dbm(12800), freq(128);
  int count = -1;
  // This count is also the size given to dbm above, so the two must change together.
  EXPECT_EQ(KVAPI_GetFastSweepCount(100e6, 120e6, 256), 12800) << "reads no record";
  EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), 100e6, 120e6, &count, 256, 0), KVAPI_ERR_LINK);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(KVAPI_ProcessData(dbm.data(), freq.data(), i.data(), q.data(), 100e6, 4096, 256),
            KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ProcessLoopPatch(dbm.data(), freq.data(), i.data(), q.data(), i.data(),
                                   q.data(), 100e6, 256, 1),
            KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, &count, 256, 0, 1, -1), KVAPI_ERR_LINK);
  // KVAPI_GetFastSweep left count at its marker -1; this setup writes 0 to it even though it
  // fails, so a caller finds no points to fetch.
  EXPECT_EQ(count, 0);
  // The four output arrays of the loop call below are sized by this result, here all the same
  // vector because nothing is to be written.
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 110e6, 256), 26624) << "reads no record";
  std::vector<int> big(26624);
  EXPECT_EQ(KVAPI_GetFSLoopIQ(big.data(), big.data(), big.data(), big.data(), 100e6, 110e6, 256,
                              0, -1),
            KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ProcessFSLoopData(dbm.data(), big.data(), big.data(), big.data(), big.data(),
                                    100e6, 110e6, &count, 256, 256, 0),
            KVAPI_ERR_LINK);
  const double freqs[] = {100e6};
  const int steps[] = {10};
  EXPECT_EQ(KVAPI_SetupMultiFreqSweepLoop(1, freqs, -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_GetMultiFreqIQ(1, 1, i.data(), q.data(), -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(1, freqs, steps, -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_GetMultiBandIQ(1, 1, i.data(), q.data(), -1), KVAPI_ERR_LINK);
  // The table ends at record 7, so index 9 is refused as an index, whereas -1 in the call before
  // means the current record and fails on the link.
  EXPECT_EQ(KVAPI_GetMultiBandIQ(1, 1, i.data(), q.data(), 9), KVAPI_ERR_DEVICE_INDEX);
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_ERR_NO_TG);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_ERR_LINK);
  std::vector<double> tgLevels(101, 7.0);
  // The 7.0 fill is a marker checked after both sweeps: neither may touch the levels when it
  // fails.
  EXPECT_EQ(KVAPI_ProcTGSweep(tgLevels.data(), 1e6, 1e4, 101, 0), KVAPI_ERR_NO_TG);
  EXPECT_EQ(KVAPI_BBSPSweep(tgLevels.data(), 500, 600, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(tgLevels, std::vector<double>(101, 7.0));

  // Nothing above selected or started a record.
  EXPECT_EQ(library.currentDevice, nullptr);
  // Covers the void calls above as well, whose effects can be seen only in the library's state.
  EXPECT_EQ(library.devicesOpened, 0);
  for (const DeviceContext& d : library.deviceTable) {
    EXPECT_EQ(d.linkOpen, 0);
    EXPECT_DOUBLE_EQ(d.oscillatorRatio, 1.0);
  }
}

}  // namespace
}  // namespace kv
