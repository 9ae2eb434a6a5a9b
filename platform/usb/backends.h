// Factories of the USB backends; only select.cpp calls them.
#pragma once

#include <memory>
#include <string>

#include "platform/usb/usb.h"

namespace kv::usb {

// The virtual receiver's bus (sim_backend.cpp), from the scene that
// KV_SIM_SCENE names or the built-in one. Null and a reason when the scene is bad.
std::unique_ptr<Bus> MakeSimBus(std::string* error);

// Real USB through libftdi1 (ftdi_backend.cpp). Null and a reason when libusb
// cannot start.
std::unique_ptr<Bus> MakeFtdiBus(std::string* error);

}  // namespace kv::usb
