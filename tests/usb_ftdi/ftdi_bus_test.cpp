// The libftdi1 backend on this machine's real bus. Build machines and CI have no
// device of the vendor (containers often no USB at all), so this checks only
// that starting the backend and listing give a clear answer and never crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/usb/backends.h"
#include "platform/usb/usb.h"

namespace kv::usb {
namespace {

TEST(FtdiBus, StartsAndListsOrSaysWhyNot) {
  std::string error;
  std::unique_ptr<Bus> bus = MakeFtdiBus(&error);
  if (bus == nullptr) {
    EXPECT_NE(error.find("libusb"), std::string::npos) << "unclear reason: " << error;
    GTEST_SKIP() << "no USB on this machine: " << error;
  }
  std::vector<DeviceInfo> list = {DeviceInfo{}};  // must be replaced, not appended to
  ASSERT_EQ(bus->ListDevices(&list), Status::Ok);
  for (const DeviceInfo& entry : list) {
    EXPECT_EQ(entry.flags & ~kFlagOpened, 0u) << entry.description;
  }
  std::unique_ptr<Device> device;
  const auto pastTheEnd = static_cast<std::uint32_t>(list.size());
  EXPECT_EQ(bus->Open(pastTheEnd, &device), Status::DeviceNotFound);
  EXPECT_EQ(device, nullptr);
  // Listing again gives the same list: the order is stable.
  std::vector<DeviceInfo> again;
  ASSERT_EQ(bus->ListDevices(&again), Status::Ok);
  ASSERT_EQ(again.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(again[i].serial, list[i].serial);
    EXPECT_EQ(again[i].description, list[i].description);
  }
}

TEST(FtdiBus, OpeningBeforeAnyListFindsNothing) {
  std::string error;
  std::unique_ptr<Bus> bus = MakeFtdiBus(&error);
  if (bus == nullptr) GTEST_SKIP() << error;
  std::unique_ptr<Device> device;
  EXPECT_EQ(bus->Open(0, &device), Status::DeviceNotFound);
  EXPECT_EQ(device, nullptr);
}

// What the pump gets when it asks for real USB: a bus, or a reason it can print.
TEST(FtdiBus, TheSelectorGivesABusOrAReason) {
  setenv("KV_USB", "ftdi", 1);
  std::string error;
  std::unique_ptr<Bus> bus = OpenBus(&error);
  unsetenv("KV_USB");
  EXPECT_TRUE(bus != nullptr || !error.empty());
}

}  // namespace
}  // namespace kv::usb
