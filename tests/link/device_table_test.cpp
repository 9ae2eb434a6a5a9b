/*
 * Checks the table of device records and the rule that turns an index into a record. The tests
 * share the one global library object and run in order: the defaults and the index rule are
 * checked while currentDevice is still null, then the KVAPI_SelectDevice tests change it and
 * nothing sets it back.
 */
#include "api/link/device_table.h"

#include <gtest/gtest.h>

#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

// Runs first in this program (tests run in declaration order), before any test
// selects a record.
TEST(DeviceTable, FreshTableHasTheDocumentedDefaults) {
  EXPECT_EQ(library.devicesOpened, 0);
  EXPECT_EQ(library.currentDevice, nullptr);
  for (const DeviceContext& d : library.deviceTable) {
    SCOPED_TRACE(DeviceIndexOf(&d));
    EXPECT_EQ(d.linkOpen, 0);
    EXPECT_EQ(d.initialized, 0);
    EXPECT_EQ(d.tgPresent, 0);
    EXPECT_EQ(d.loopRunning, 0);
    EXPECT_EQ(d.decimation, 1);
    EXPECT_EQ(d.attenuationDb, 10);
    EXPECT_EQ(d.clockMode, -1);
    EXPECT_EQ(d.ifPath, 2);
    EXPECT_EQ(d.sensitivityMode, -1);
    EXPECT_EQ(d.preamp, 0);
    EXPECT_EQ(d.mixerBand, 0);
    EXPECT_DOUBLE_EQ(d.correctionTemperature, 30.0);
    EXPECT_DOUBLE_EQ(d.oscillatorRatio, 1.0);
    EXPECT_EQ(d.temperatureCorrections, nullptr);
    EXPECT_EQ(d.pipeHandle, nullptr);
  }
}

TEST(DeviceTable, IndexRuleBeforeAnySelection) {
  // A negative index means the current record, and none is selected yet; the same call returns
  // record 3 once the next test has selected it.
  EXPECT_EQ(ResolveDevice(-1), nullptr);
  EXPECT_EQ(ResolveDevice(0), &library.deviceTable[0]);
  EXPECT_EQ(ResolveDevice(7), &library.deviceTable[7]);
  EXPECT_EQ(ResolveDevice(8), nullptr);
  EXPECT_EQ(ResolveDevice(1000), nullptr);
}

TEST(DeviceTable, SelectDeviceSetsTheCurrentRecordAndIndexedCallsLeaveIt) {
  ASSERT_EQ(KVAPI_SelectDevice(3), KVAPI_OK);
  EXPECT_EQ(library.currentDevice, &library.deviceTable[3]);
  // An indexed call picks its record for that call only.
  EXPECT_EQ(ResolveDevice(5), &library.deviceTable[5]);
  EXPECT_EQ(library.currentDevice, &library.deviceTable[3]);
  EXPECT_EQ(ResolveDevice(-1), &library.deviceTable[3]);
  // Negative indexes other than -1 mean the current record too.
  EXPECT_EQ(ResolveDevice(-7), &library.deviceTable[3]);
}

TEST(DeviceTable, SelectDeviceOutsideTheTableChangesNothing) {
  ASSERT_EQ(KVAPI_SelectDevice(2), KVAPI_OK);
  // The last two are the limits of int; the lowest is written as a subtraction because 2147483648
  // does not fit an int.
  for (int bad : {-1, 8, 9, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(KVAPI_SelectDevice(bad), KVAPI_ERR_DEVICE_INDEX) << bad;
    EXPECT_EQ(library.currentDevice, &library.deviceTable[2]);
  }
  EXPECT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
  EXPECT_EQ(KVAPI_SelectDevice(7), KVAPI_OK);
  EXPECT_EQ(library.currentDevice, &library.deviceTable[7]);
}

}  // namespace
}  // namespace kv
