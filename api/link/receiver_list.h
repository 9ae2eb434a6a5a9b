// The receivers on the bus, listed by the library before any pump runs: the
// host layer reads them through KVLINK_ListReceivers, so that a process holds
// one copy of the USB layer and of the virtual receiver, the library's.
#pragma once

#include <string>

#include "platform/usb/receivers.h"

namespace kv {

enum class ListOutcome {
  Listed,
  NoBus,       // the bus KV_USB selects cannot be used; the reason says why
  ListFailed,  // the bus did not list its devices
};

// Lists the bus KV_USB selects and pairs its entries into receivers.
ListOutcome ListReceivers(usb::BusListing* listing, std::string* reason);

}  // namespace kv
