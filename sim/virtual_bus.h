// The virtual bus: the entries the scene's receivers put on it, in order, and
// which of them another holder has open. Each receiver adds its data interface
// ("Kelvane Scan A", serial <8 digits>A) and its command interface ("Kelvane
// Scan B", <8 digits>B); a tracking generator adds a third entry ("Kelvane GenT 1",
// its own 8-digit serial). Several processes share the bus through lock files in
// the runtime folder; each process holds its own model of the receivers, so a
// receiver's interfaces belong together in the process that opens them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/receiver.h"
#include "sim/scene.h"
#include "sim/trace.h"

namespace kv::sim {

constexpr char kDataDescription[] = "Kelvane Scan A";
constexpr char kCommandDescription[] = "Kelvane Scan B";
constexpr char kGeneratorDescription[] = "Kelvane GenT 1";

struct BusEntry {
  std::shared_ptr<Receiver> receiver;
  Port port = Port::Data;
  std::string serial;
  std::string description;
  bool held = false;  // some holder, in this process or another, has it open
};

class VirtualBus {
 public:
  // The bus of the scene KV_SIM_SCENE names (or the built-in one), with its
  // locks and EEPROM images in the runtime folder and the trace KV_SIM_TRACE
  // names. Null and a one-line reason when the scene or the folder is unusable.
  static std::unique_ptr<VirtualBus> FromEnvironment(std::string* error);

  VirtualBus(Scene scene, std::string runtimeDir, std::shared_ptr<Trace> trace);

  // The entries present now: receivers that have left the bus (in this process
  // or another) are missing.
  std::vector<BusEntry> List();

  // The lock file of an entry.
  std::string LockPath(const BusEntry& entry) const;
  const std::string& runtimeDir() const { return runtimeDir_; }
  const Scene& scene() const { return *scene_; }

 private:
  std::shared_ptr<const Scene> scene_;
  std::string runtimeDir_;
  std::vector<std::shared_ptr<Receiver>> receivers_;
};

}  // namespace kv::sim
