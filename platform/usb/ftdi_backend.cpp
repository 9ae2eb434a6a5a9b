// Real USB through libftdi1 over libusb-1.0.
//
// The list shows every device of the chip vendor, one entry per interface,
// named the way the pump expects. Opening an entry opens that interface with
// libftdi (which detaches the kernel's serial driver from it). A reader thread
// per open interface keeps bulk-in transfers queued and feeds a ring, so that
// GetQueueStatus() answers at once and Read() waits at most its time-out, as the
// pump's relay loops expect. What needs no device (naming, the list's order,
// the "already open" probes, the ring) is in ftdi_parts.cpp; this file holds
// the libusb and libftdi calls alone.
#include <ftdi.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "platform/usb/backends.h"
#include "platform/usb/ftdi_parts.h"

namespace kv::usb {

namespace {

constexpr std::uint16_t kVendorId = 0x0403;

// A USB port path is at most seven hubs deep.
constexpr int kMaxPortDepth = 7;

// What opens the receiver to its user, as shipped in the source tree.
constexpr char kUdevRulesFile[] = "udev/60-kvapi-receiver.rules";

// Long enough for any USB string descriptor (at most 126 characters).
constexpr int kStringBytes = 256;

// Bounded receive queue per interface: about half a second of the receiver's
// sample stream, far more than the relay ever leaves waiting.
constexpr std::size_t kRingBytes = std::size_t{1} << 20;

// Bulk-in transfers kept queued per interface, and their size: several in flight
// so that the chip's small FIFO is emptied while the last one is handed over.
constexpr int kTransferCount = 4;
constexpr int kTransferBytes = 16384;

// How often the reader thread wakes without events, to notice a stop request
// even if the wake-up call was missed.
constexpr int kEventPollMs = 100;

// How long closing waits for cancelled transfers to come back.
constexpr auto kCancelWait = std::chrono::milliseconds(2000);

// Failed transfers in a row after which the interface counts as gone.
constexpr int kMaxConsecutiveErrors = 8;

// Read and write time-outs until SetTimeouts() is called.
constexpr std::uint32_t kDefaultTimeoutMs = 5000;

// libusb waits for ever on a zero time-out; "do not wait" becomes the shortest wait.
constexpr unsigned int kShortestUsbTimeoutMs = 1;

Status FromLibusb(int rc) {
  if (rc == 0) return Status::Ok;
  if (rc == LIBUSB_ERROR_NO_DEVICE) return Status::InvalidHandle;
  return Status::IoError;
}

ftdi_interface InterfaceOf(int index) {
  switch (index) {
    case 0: return INTERFACE_A;
    case 1: return INTERFACE_B;
    case 2: return INTERFACE_C;
    default: return INTERFACE_D;
  }
}

std::vector<std::uint8_t> PortsOf(libusb_device* device) {
  std::uint8_t ports[kMaxPortDepth];
  const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
  if (depth <= 0) return {};
  return std::vector<std::uint8_t>(ports, ports + depth);
}

std::string StringDescriptor(libusb_device_handle* handle, std::uint8_t index) {
  if (handle == nullptr || index == 0) return {};
  unsigned char text[kStringBytes];
  const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

class FtdiDevice final : public Device {
 public:
  FtdiDevice(ftdi_context* context, std::unique_ptr<platform::FileLock> lock, std::string name)
      : lock_(std::move(lock)), context_(context), name_(std::move(name)), ring_(kRingBytes) {}

  ~FtdiDevice() override {
    StopReader();
    if (ring_.Dropped() > 0) {
      std::fprintf(stderr, "kvapi usb: %s: %llu received bytes dropped (receive queue full)\n",
                   name_.c_str(), static_cast<unsigned long long>(ring_.Dropped()));
    }
    // Release the interface before the lock, so that whoever sees the lock free
    // can also claim the interface.
    ftdi_usb_close(context_);
    ftdi_free(context_);
    lock_.reset();
  }

  // Queues the bulk-in transfers and starts the thread that serves them.
  bool StartReader() {
    for (int i = 0; i < kTransferCount; ++i) {
      Transfer& slot = transfers_[i];
      slot.buffer.resize(kTransferBytes);
      slot.transfer = libusb_alloc_transfer(0);
      if (slot.transfer == nullptr) return false;
      // libftdi names endpoints from the chip's side: out_ep carries data to the host.
      libusb_fill_bulk_transfer(slot.transfer, context_->usb_dev,
                                static_cast<unsigned char>(context_->out_ep),
                                slot.buffer.data(), kTransferBytes, &FtdiDevice::OnTransfer,
                                this, 0);
    }
    for (Transfer& slot : transfers_) {
      if (libusb_submit_transfer(slot.transfer) != 0) {
        StopReader();  // takes back the ones already queued
        return false;
      }
      inFlight_.fetch_add(1);
    }
    reader_ = std::thread([this] { ServeEvents(); });
    return true;
  }

  Status Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    if (read == nullptr || (buffer == nullptr && count > 0)) return Status::InvalidParameter;
    *read = 0;
    if (Unusable()) return Status::InvalidHandle;
    std::size_t taken = 0;
    const auto end = ring_.Read(static_cast<std::uint8_t*>(buffer), count,
                                std::chrono::milliseconds(readTimeoutMs_), &taken);
    *read = static_cast<std::uint32_t>(taken);
    return end == ftdi::ByteRing::ReadEnd::Closed ? Status::InvalidHandle : Status::Ok;
  }

  Status Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
    if (written == nullptr || (data == nullptr && count > 0)) return Status::InvalidParameter;
    *written = 0;
    if (Unusable()) return Status::InvalidHandle;
    if (count == 0) return Status::Ok;
    if (count > static_cast<std::uint32_t>(INT_MAX)) return Status::InvalidParameter;
    int transferred = 0;
    // libusb does not write through the buffer of an OUT transfer.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    const unsigned int timeout = std::max<unsigned int>(writeTimeoutMs_, kShortestUsbTimeoutMs);
    const int rc = libusb_bulk_transfer(context_->usb_dev,
                                        static_cast<unsigned char>(context_->in_ep), bytes,
                                        static_cast<int>(count), &transferred, timeout);
    *written = static_cast<std::uint32_t>(std::max(transferred, 0));
    if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) return Status::Ok;  // a short count tells
    if (rc == LIBUSB_ERROR_NO_DEVICE) MarkGone();
    return FromLibusb(rc);
  }

