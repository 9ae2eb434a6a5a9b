// A bus with nothing on it.
#include "platform/usb/usb.h"

namespace kv::usb {
namespace {

class NullBus final : public Bus {
 public:
  Status ListDevices(std::vector<DeviceInfo>* list) override {
    list->clear();
    return Status::Ok;
  }
  Status Open(std::uint32_t, std::unique_ptr<Device>* device) override {
    device->reset();
    return Status::DeviceNotFound;
  }
};

}  // namespace

std::unique_ptr<Bus> MakeNullBus() { return std::make_unique<NullBus>(); }

}  // namespace kv::usb
