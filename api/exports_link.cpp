// Exports of the device link.
#include "api/link/device_table.h"
#include "kv_api.h"

extern "C" {

int KVAPI_SelectDevice(int index) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  kv::currentDevice = &kv::DeviceTable[index];
  return KVAPI_OK;
}

}  // extern "C"
