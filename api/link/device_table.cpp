#include "api/link/device_table.h"
#include "api/library_state.h"

#include <cstring>

namespace kv {

DeviceContext::DeviceContext() {
  // Scratch areas start cleared, so nothing ever reads stale bytes of another run.
  std::memset(calTable, 0, sizeof calTable);
  std::memset(serialText, 0, sizeof serialText);
  std::memset(ioBuffer, 0, sizeof ioBuffer);
  std::memset(ifResponse0, 0, sizeof ifResponse0);
  std::memset(ifResponse1, 0, sizeof ifResponse1);
}

// Ending a receiver's use is the host's business: the pump keeps running and is
// ended by the stale-pump cleanup of the next start.
DeviceContext::~DeviceContext() = default;

bool IsDeviceIndex(int index) { return index >= 0 && index < kMaxDevices; }

DeviceContext* ResolveDevice(int index) {
  if (index < 0) return library.currentDevice;
  return IsDeviceIndex(index) ? &library.deviceTable[index] : nullptr;
}

int DeviceIndexOf(const DeviceContext* record) {
  return static_cast<int>(record - library.deviceTable);
}

}  // namespace kv
