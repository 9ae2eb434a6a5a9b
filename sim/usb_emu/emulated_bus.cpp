/*
 * Puts virtual receivers and their tracking generators on a umockdev testbed and keeps that bus in
 * step with them. Each receiver has a slot that ties the simulated device to the emulated chips,
 * and chip requests pass through PortsFirmware to the receiver's ports. A watcher thread takes
 * away receivers that have left and brings them back after the configured delay. The slots are
 * shared between that thread and callers, so once it runs they are touched only under the Impl
 * mutex.
 */
#include "sim/usb_emu/emulated_bus.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "sim/receiver.h"
#include "sim/usb_emu/usb_records.h"

namespace kv::usbemu {
namespace {

// What the receiver's chip says of itself. Its list entries are the product
// string with the channel letter: "Kelvane Scan A" (data), "Kelvane Scan B"
// (command); the generator's single entry keeps its product string.
constexpr char kManufacturer[] = "Kelvane";
constexpr char kReceiverProduct[] = "Kelvane Scan";
constexpr char kGeneratorProduct[] = "Kelvane GenT 1";

// How often the bus looks for receivers that left it (the scene's unplug
// fault) and for ones due to come back.
constexpr auto kWatchPeriod = std::chrono::milliseconds(10);

// The interfaces of a chip mapped onto the virtual receiver's ports.
class PortsFirmware final : public ChipFirmware {
 public:
  // The receiver is shared: the scan and generator chips each have a firmware object, but both act
  // on the same simulated device.
  PortsFirmware(std::shared_ptr<sim::Receiver> receiver, std::vector<sim::Port> ports)
      : receiver_(std::move(receiver)), ports_(std::move(ports)) {}

  void Claimed(int iface) override { receiver_->Opened(Port(iface)); }
  bool Written(int iface, const std::uint8_t* data, std::size_t count) override {
    return receiver_->Write(Port(iface), data, count);
  }
  bool Take(int iface, std::uint8_t* out, std::size_t max, std::size_t* got) override {
    *got = 0;
    // A read of zero bytes consumes nothing and only tells whether the receiver is still on the
    // bus.
    if (max == 0) return receiver_->OnBus();
    return receiver_->Read(Port(iface), out, max, got);
  }
  bool Waiting(int iface, std::size_t* bytes) override {
    return receiver_->Queued(Port(iface), bytes);
  }
  void Purge(int iface) override { receiver_->Purge(Port(iface)); }
  void PortReset() override { receiver_->CyclePort(ports_.front()); }

 private:
  // The interface number indexes the port list, and a number past the end gets the last port. With
  // {Data, Command}, 0 is Data and 1 is Command; with the generator's single entry, every
  // interface is Generator. The list must not be empty.
  sim::Port Port(int iface) const {
    return ports_[std::min(static_cast<std::size_t>(iface), ports_.size() - 1)];
  }
  std::shared_ptr<sim::Receiver> receiver_;
  std::vector<sim::Port> ports_;
};

// The chips are given raw pointers to the firmware objects, which are declared before them and so
// destroyed after them. Moving a slot when the vector grows leaves the pointed-to objects where
// they are. While `present` is true, `scan` is not null.
struct Slot {
  std::shared_ptr<const sim::Scene> scene;
  std::size_t index = 0;  // the receiver's place in its scene
  std::optional<double> replugAfterMs;
  std::shared_ptr<sim::Receiver> receiver;
  std::unique_ptr<PortsFirmware> scanFirmware;
  std::unique_ptr<PortsFirmware> generatorFirmware;
  std::unique_ptr<Chip> scan;
  std::unique_ptr<Chip> generator;
  DevicePlace scanPlace;
  DevicePlace generatorPlace;
  bool present = false;
  std::int64_t leftUs = 0;
};

}  // namespace

bool PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// A value that already names the library is returned unchanged; otherwise the library goes in
// front, so "libx.so" becomes "libumockdev-preload.so.0:libx.so".
std::string PreloadValue(const char* current) {
  if (current == nullptr || *current == '\0') return kPreloadLibrary;
  if (std::strstr(current, "libumockdev-preload") != nullptr) return current;
  return std::string(kPreloadLibrary) + ':' + current;
}

// A caller's own verify_asan_link_order setting wins, whatever its value; other options are kept
// after the added one.
std::string AsanOptionsValue(const char* current) {
  std::string value = "verify_asan_link_order=0";
  if (current != nullptr && *current != '\0') {
    if (std::strstr(current, "verify_asan_link_order") != nullptr) return current;
    value += ':';
    value += current;
  }
  return value;
}

struct EmulatedBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  EmulationOptions options;
  std::string runtimeDir;
  std::shared_ptr<sim::Trace> trace;
  std::mutex mutex;
  std::vector<Slot> slots;
  // Chips of devices that left the bus: programs may still hold their
  // descriptors and must keep getting ENODEV.
  std::vector<std::unique_ptr<Chip>> retired;
  // Addresses only count up, also across a replug. Two receivers with generators take 2 to 5, and
  // the first to come back gets 6.
  int nextAddress = 2;
  std::thread watcher;
  std::condition_variable wake;
  bool stopping = false;

