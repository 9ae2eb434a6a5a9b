// Which entries of the USB device list make up the receiver a pump serves: the
// pump takes them, and a host names the receiver it wants through the variable
// below.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/usb/receivers.h"
#include "platform/usb/usb.h"

namespace kv::usb {

// A receiver is two entries; a shorter list cannot hold one.
constexpr std::size_t kMinEntries = 2;

struct DeviceChoice {
  int dataIndex = -1;     // -1: none
  int commandIndex = -1;  // -1: none
  // Tracking generators in list order; the pump opens each in turn and keeps
  // the last that opens.
  std::vector<int> generators;
};

// Chooses from `list`: the first data interface not already open that has a
// command interface, also not open, of the same receiver (the same serial once
// the interface letter is taken off), and that command interface. Entries
// whose description is too short to carry a letter are passed over. A
// non-empty `wantedSerial` (the serial without interface letter) takes only
// that receiver.
DeviceChoice ChooseDevices(const std::vector<DeviceInfo>& list,
                           const std::string& wantedSerial = {});

}  // namespace kv::usb
