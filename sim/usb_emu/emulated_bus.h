// A scene's receivers on umockdev's emulated USB bus, so that the real USB
// path (libftdi1, libusb, usbdevfs) runs against the virtual receiver. Each
// receiver is a dual-channel chip ("Kelvane Scan", its serial; list entries
// "Kelvane Scan A" and "B"), a tracking generator a single-channel chip of its
// own ("Kelvane GenT 1", the generator's serial).
//
// umockdev redirects the bus only in processes that run with its preload
// library: programs started from this process inherit the testbed (through
// UMOCKDEV_DIR) and need LD_PRELOAD from PreloadEnvironment(). The ioctls of
// every such program are answered here, in umockdev's worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "sim/trace.h"
#include "sim/usb_emu/ft_chip.h"

namespace kv::usbemu {

// umockdev's preload library, as LD_PRELOAD names it.
constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";

// True when this process runs with the preload library.
bool PreloadActive();

// LD_PRELOAD and ASAN_OPTIONS for a program that should see the emulated bus:
// the preload library first, and AddressSanitizer told not to insist on being
// first itself.
std::string PreloadValue(const char* current);
std::string AsanOptionsValue(const char* current);

struct EmulationOptions {
  // The kernel's serial driver holds every interface at plug-in, as on a
  // machine with its default drivers; programs must detach it.
  bool serialDriverBound = true;
  // The serial driver will not let go.
  bool refuseDetach = false;
  // A receiver that left the bus (the scene's unplug fault) comes back this
  // long after, under a new address. None: it stays away.
  std::optional<double> replugAfterMs;
  // Told of every receiver that leaves the bus, and when it left (monotonic
  // microseconds, as g_get_monotonic_time() counts them).
  std::function<void(const std::string& serial, std::int64_t leftAtUs)> onUnplug;
};

class EmulatedBus {
 public:
  // Puts the scene's receivers on a new emulated bus, with their EEPROM images
  // and locks in `runtimeDir`. Null and a one-line reason when umockdev cannot
  // set it up.
  static std::unique_ptr<EmulatedBus> Start(const sim::Scene& scene, const std::string& runtimeDir,
                                            std::shared_ptr<sim::Trace> trace,
                                            const EmulationOptions& options, std::string* error);
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Adds the receivers of another scene that are not on the bus yet (by
  // serial), each with that scene's signals and faults. False and a reason
  // when umockdev refuses a device.
  bool AddScene(const sim::Scene& scene, std::optional<double> replugAfterMs, std::string* error);

  // Looks now for receivers that have left the bus (the bus also does so by
  // itself every few milliseconds).
  void Poll();
  // The testbed's root folder: the emulated /dev and /sys live beneath it.
  std::string root() const;

 private:
  struct Impl;
  explicit EmulatedBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::usbemu
