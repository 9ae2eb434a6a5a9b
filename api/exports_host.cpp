// Exports for the host layer (api/host_link.h), outside the public interface.
#include "api/host_link.h"

#include "api/link/calibration.h"
#include "api/link/device_table.h"
#include "api/link/transport.h"

#include <cctype>
#include <cstring>

namespace {
// Each table word is 4 bytes, so a table of 4096 bytes gives the limit of 1024 words.
constexpr int kMaxTableWords = static_cast<int>(kv::kCalTableBytes / 4);
constexpr std::size_t kMaxSerialLength = 63;
}  // namespace

extern "C" {

int KVLINK_ReadTableWords(int index, const unsigned short* addresses, int count,
                          unsigned char* words) {
  // Must come before DeviceTable is indexed below.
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

int KVLINK_WantSerial(int index, const char* serial) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  kv::DeviceContext& record = kv::DeviceTable[index];
  // The serial is handed over when the helper process starts, so a name set after that would come
  // too late; either flag is enough to refuse.
  if (record.linkOpen || record.initialized) return KVAPI_ALREADY_OPEN;
  // The scan stops one past the limit: 63 characters give 63 and pass, while 64 or more give 64
  // and are refused without reading further. Null counts as length 0.
  const std::size_t length = serial != nullptr ? strnlen(serial, kMaxSerialLength + 1) : 0;
  if (length > kMaxSerialLength) return KVAPI_ERR_ARGUMENT;
  for (std::size_t i = 0; i < length; ++i) {
    // The cast matters because isgraph is undefined for negative char values. It also rejects the
    // space, which isprint would let through.
    if (std::isgraph(static_cast<unsigned char>(serial[i])) == 0) return KVAPI_ERR_ARGUMENT;
  }
  // assign must not be given a null pointer, hence the empty string; a length of 0 clears an
  // earlier wish.
  record.wantedSerial.assign(serial != nullptr ? serial : "", length);
  return KVAPI_OK;
}

}  // extern "C"