  Status SetBaudRate(std::uint32_t baud) override {
    if (Unusable()) return Status::InvalidHandle;
    if (baud == 0 || baud > static_cast<std::uint32_t>(INT_MAX)) return Status::InvalidParameter;
    const int rc = ftdi_set_baudrate(context_, static_cast<int>(baud));
    if (rc == -1) return Status::InvalidParameter;  // a rate the chip cannot make
    return FromFtdi(rc);
  }

  Status Purge(std::uint32_t mask) override {
    if (Unusable()) return Status::InvalidHandle;
    if ((mask & ~(kPurgeRx | kPurgeTx)) != 0) return Status::InvalidParameter;
    if ((mask & kPurgeRx) != 0) {
      // The chip first, then the ring: bytes still in flight may follow, as they
      // would after any purge.
      const Status status = FromFtdi(ftdi_tciflush(context_));
      ring_.Clear();
      if (status != Status::Ok) return status;
    }
    if ((mask & kPurgeTx) != 0) return FromFtdi(ftdi_tcoflush(context_));
    return Status::Ok;
  }

  Status SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override {
    if (Unusable()) return Status::InvalidHandle;
    readTimeoutMs_ = readMs;
    writeTimeoutMs_ = writeMs;
    return Status::Ok;
  }

  Status GetQueueStatus(std::uint32_t* queued) override {
    if (queued == nullptr) return Status::InvalidParameter;
    *queued = 0;
    if (Unusable()) return Status::InvalidHandle;
    *queued = static_cast<std::uint32_t>(ring_.Size());
    return Status::Ok;
  }

