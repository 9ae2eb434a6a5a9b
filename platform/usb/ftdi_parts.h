// The parts of the libftdi1 backend that need no USB device: entry naming, the
// "already open" probes, modem-status stripping and the receive ring. They live
// here and in ftdi_parts.cpp, apart from the libusb calls, so the tests can
// drive them from tables, with or without libftdi1 on the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/loss_ledger.h"
#include "platform/usb/usb.h"

namespace kv::usb::ftdi {

// libftdi addresses at most four interfaces of one chip (A to D).
constexpr int kMaxInterfaces = 4;

// Every bulk-in packet of the chip starts with two modem-status bytes.
constexpr std::size_t kModemStatusBytes = 2;

// Where the kernel shows attached USB devices and their interfaces.
constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

// ---- Entry naming ----

struct EntryName {
  std::string description;
  std::string serial;
};

// The list entries of one device, in interface order. A device with several
// interfaces gets one entry each, its product string plus " A", " B", ... and its
// serial plus "A", "B", ...; a single-interface device keeps its own strings. A
// string the device does not give (empty) stays empty on every entry, so an
// unreadable device never passes for an interface of a receiver. Interface
// counts below 1 count as 1, above kMaxInterfaces as kMaxInterfaces.
std::vector<EntryName> NameEntries(const std::string& product, const std::string& serial,
                                   int interfaceCount);

// ---- "Already open" ----

// The lock file of one interface in the runtime folder, named after its place on
// the bus: "ftdi-<bus>-<port.port...>-<letter>.lock". An open interface holds
// it with a platform::FileLock.
std::string LockFileName(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                         int interfaceIndex);

// The kernel's names of a device ("1-2.3") and of one of its interfaces ("1-2.3:1.0").
std::string DeviceSysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports);
std::string InterfaceSysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                               int configValue, int interfaceIndex);

// True when some program has claimed the interface through usbfs (the kernel then
// binds it to the "usbfs" driver): what catches a holder of another user or
// another runtime folder, whose lock files this process cannot see.
bool ClaimedThroughUsbfs(const std::string& sysfsRoot, const std::string& interfaceName);

// One attribute of a device as the kernel shows it ("product", "serial"), without
// the trailing newline; empty when missing.
std::string ReadSysfsAttribute(const std::string& sysfsRoot, const std::string& deviceName,
                               const char* attribute);

// ---- The list ----

// What the bus tells about one attached device of the vendor.
struct DeviceFacts {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;  // port path from the root hub
  std::uint8_t address = 0;
  int configValue = 1;
  int interfaceCount = 1;
  std::string product;
  std::string serial;
};

// One list entry and where to find it again.
struct Entry {
  DeviceInfo info;
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  std::uint8_t address = 0;
  int interfaceIndex = 0;
};

// The list in a stable order (bus, then port path, then interface), each entry
// flagged kFlagOpened when its lock is held in `lockFolder` or usbfs holds it.
std::vector<Entry> BuildEntries(std::vector<DeviceFacts> devices, const std::string& lockFolder,
                                const std::string& sysfsRoot);

// ---- Receiving ----

// Removes the modem-status bytes from `count` bytes of one bulk-in transfer made
// of packets of `packetSize` bytes; writes the payload to `out` (which may be
// `in`) and returns its length. A trailing packet of status bytes only is empty.
std::size_t StripModemStatus(const std::uint8_t* in, std::size_t count, std::size_t packetSize,
                             std::uint8_t* out);

// The receive queue of one open interface: a bounded ring filled by the reader
// and emptied by Read(). What does not fit is dropped and counted, as a full
// receive queue would lose it, and the place of each such gap in the byte
// stream is kept until the reader passes it (Device::GetQueueLoss).
class ByteRing {
 public:
  enum class ReadEnd { Complete, TimedOut, Closed };

  explicit ByteRing(std::size_t capacity);
  ~ByteRing();
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Stores what fits and returns its length; the rest counts as dropped.
  std::size_t Push(const std::uint8_t* data, std::size_t count);

  // Bytes waiting now. Never blocks beyond the ring's own lock.
  std::size_t Size() const;
  std::uint64_t Dropped() const;
  void Clear();

  // The producer is gone: waiting readers return at once, later reads get nothing.
  void Close();
  bool Closed() const;

  // Takes bytes until `count` have been taken, `timeout` has passed since the
  // call, or the ring is closed; stores how many in *taken. A zero time-out takes
  // what is waiting and returns.
  ReadEnd Read(std::uint8_t* out, std::size_t count, std::chrono::milliseconds timeout,
               std::size_t* taken);

  // Sleeps until `count` bytes are waiting, the ring is closed, `wakeFd` (-1:
  // none) polls readable or hung up, or timeoutMs has passed.
  void WaitFor(std::size_t count, int timeoutMs, int wakeFd);

  // The oldest gap the reader has not passed: Device::GetQueueLoss.
  void Loss(std::size_t* before, std::uint64_t* lost);

 private:
  std::size_t TakeLocked(std::uint8_t* out, std::size_t count);
  void WakeWaiterLocked();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  LossLedger ledger_;
  // Wakes a WaitFor() that also polls a descriptor; written once `wanted_`
  // bytes are waiting.
  int eventFd_ = -1;
  std::size_t wanted_ = 0;
};

}  // namespace kv::usb::ftdi
