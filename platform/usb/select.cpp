// The one place that chooses the USB backend.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/usb/backends.h"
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

// Every backend is opened here, from C exports and the pump's start alike, so
// nothing a backend throws may pass: it becomes a bus that cannot be had.
std::unique_ptr<Bus> OpenBus(std::string* error) try {
  const char* choice = std::getenv("KV_USB");
  if (choice == nullptr || *choice == '\0') choice = "ftdi";
  if (std::strcmp(choice, "sim") == 0) {
#if defined(KV_HAVE_SIM)
    return MakeSimBus(error);
#else
    *error = "KV_USB=sim: this build has no virtual receiver";
    return nullptr;
#endif
  }
  if (std::strcmp(choice, "ftdi") == 0) {
#if defined(KV_HAVE_FTDI)
    return MakeFtdiBus(error);
#else
    // A build without libftdi1 sees an empty bus.
    return MakeNullBus();
#endif
  }
  if (std::strcmp(choice, "null") == 0) return MakeNullBus();
  *error = std::string("KV_USB=") + choice + ": unknown USB backend (use sim or ftdi)";
  return nullptr;
} catch (const std::exception& e) {
  *error = std::string("USB: cannot open the bus: ") + e.what();
  return nullptr;
} catch (...) {
  *error = "USB: cannot open the bus";
  return nullptr;
}

}  // namespace kv::usb
