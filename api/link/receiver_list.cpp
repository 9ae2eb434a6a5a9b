/*
 * Opens the bus, lists its devices and pairs them into receivers. `listing` is written only when
 * the outcome is Listed; a failed listing leaves it untouched.
 */
#include "api/link/receiver_list.h"

#include <memory>
#include <vector>

#include "platform/usb/usb.h"

namespace kv {

ListOutcome ListReceivers(usb::BusListing* listing, std::string* reason) {
  std::unique_ptr<usb::Bus> bus = usb::OpenBus(reason);
  if (!bus) return ListOutcome::NoBus;
  std::vector<usb::DeviceInfo> entries;
  if (bus->ListDevices(&entries) != usb::Status::Ok) return ListOutcome::ListFailed;
  *listing = usb::PairReceivers(entries);
  return ListOutcome::Listed;
}

}  // namespace kv
