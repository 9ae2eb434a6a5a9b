// The device records umockdev puts on its emulated bus: sysfs attributes,
// udev properties and the descriptors the kernel would have read at plug-in,
// made from what the chip is and what it says about itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb_emu/ft_chip.h"

namespace kv::usbemu {

constexpr int kBusNumber = 1;

// Where a device sits: its port on the root hub and the address it was given.
struct DevicePlace {
  int port = 1;
  int address = 2;
};

// The root hub every emulated device hangs from.
std::string RootHubRecord();

// The sysfs path of the device at `place` (without the /sys prefix) and its node.
std::string DeviceSysPath(const DevicePlace& place);
std::string DeviceNode(const DevicePlace& place);

// The device descriptor followed by the configuration with its interfaces and
// endpoints, as the kernel shows them in the "descriptors" attribute.
std::vector<std::uint8_t> Descriptors(const ChipModel& model);

// One device's record in umockdev's text format.
std::string DeviceRecord(const DevicePlace& place, const ChipModel& model,
                         const ChipStrings& strings);

}  // namespace kv::usbemu
