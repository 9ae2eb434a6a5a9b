// The virtual receiver's backend (KV_USB=sim): the bus of the scene's receivers,
// with the device side in sim/. Reads and waits block here, because the virtual
// receiver makes its data only when someone looks for them: they sleep until
// the data asked for fall due (the receiver knows when), then look.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/file_lock.h"
#include "platform/usb/backends.h"
#include "platform/usb/usb.h"
#include "sim/virtual_bus.h"

namespace kv::usb {
namespace {

// Time-outs an interface starts with, until the caller sets its own.
constexpr std::uint32_t kDefaultTimeoutMs = 1000;
// A wait that the receiver said would be over and found too little looks
// again after this long.
constexpr auto kRecheck = std::chrono::milliseconds(1);
constexpr std::uint8_t kMaxLatencyMs = 255;

using Clock = std::chrono::steady_clock;

// Sleeps until `deadline` or until `wakeFd` (when >= 0) polls readable or hung up.
void SleepUntil(Clock::time_point deadline, int wakeFd) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  if (wakeFd < 0) {
    std::this_thread::sleep_for(left);
    return;
  }
  // poll() counts whole milliseconds: round up, never spin short.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  pollfd p{wakeFd, POLLIN, 0};
  (void)poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
}


// Every call below is a function-try-block: what the model throws (it
// allocates as it works) becomes an I/O error of that call, never an exception
// in the pump's loops or through a C export of the library.
class SimDevice final : public Device {
 public:
  SimDevice(std::shared_ptr<sim::Receiver> receiver, sim::Port port,
            std::unique_ptr<platform::FileLock> lock)
      : receiver_(std::move(receiver)), port_(port), lock_(std::move(lock)) {
    receiver_->Opened(port_);
    generation_ = receiver_->Generation(port_);
  }

  Status Read(void* buffer, std::uint32_t count, std::uint32_t* read) override try {
    *read = 0;
    if (!Alive()) return Status::InvalidHandle;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
    std::size_t total = 0;
    for (;;) {
      std::size_t got = 0;
      if (!receiver_->Read(port_, out + total, count - total, &got)) {
        *read = static_cast<std::uint32_t>(total);
        return Status::InvalidHandle;
      }
      total += got;
      if (total >= count || Clock::now() >= deadline) break;
      if (!SleepUntilDue(count - total, deadline, -1)) {
        *read = static_cast<std::uint32_t>(total);
        return Status::InvalidHandle;
      }
    }
    *read = static_cast<std::uint32_t>(total);
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status Write(const void* data, std::uint32_t count, std::uint32_t* written) override try {
    *written = 0;
    if (!Alive()) return Status::InvalidHandle;
    if (!receiver_->Write(port_, static_cast<const std::uint8_t*>(data), count)) {
      return Status::InvalidHandle;
    }
    *written = count;
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status SetBaudRate(std::uint32_t baud) override try {
    if (!Alive()) return Status::InvalidHandle;
    return baud > 0 ? Status::Ok : Status::InvalidParameter;
  } catch (...) {
    return Status::IoError;
  }

  Status Purge(std::uint32_t mask) override try {
    if (!Alive()) return Status::InvalidHandle;
    // Commands are taken as they are written: only the receive side holds anything.
    if ((mask & kPurgeRx) != 0 && !receiver_->Purge(port_)) return Status::InvalidHandle;
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override try {
    if (!Alive()) return Status::InvalidHandle;
    readTimeoutMs_ = readMs;
    (void)writeMs;  // writes never wait on the virtual receiver
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status GetQueueStatus(std::uint32_t* queued) override try {
    *queued = 0;
    if (!Alive()) return Status::InvalidHandle;
    std::size_t bytes = 0;
    if (!receiver_->Queued(port_, &bytes)) return Status::InvalidHandle;
    *queued = static_cast<std::uint32_t>(bytes);
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd) override try {
    if (!Alive()) return Status::InvalidHandle;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    return SleepUntilDue(count, deadline, wakeFd) ? Status::Ok : Status::InvalidHandle;
  } catch (...) {
    return Status::IoError;
  }

  Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) override try {
    *before = 0;
    *lost = 0;
    if (!Alive()) return Status::InvalidHandle;
    std::size_t ahead = 0;
    if (!receiver_->Loss(port_, &ahead, lost)) return Status::InvalidHandle;
    *before = static_cast<std::uint32_t>(ahead);
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status SetLatencyTimer(std::uint8_t ms) override try {
    if (!Alive()) return Status::InvalidHandle;
    return ms >= 1 && ms <= kMaxLatencyMs ? Status::Ok : Status::InvalidParameter;
  } catch (...) {
    return Status::IoError;
  }

  Status CyclePort() override try {
    // Allowed on a receiver that has left the bus: this is what brings it back.
    if (receiver_->Generation(port_) != generation_) return Status::InvalidHandle;
    receiver_->CyclePort(port_);
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

 private:
  bool Alive() { return receiver_->Generation(port_) == generation_; }

  // Sleeps until `bytes` bytes should be queued, `deadline`, or `wakeFd`, whichever
  // comes first. False when the receiver has left the bus.
  bool SleepUntilDue(std::size_t bytes, Clock::time_point deadline, int wakeFd) {
    double seconds = 0;
    if (!receiver_->SecondsUntilQueued(port_, bytes, &seconds)) return false;
    if (seconds == 0) return true;
    Clock::time_point until = deadline;
    if (std::isfinite(seconds)) {
      const auto due = Clock::now() + std::max<Clock::duration>(
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds)),
                                          kRecheck);
      until = std::min(until, due);
    }
    SleepUntil(until, wakeFd);
    return true;
  }

  std::shared_ptr<sim::Receiver> receiver_;
  sim::Port port_;
  std::unique_ptr<platform::FileLock> lock_;  // marks the entry open to every process
  std::uint64_t generation_ = 0;
  std::uint32_t readTimeoutMs_ = kDefaultTimeoutMs;
};

class SimBus final : public Bus {
 public:
  explicit SimBus(std::unique_ptr<sim::VirtualBus> bus) : bus_(std::move(bus)) {}

  Status ListDevices(std::vector<DeviceInfo>* list) override try {
    last_ = bus_->List();
    list->clear();
    for (const sim::BusEntry& e : last_) {
      list->push_back({e.held ? kFlagOpened : 0u, e.serial, e.description});
    }
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

  Status Open(std::uint32_t index, std::unique_ptr<Device>* device) override try {
    device->reset();
    if (index >= last_.size()) return Status::DeviceNotFound;
    const sim::BusEntry& e = last_[index];
    // An entry listed before its receiver left the bus can no longer be opened.
    if (e.port != sim::Port::Generator && !e.receiver->OnBus()) return Status::DeviceNotOpened;
    auto lock = std::make_unique<platform::FileLock>();
    if (lock->Acquire(bus_->LockPath(e)) != platform::LockResult::Acquired) {
      return Status::DeviceNotOpened;
    }
    *device = std::make_unique<SimDevice>(e.receiver, e.port, std::move(lock));
    return Status::Ok;
  } catch (...) {
    return Status::IoError;
  }

 private:
  std::unique_ptr<sim::VirtualBus> bus_;
  std::vector<sim::BusEntry> last_;
};

}  // namespace

std::unique_ptr<Bus> MakeSimBus(std::string* error) {
  std::unique_ptr<sim::VirtualBus> bus = sim::VirtualBus::FromEnvironment(error);
  if (!bus) return nullptr;
  return std::make_unique<SimBus>(std::move(bus));
}

}  // namespace kv::usb
