// The one place that chooses the USB backend.
#include <cstdlib>
#include <cstring>

#include "platform/usb/usb.h"

namespace kv::usb {

const char* StatusText(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::InvalidHandle: return "invalid handle";
    case Status::DeviceNotFound: return "device not found";
    case Status::DeviceNotOpened: return "device not opened";
    case Status::IoError: return "I/O error";
    case Status::InvalidParameter: return "invalid parameter";
  }
  return "unknown status";
}

std::unique_ptr<Bus> OpenBus(std::string* error) {
  const char* choice = std::getenv("KV_USB");
  if (choice == nullptr || *choice == '\0' || std::strcmp(choice, "ftdi") == 0) {
    // Real USB arrives with the libftdi1 backend; until then the bus is empty.
    return MakeNullBus();
  }
  if (std::strcmp(choice, "null") == 0) return MakeNullBus();
  *error = std::string("KV_USB=") + choice + ": unknown USB backend (use sim or ftdi)";
  return nullptr;
}

}  // namespace kv::usb
