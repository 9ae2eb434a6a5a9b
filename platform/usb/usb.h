// The USB interface of the pump (and of the library's serial-number lookup),
// shaped after the vendor driver calls the pump relies on. One interface, a
// contract per call, one file per backend; OpenBus() chooses the backend.
//
// A physical receiver shows up as two list entries, its data interface
// (description ending in 'A') and its command interface (ending in 'B'); an
// attached tracking generator is one more entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::usb {

enum class Status {
  Ok = 0,
  InvalidHandle,     // the interface was closed or has left the bus
  DeviceNotFound,    // no entry with that index in the last list
  DeviceNotOpened,   // the entry exists but could not be opened (held elsewhere, no access)
  IoError,           // the transfer failed
  InvalidParameter,  // an argument the backend cannot take
};

const char* StatusText(Status status);

// Entry flag: another process holds this interface open.
constexpr std::uint32_t kFlagOpened = 0x1;

// Purge mask bits.
constexpr std::uint32_t kPurgeRx = 0x1;
constexpr std::uint32_t kPurgeTx = 0x2;

struct DeviceInfo {
  std::uint32_t flags = 0;  // kFlagOpened or 0
  std::string serial;       // e.g. "10001234A"
  std::string description;  // e.g. the product string and " A"
};

// One open interface. Destroying it closes the interface and frees its entry
// for other processes.
class Device {
 public:
  virtual ~Device() = default;

  // Called to fetch reply or sample bytes. Blocks until `count` bytes have been
  // read or the read time-out (SetTimeouts) has passed since the call; stores the
  // number read in *read. A short count after the time-out is not an error.
  // Returns InvalidHandle once the device has left the bus.
  virtual Status Read(void* buffer, std::uint32_t count, std::uint32_t* read) = 0;

  // Called to send command bytes. Writes all `count` bytes unless the write
  // time-out passes first; stores the number written in *written.
  virtual Status Write(const void* data, std::uint32_t count, std::uint32_t* written) = 0;

  // Called once after opening. The virtual receiver accepts any positive rate.
  virtual Status SetBaudRate(std::uint32_t baud) = 0;

  // Discards what is queued: kPurgeRx the receive queue, kPurgeTx the transmit
  // queue, both with kPurgeRx | kPurgeTx.
  virtual Status Purge(std::uint32_t mask) = 0;

  // Sets the read and write time-outs in milliseconds (0 means do not wait).
  virtual Status SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) = 0;

  // Called before every read of the relay loops: stores the number of bytes
  // that a Read would return at once. Never blocks.
  virtual Status GetQueueStatus(std::uint32_t* queued) = 0;

  // Called by the relay loops instead of polling: sleeps until at least `count`
  // bytes are queued, `wakeFd` (a descriptor, or -1 for none) polls readable or
  // hung up, or timeoutMs has passed, whichever comes first. May return early;
  // the caller looks at the queue again either way. InvalidHandle once the
  // device has left the bus.
  virtual Status WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd) = 0;

  // Called by the stream relay, after GetQueueStatus and before it reads, to
  // learn of data the receive queue dropped because it was full (the host did
  // not read in time). Stores in *lost the bytes lost at the oldest gap that
  // Read has not yet passed (0: none) and in *before how many queued bytes
  // come before that gap (with no gap, all that are queued). A gap at the read
  // position (*before == 0) is reported by this call and then forgotten, so
  // every gap is reported once; a gap that Read passes before anyone asks is
  // forgotten unreported. A purge forgets every gap.
  virtual Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) = 0;

  // Sets how long the device holds a partly filled packet before sending it, 1..255 ms.
  virtual Status SetLatencyTimer(std::uint8_t ms) = 0;

  // Re-enumerates the device, as after unplugging and plugging it in again. The
  // handle is useless afterwards; the caller closes it and lists the bus anew.
  virtual Status CyclePort() = 0;
};

// The bus of attached interfaces.
class Bus {
 public:
  virtual ~Bus() = default;

  // Builds the list of attached interfaces in a stable order and stores it in
  // *list. Open() takes indexes into the list built last.
  virtual Status ListDevices(std::vector<DeviceInfo>* list) = 0;

  // Opens entry `index` of the list built last. DeviceNotFound when there is no
  // such entry, DeviceNotOpened when another process holds it or access is denied.
  virtual Status Open(std::uint32_t index, std::unique_ptr<Device>* device) = 0;
};

// The bus that KV_USB selects: "sim" the virtual receiver, "ftdi" or unset real
// USB. Returns null and a one-line reason in `error` for an unknown value or a
// backend that cannot start.
std::unique_ptr<Bus> OpenBus(std::string* error);

// A bus with nothing attached: what a build without real USB lists.
std::unique_ptr<Bus> MakeNullBus();

}  // namespace kv::usb
