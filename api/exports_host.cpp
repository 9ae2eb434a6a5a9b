// Exports for the host layer (api/host_link.h), outside the public interface.
#include "api/host_link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "api/guarded.h"
#include "api/link/calibration.h"
#include "api/link/device_table.h"
#include "api/link/receiver_list.h"
#include "api/link/transport.h"
#include "api/library_state.h"

namespace {
// Counted in words of four bytes: a request may name at most as many words as the whole
// calibration table holds.
constexpr int kMaxTableWords = static_cast<int>(kv::kCalTableBytes / 4);
constexpr std::size_t kMaxSerialLength = 63;

// snprintf cuts a text that is too long and still ends it with a null, so `to` is a valid string
// whenever size is above 0. A null target is skipped, which makes the reason buffer optional.
void Copy(const std::string& text, char* to, std::size_t size) {
  if (to != nullptr && size > 0) std::snprintf(to, size, "%s", text.c_str());
}
}  // namespace

extern "C" {

int KVLINK_ReadTableWords(int index, const unsigned short* addresses, int count,
                          unsigned char* words) {
  return kv::GuardedStatus([&]() -> int {
    if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
    if (addresses == nullptr || words == nullptr || count < 1 || count > kMaxTableWords) {
      return KVAPI_ERR_ARGUMENT;
    }
    return kv::ReadTableWords(kv::library.deviceTable[index], addresses, count, words);
  });
}

int KVLINK_ReadTable(int index) {
  return kv::GuardedStatus([&]() -> int {
    if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
    kv::DeviceContext& record = kv::library.deviceTable[index];
    if (!kv::LinkUsable(record)) return KVAPI_ERR_LINK;
    return kv::ReadCalibration(record);
  });
}

int KVLINK_WantSerial(int index, const char* serial) {
  return kv::GuardedStatus([&]() -> int {
    if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
    kv::DeviceContext& record = kv::library.deviceTable[index];
    // The wanted serial can be set only while the record is neither linked nor initialized;
    // afterwards it is refused and the stored one stays.
    if (record.linkOpen || record.initialized) return KVAPI_ALREADY_OPEN;
    // Looks at no more than 64 characters, so an overlong or unterminated text is not read to its
    // end: 63 characters give 63 and pass, 64 or more give 64 and are refused. Null counts as
    // length 0.
    const std::size_t length = serial != nullptr ? strnlen(serial, kMaxSerialLength + 1) : 0;
    if (length > kMaxSerialLength) return KVAPI_ERR_ARGUMENT;
    for (std::size_t i = 0; i < length; ++i) {
      // Refuses spaces and control characters. The cast is needed because isgraph is undefined for
      // negative char values other than EOF.
      if (std::isgraph(static_cast<unsigned char>(serial[i])) == 0) return KVAPI_ERR_ARGUMENT;
    }
    record.wantedSerial.assign(serial != nullptr ? serial : "", length);
    return KVAPI_OK;
  });
}

int KVLINK_ListReceivers(KvLinkReceiver* receivers, int max, int* generators, char* reason,
                         size_t reason_size) {
  return kv::GuardedStatus([&]() -> int {
    // A null array is accepted with max = 0, which lets a caller ask for the number of receivers
    // alone.
    if (max < 0 || (max > 0 && receivers == nullptr)) return KVAPI_ERR_ARGUMENT;
    kv::usb::BusListing listing;
    std::string why;
    switch (kv::ListReceivers(&listing, &why)) {
      // The one failure that fills `reason`; after ListFailed or an argument error the buffer
      // keeps its old content.
      case kv::ListOutcome::NoBus: Copy(why, reason, reason_size); return KVLINK_ERR_NO_BUS;
      case kv::ListOutcome::ListFailed: return KVLINK_ERR_LIST_FAILED;
      case kv::ListOutcome::Listed: break;
    }
    const int count = static_cast<int>(listing.receivers.size());
    // Fills at most max entries, yet the full count is returned: with 5 receivers and max = 2, two
    // entries are written and the result is 5. Entries past the filled ones are not touched.
    for (int i = 0; i < std::min(count, max); ++i) {
      const kv::usb::ReceiverEntry& entry = listing.receivers[i];
      KvLinkReceiver& out = receivers[i];
      out = KvLinkReceiver{};
      Copy(entry.serial, out.serial, sizeof out.serial);
      Copy(entry.description, out.description, sizeof out.description);
      out.in_use = entry.inUse ? 1 : 0;
    }
    if (generators != nullptr) *generators = listing.generators;
    Copy("", reason, reason_size);
    return count;
  });
}

}  // extern "C"
