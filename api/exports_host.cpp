// Exports for the host layer (api/host_link.h), outside the public interface.
#include "api/host_link.h"

#include "api/link/calibration.h"
#include "api/link/device_table.h"
#include "api/link/transport.h"

namespace {
constexpr int kMaxTableWords = static_cast<int>(kv::kCalTableBytes / 4);
}  // namespace

extern "C" {

int KVLINK_ReadTableWords(int index, const unsigned short* addresses, int count,
                          unsigned char* words) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  if (addresses == nullptr || words == nullptr || count < 1 || count > kMaxTableWords) {
    return KVAPI_ERR_ARGUMENT;
  }
  return kv::ReadTableWords(kv::DeviceTable[index], addresses, count, words);
}

int KVLINK_ReadTable(int index) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  kv::DeviceContext& record = kv::DeviceTable[index];
  if (!kv::LinkUsable(record)) return KVAPI_ERR_LINK;
  return kv::ReadCalibration(record);
}

}  // extern "C"