  Status WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd) override {
    if (Unusable()) return Status::InvalidHandle;
    ring_.WaitFor(count, timeoutMs, wakeFd);
    return Status::Ok;
  }

  Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) override {
    if (before == nullptr || lost == nullptr) return Status::InvalidParameter;
    *before = 0;
    *lost = 0;
    if (Unusable()) return Status::InvalidHandle;
    std::size_t ahead = 0;
    ring_.Loss(&ahead, lost);
    *before = static_cast<std::uint32_t>(ahead);
    return Status::Ok;
  }

  Status SetLatencyTimer(std::uint8_t ms) override {
    if (Unusable()) return Status::InvalidHandle;
    if (ms == 0) return Status::InvalidParameter;
    return FromFtdi(ftdi_set_latency_timer(context_, ms));
  }

  Status CyclePort() override {
    if (Unusable()) return Status::InvalidHandle;
    StopReader();
    cycled_ = true;
    ring_.Close();
    const int rc = libusb_reset_device(context_->usb_dev);
    // NOT_FOUND: the device came back as a new one, which is what a cycle is for.
    if (rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND) return Status::Ok;
    return FromLibusb(rc);
  }

 private:
  struct Transfer {
    libusb_transfer* transfer = nullptr;
    std::vector<std::uint8_t> buffer;
  };

  static void LIBUSB_CALL OnTransfer(libusb_transfer* transfer) {
    static_cast<FtdiDevice*>(transfer->user_data)->Completed(transfer);
  }

  // Runs in whichever thread handles libusb events: the reader, or the pump's
  // thread inside a synchronous write or control call.
  void Completed(libusb_transfer* transfer) {
    switch (transfer->status) {
      case LIBUSB_TRANSFER_COMPLETED: {
        consecutiveErrors_ = 0;
        const std::size_t payload = ftdi::StripModemStatus(
            transfer->buffer, static_cast<std::size_t>(transfer->actual_length),
            context_->max_packet_size, transfer->buffer);
        ring_.Push(transfer->buffer, payload);
        break;
      }
      case LIBUSB_TRANSFER_CANCELLED:
        inFlight_.fetch_sub(1);
        return;
      case LIBUSB_TRANSFER_NO_DEVICE:
        MarkGone();
        inFlight_.fetch_sub(1);
        return;
      default:  // error, stall, overflow, time-out: try again, up to a point
        if (++consecutiveErrors_ > kMaxConsecutiveErrors) {
          MarkGone();
          inFlight_.fetch_sub(1);
          return;
        }
        break;
    }
    if (stopping_.load() || gone_.load() || libusb_submit_transfer(transfer) != 0) {
      if (!stopping_.load()) MarkGone();  // a transfer that cannot be queued: nothing more comes
      inFlight_.fetch_sub(1);
    }
  }

  void ServeEvents() {
    while (!stopping_.load() && inFlight_.load() > 0) {
      timeval wait{0, kEventPollMs * 1000};
      libusb_handle_events_timeout_completed(context_->usb_ctx, &wait, nullptr);
    }
    for (Transfer& slot : transfers_) {
      if (slot.transfer != nullptr) libusb_cancel_transfer(slot.transfer);
    }
    const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
    while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      timeval wait{0, kEventPollMs * 1000};
      libusb_handle_events_timeout_completed(context_->usb_ctx, &wait, nullptr);
    }
  }

  // Stops the reader and frees the transfers it served. Idempotent.
  void StopReader() {
    stopping_.store(true);
    if (reader_.joinable()) {
      libusb_interrupt_event_handler(context_->usb_ctx);
      reader_.join();
    } else if (inFlight_.load() > 0) {
      ServeEvents();  // queued before the thread started: cancel them here
    }
    if (inFlight_.load() > 0) {
      // Transfers that never came back cannot be freed safely; closing the
      // handle retires them. Leak their few kilobytes rather than risk it.
      std::fprintf(stderr, "kvapi usb: %s: %d transfers did not finish\n", name_.c_str(),
                   inFlight_.load());
      return;
    }
    for (Transfer& slot : transfers_) {
      if (slot.transfer != nullptr) libusb_free_transfer(slot.transfer);
      slot.transfer = nullptr;
    }
  }

  void MarkGone() {
    gone_.store(true);
    ring_.Close();
  }

  bool Unusable() const { return gone_.load() || cycled_; }

  // libftdi's calls report failures without the reason; a device that left the
  // bus shows in the reader first.
  Status FromFtdi(int rc) const {
    if (rc == 0) return Status::Ok;
    return gone_.load() ? Status::InvalidHandle : Status::IoError;
  }

  std::unique_ptr<platform::FileLock> lock_;  // released last, after the interface
  ftdi_context* context_;
  std::string name_;
  ftdi::ByteRing ring_;
  Transfer transfers_[kTransferCount];
  std::thread reader_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gone_{false};
  int consecutiveErrors_ = 0;  // touched only inside event handling, which libusb serialises
  bool cycled_ = false;
  std::uint32_t readTimeoutMs_ = kDefaultTimeoutMs;
  std::uint32_t writeTimeoutMs_ = kDefaultTimeoutMs;
};