  // The watcher must be joined without holding the mutex, because it needs the mutex to wake up
  // and finish. Chips go before the firmware and the testbed they were given, the retired ones
  // included, so the slots and the testbed are released last.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    for (Slot& slot : slots) {
      slot.scan.reset();
      slot.generator.reset();
    }
    retired.clear();
    slots.clear();
    if (testbed != nullptr) g_object_unref(testbed);
  }

  // Makes the chips, then hands their device records to the testbed in one call. `present` is set
  // only once the testbed has accepted them. Each call takes new addresses, while the ports stay
  // as AddScene() chose them.
  bool Plug(Slot& slot, bool withGenerator, std::string* error) {
    const sim::ReceiverSpec& spec = slot.scene->receivers[slot.index];
    slot.scanPlace.address = nextAddress++;
    slot.scan = std::make_unique<Chip>(testbed, DeviceNode(slot.scanPlace), kDualHighSpeed,
                                       ChipStrings{kManufacturer, kReceiverProduct, spec.serial},
                                       slot.scanFirmware.get(), options.serialDriverBound);
    slot.scan->RefuseDetach(options.refuseDetach);
    std::string records = DeviceRecord(slot.scanPlace, kDualHighSpeed,
                                       {kManufacturer, kReceiverProduct, spec.serial});
    if (withGenerator && spec.generatorSerial) {
      slot.generatorPlace.address = nextAddress++;
      slot.generator = std::make_unique<Chip>(
          testbed, DeviceNode(slot.generatorPlace), kSingleFullSpeed,
          ChipStrings{kManufacturer, kGeneratorProduct, *spec.generatorSerial},
          slot.generatorFirmware.get(), options.serialDriverBound);
      slot.generator->RefuseDetach(options.refuseDetach);
      records += DeviceRecord(slot.generatorPlace, kSingleFullSpeed,
                              {kManufacturer, kGeneratorProduct, *spec.generatorSerial});
    }
    GError* gerror = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, records.c_str(), &gerror)) {
      *error = std::string("emulated USB: cannot add a device: ") + gerror->message;
      g_error_free(gerror);
      return false;
    }
    slot.present = true;
    return true;
  }

  // Puts the scene's receivers that are not on the bus yet on ports of their own.
  bool AddScene(const sim::Scene& added, std::optional<double> replugAfterMs, std::string* error) {
    // One constant copy of the scene is shared by its slots and receivers, so the caller's scene
    // need not outlive the call.
    auto scene = std::make_shared<const sim::Scene>(added);
    for (std::size_t i = 0; i < scene->receivers.size(); ++i) {
      const std::string& serial = scene->receivers[i].serial;
      bool known = false;
      // Slots are never removed, so a receiver that is unplugged at the moment still counts as
      // known. A serial repeated within one scene is also skipped, since its first use has already
      // made a slot.
      for (const Slot& slot : slots) known = known || slot.scene->receivers[slot.index].serial == serial;
      if (known) continue;
      const std::size_t place = slots.size();
      slots.emplace_back();
      Slot& slot = slots.back();
      slot.scene = scene;
      slot.index = i;
      slot.replugAfterMs = replugAfterMs;
      slot.receiver = std::make_shared<sim::Receiver>(scene, i, trace, runtimeDir);
      slot.scanFirmware = std::make_unique<PortsFirmware>(
          slot.receiver, std::vector<sim::Port>{sim::Port::Data, sim::Port::Command});
      slot.generatorFirmware = std::make_unique<PortsFirmware>(
          slot.receiver, std::vector<sim::Port>{sim::Port::Generator});
      // Each receiver on a port of its own, its generator on the next.
      slot.scanPlace.port = static_cast<int>(2 * place + 1);
      // Slot 0 uses ports 1 and 2, slot 1 uses ports 3 and 4.
      slot.generatorPlace.port = static_cast<int>(2 * place + 2);
      if (!Plug(slot, true, error)) return false;
      if (place > 0) {
        const std::string path = "/sys" + DeviceSysPath(slot.scanPlace);
        umockdev_testbed_uevent(testbed, path.c_str(), "add");
        if (slot.generator) {
          const std::string generatorPath = "/sys" + DeviceSysPath(slot.generatorPlace);
          umockdev_testbed_uevent(testbed, generatorPath.c_str(), "add");
        }
      }
    }
    return true;
  }

  // Takes the receiver's own chip off the bus; its generator stays. The mutex must be held. The
  // "remove" event goes out while the testbed still has the device, and the time is read before
  // the chip moves to `retired`, which empties slot.scan.
  void UnplugLocked(std::size_t index) {
    Slot& slot = slots[index];
    if (!slot.present) return;
    slot.scan->Unplug();
    const std::int64_t leftAt = slot.scan->goneAtUs();
    const std::string path = "/sys" + DeviceSysPath(slot.scanPlace);
    umockdev_testbed_uevent(testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, path.c_str());
    retired.push_back(std::move(slot.scan));
    slot.present = false;
    // The replug delay counts from this moment, not from the time the chip reports to the
    // callback.
    slot.leftUs = g_get_monotonic_time();
    // The callback runs with the mutex held, so it must not call AddScene() or Poll() on this bus.
    if (options.onUnplug) options.onUnplug(slot.scene->receivers[slot.index].serial, leftAt);
  }

  // Brings back the same receiver object on its old port, without making a generator chip, as that
  // one never left. If plugging fails, `present` and `leftUs` stay as they were and the next pass
  // tries again.
  void ReplugLocked(std::size_t index) {
    Slot& slot = slots[index];
    if (slot.present) return;
    // The receiver starts afresh, as a device does when it is plugged in.
    slot.receiver->CyclePort(sim::Port::Data);
    std::string ignored;
    if (!Plug(slot, false, &ignored)) return;
    const std::string path = "/sys" + DeviceSysPath(slot.scanPlace);
    umockdev_testbed_uevent(testbed, path.c_str(), "add");
  }

  // One pass over the slots, with the mutex held. A slot is either unplugged or replugged in a
  // pass, never both, so even a delay of 0 ms leaves it absent until the next pass. A delay of 250
  // ms is compared as 250000 microseconds.
  void WatchOnceLocked() {
    const std::int64_t now = g_get_monotonic_time();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (slot.present && (!slot.receiver->OnBus() || slot.scan->gone())) {
        UnplugLocked(i);
      } else if (!slot.present && slot.replugAfterMs &&
                 now - slot.leftUs >= static_cast<std::int64_t>(*slot.replugAfterMs * 1000)) {
        ReplugLocked(i);
      }
    }
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      // Waiting releases the mutex, which gives AddScene() and Poll() their turn. An early wake-up
      // does no harm: it only brings the next pass forward.
      wake.wait_for(lock, kWatchPeriod);
      if (stopping) break;
      WatchOnceLocked();
    }
  }
};

