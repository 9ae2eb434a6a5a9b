/*
 * Builds one receiver per scene entry and lists the ports a host would find. Each List() call
 * works out presence and held state afresh, partly from lock files in the runtime folder, so its
 * result is a snapshot.
 */
#include "sim/virtual_bus.h"

#include <exception>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"

namespace kv::sim {

std::unique_ptr<VirtualBus> VirtualBus::FromEnvironment(std::string* error) try {
  Scene scene;
  if (!LoadSceneFromEnvironment(&scene, error)) return nullptr;
  std::string dir;
  if (!platform::EnsureRuntimeDir(&dir, error)) return nullptr;
  return std::make_unique<VirtualBus>(std::move(scene), dir, Trace::FromEnvironment());
} catch (const std::exception& e) {
  // The bus is opened from the library's exports and the pump's start: a
  // failure here is a bus that cannot be had, never an exception.
  *error = std::string("virtual receiver: cannot start: ") + e.what();
  return nullptr;
}

VirtualBus::VirtualBus(Scene scene, std::string runtimeDir, std::shared_ptr<Trace> trace)
    : scene_(std::make_shared<const Scene>(std::move(scene))), runtimeDir_(std::move(runtimeDir)) {
  for (std::size_t i = 0; i < scene_->receivers.size(); ++i) {
    receivers_.push_back(std::make_shared<Receiver>(scene_, i, trace, runtimeDir_));
  }
}

std::string VirtualBus::LockPath(const BusEntry& entry) const {
  // The entry's serial carries the channel letter, so receiver 10001234 has separate locks for
  // 10001234A and 10001234B.
  return runtimeDir_ + "/sim-open-" + entry.serial + ".lock";
}

std::vector<BusEntry> VirtualBus::List() {
  std::vector<BusEntry> list;
  for (const auto& rx : receivers_) {
    const std::string& serial = rx->spec().serial;
    // A held unplug marker hides both channels even while this Receiver object still counts itself
    // on the bus.
    const bool present = rx->OnBus() && !platform::FileLockHeld(UnplugMarkerPath(runtimeDir_, serial));
    if (present) {
      list.push_back({rx, Port::Data, serial + "A", kDataDescription, false});
      list.push_back({rx, Port::Command, serial + "B", kCommandDescription, false});
    }
    // Outside the presence test: the generator stays listed when its receiver has left.
    if (rx->hasGenerator()) {
      list.push_back({rx, Port::Generator, *rx->spec().generatorSerial, kGeneratorDescription, false});
    }
  }
  for (BusEntry& e : list) e.held = platform::FileLockHeld(LockPath(e));
  return list;
}

}  // namespace kv::sim