class FtdiBus final : public Bus {
 public:
  explicit FtdiBus(libusb_context* context) : context_(context) {}
  ~FtdiBus() override { libusb_exit(context_); }

  Status ListDevices(std::vector<DeviceInfo>* list) override {
    list->clear();
    entries_.clear();
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &devices);
    if (count < 0) return Status::IoError;
    std::vector<ftdi::DeviceFacts> facts;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
      if (descriptor.idVendor != kVendorId) continue;
      facts.push_back(FactsOf(devices[i], descriptor));
    }
    libusb_free_device_list(devices, 1);
    entries_ = ftdi::BuildEntries(std::move(facts), platform::RuntimeDirPath(),
                                  ftdi::kSysfsUsbDevices);
    for (const ftdi::Entry& entry : entries_) list->push_back(entry.info);
    return Status::Ok;
  }

  Status Open(std::uint32_t index, std::unique_ptr<Device>* device) override {
    device->reset();
    if (index >= entries_.size()) return Status::DeviceNotFound;
    const ftdi::Entry& entry = entries_[index];

    // The lock shows the entry as open to every process of this runtime folder.
    // Without a usable folder the interface claim below still keeps others out.
    auto lock = std::make_unique<platform::FileLock>();
    std::string folder;
    std::string ignored;
    if (platform::EnsureRuntimeDir(&folder, &ignored)) {
      const std::string name = ftdi::LockFileName(entry.bus, entry.ports, entry.interfaceIndex);
      if (lock->Acquire(folder + '/' + name) == platform::LockResult::HeldElsewhere) {
        return Status::DeviceNotOpened;
      }
    }

    // Each open interface gets a libusb context of its own, served by its reader.
    ftdi_context* context = ftdi_new();
    if (context == nullptr) return Status::DeviceNotOpened;
    if (ftdi_set_interface(context, InterfaceOf(entry.interfaceIndex)) != 0 ||
        !OpenSameDevice(context, entry)) {
      ftdi_free(context);
      return Status::DeviceNotOpened;
    }
    const std::string name = entry.info.description.empty() ? entry.info.serial
                                                            : entry.info.description;
    auto opened = std::make_unique<FtdiDevice>(context, std::move(lock), name);
    if (!opened->StartReader()) return Status::DeviceNotOpened;
    *device = std::move(opened);
    return Status::Ok;
  }

 private:
  static ftdi::DeviceFacts FactsOf(libusb_device* device,
                                   const libusb_device_descriptor& descriptor) {
    ftdi::DeviceFacts facts;
    facts.bus = libusb_get_bus_number(device);
    facts.ports = PortsOf(device);
    facts.address = libusb_get_device_address(device);
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0 ||
        libusb_get_config_descriptor(device, 0, &config) == 0) {
      facts.configValue = config->bConfigurationValue;
      facts.interfaceCount = config->bNumInterfaces;
      libusb_free_config_descriptor(config);
    }
    // The kernel keeps the strings it read at plug-in, readable without access
    // to the device; ask the device itself only where they are not to be had.
    const std::string sysfsName = ftdi::DeviceSysfsName(facts.bus, facts.ports);
    facts.product = ftdi::ReadSysfsAttribute(ftdi::kSysfsUsbDevices, sysfsName, "product");
    facts.serial = ftdi::ReadSysfsAttribute(ftdi::kSysfsUsbDevices, sysfsName, "serial");
    const bool wantProduct = facts.product.empty() && descriptor.iProduct != 0;
    const bool wantSerial = facts.serial.empty() && descriptor.iSerialNumber != 0;
    libusb_device_handle* handle = nullptr;
    if ((wantProduct || wantSerial) && libusb_open(device, &handle) == 0) {
      if (wantProduct) facts.product = StringDescriptor(handle, descriptor.iProduct);
      if (wantSerial) facts.serial = StringDescriptor(handle, descriptor.iSerialNumber);
      libusb_close(handle);
    }
    return facts;
  }

  // Finds the listed device again in `context`'s own view of the bus (same
  // place, same address, so a device plugged in anew does not pass for it) and
  // opens the chosen interface on it.
  static bool OpenSameDevice(ftdi_context* context, const ftdi::Entry& entry) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context->usb_ctx, &devices);
    if (count < 0) return false;
    bool opened = false;
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(devices[i]) != entry.bus ||
          libusb_get_device_address(devices[i]) != entry.address ||
          PortsOf(devices[i]) != entry.ports) {
        continue;
      }
      const std::string node = DeviceNode(entry);
      if (access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        if (FirstReport(node)) {
          std::fprintf(stderr,
                       "kvapi usb: %s: no permission to open %s; install the udev rules "
                       "(%s into /etc/udev/rules.d, then plug the receiver in again)\n",
                       EntryName(entry).c_str(), node.c_str(), kUdevRulesFile);
        }
        break;
      }
      // Detaches the kernel's serial driver from the interface, claims it (which
      // fails while another program holds it) and resets the channel.
      opened = ftdi_usb_open_dev(context, devices[i]) == 0;
      if (!opened) SayWhyNotOpened(devices[i], entry);
      break;
    }
    libusb_free_device_list(devices, 1);
    return opened;
  }

  static std::string DeviceNode(const ftdi::Entry& entry) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(entry.bus),
                  static_cast<unsigned>(entry.address));
    return node;
  }

  static std::string EntryName(const ftdi::Entry& entry) {
    return entry.info.description.empty() ? entry.info.serial : entry.info.description;
  }

  // The one failure a user can mend that libftdi does not name: the kernel's
  // serial driver holds the interface and would not let go.
  static void SayWhyNotOpened(libusb_device* device, const ftdi::Entry& entry) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) {
      const int active = libusb_kernel_driver_active(handle, entry.interfaceIndex);
      libusb_close(handle);
      if (active == 1 && FirstReport(EntryName(entry))) {
        std::fprintf(stderr,
                     "kvapi usb: %s: the kernel's serial driver (ftdi_sio) holds the interface "
                     "and would not let go; unload it (sudo modprobe -r ftdi_sio) or unbind it "
                     "from this device\n",
                     EntryName(entry).c_str());
      }
    }
  }

  // A pump tries an interface several times; the reason is said once.
  static bool FirstReport(const std::string& what) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    return reported.insert(what).second;
  }

  libusb_context* context_;
  std::vector<ftdi::Entry> entries_;
};

}  // namespace

std::unique_ptr<Bus> MakeFtdiBus(std::string* error) {
  libusb_context* context = nullptr;
  const int rc = libusb_init(&context);
  if (rc != 0) {
    *error = std::string("real USB: libusb could not start (") + libusb_strerror(rc) +
             "); set KV_USB=sim for the virtual receiver";
    return nullptr;
  }
  return std::make_unique<FtdiBus>(context);
}

}  // namespace kv::usb