EmulatedBus::EmulatedBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmulatedBus::~EmulatedBus() = default;

std::unique_ptr<EmulatedBus> EmulatedBus::Start(const sim::Scene& scene,
                                                const std::string& runtimeDir,
                                                std::shared_ptr<sim::Trace> trace,
                                                const EmulationOptions& options,
                                                std::string* error) try {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->testbed = umockdev_testbed_new();  // sets UMOCKDEV_DIR for this process and its children
  if (impl->testbed == nullptr) {
    *error = "emulated USB: umockdev could not make a testbed";
    return nullptr;
  }
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(impl->testbed, RootHubRecord().c_str(), &gerror)) {
    *error = std::string("emulated USB: cannot add the root hub: ") + gerror->message;
    g_error_free(gerror);
    return nullptr;
  }
  impl->runtimeDir = runtimeDir;
  impl->trace = std::move(trace);
  // The watcher does not run yet, so this needs no lock.
  if (!impl->AddScene(scene, options.replugAfterMs, error)) return nullptr;
  // The thread keeps a plain pointer; it stays valid because moving the unique_ptr does not move
  // the Impl, and ~Impl joins the thread.
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->Watch(); });
  return std::unique_ptr<EmulatedBus>(new EmulatedBus(std::move(impl)));
} catch (const std::exception& e) {
  *error = e.what();
  return nullptr;
}

bool EmulatedBus::AddScene(const sim::Scene& scene, std::optional<double> replugAfterMs,
                           std::string* error) try {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->AddScene(scene, replugAfterMs, error);
} catch (const std::exception& e) {
  *error = e.what();
  return false;
}

void EmulatedBus::Poll() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->WatchOnceLocked();
}

std::string EmulatedBus::root() const {
  // No lock is needed, as the testbed pointer does not change after Start(). The returned string
  // belongs to the caller, and g_free() accepts null.
  gchar* dir = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string root = dir != nullptr ? dir : "";
  g_free(dir);
  return root;
}

}  // namespace kv::usbemu
