// The libftdi1 backend's device-free parts (ftdi_parts.h): entry naming, the
// "already open" probes, the list's order, modem-status stripping and the
// receive ring. Nothing here calls libusb or libftdi.
#include "platform/usb/ftdi_parts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>

#include "platform/file_lock.h"

namespace kv::usb::ftdi {

// ---- Entry naming ----

std::vector<EntryName> NameEntries(const std::string& product, const std::string& serial,
                                   int interfaceCount) {
  // The clamp keeps the letters below within 'A' to 'D' and makes sure that even a device
  // reporting no interfaces yields one entry.
  const int count = std::clamp(interfaceCount, 1, kMaxInterfaces);
  std::vector<EntryName> names;
  if (count == 1) {
    names.push_back({product, serial});
    return names;
  }
  for (int i = 0; i < count; ++i) {
    const char letter = static_cast<char>('A' + i);
    EntryName name;
    if (!product.empty()) name.description = product + ' ' + letter;
    if (!serial.empty()) name.serial = serial + letter;
    names.push_back(std::move(name));
  }
  return names;
}

// ---- "Already open" ----

namespace {

std::string JoinPorts(const std::vector<std::uint8_t>& ports) {
  // A device without a port path still gets a well-formed name: on bus 3 the lock of its first
  // interface is "ftdi-3-0-A.lock".
  if (ports.empty()) return "0";
  std::string joined;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) joined += '.';
    joined += std::to_string(ports[i]);
  }
  return joined;
}

}  // namespace

std::string LockFileName(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                         int interfaceIndex) {
  // Bus 1, ports {2, 3} and interface 1 give "ftdi-1-2.3-B.lock". The opener and the probe in
  // BuildEntries() both build the name here, so a change to the form reaches both.
  return "ftdi-" + std::to_string(bus) + '-' + JoinPorts(ports) + '-' +
         static_cast<char>('A' + interfaceIndex) + ".lock";
}

std::string DeviceSysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  return std::to_string(bus) + '-' + JoinPorts(ports);
}

std::string InterfaceSysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                               int configValue, int interfaceIndex) {
  return DeviceSysfsName(bus, ports) + ':' + std::to_string(configValue) + '.' +
         std::to_string(interfaceIndex);
}

bool ClaimedThroughUsbfs(const std::string& sysfsRoot, const std::string& interfaceName) {
  const std::string link = sysfsRoot + '/' + interfaceName + "/driver";
  char target[PATH_MAX];
  // readlink() adds no terminating null, so the string below is built from the returned length.
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;  // no driver bound, or no such interface
  const std::string driver(target, static_cast<std::size_t>(length));
  // The link points to a driver directory by path; only its last component names the driver.
  const std::size_t slash = driver.rfind('/');
  return driver.substr(slash == std::string::npos ? 0 : slash + 1) == "usbfs";
}

std::string ReadSysfsAttribute(const std::string& sysfsRoot, const std::string& deviceName,
                               const char* attribute) {
  std::ifstream file(sysfsRoot + '/' + deviceName + '/' + attribute);
  std::string value;
  if (!file || !std::getline(file, value)) return {};
  return value;
}

// ---- The list ----

std::vector<Entry> BuildEntries(std::vector<DeviceFacts> devices, const std::string& lockFolder,
                                const std::string& sysfsRoot) {
  // Port paths compare element by element, so {1} comes before {1, 2}, and {1, 2} before {2}. The
  // address plays no part in the order.
  std::sort(devices.begin(), devices.end(), [](const DeviceFacts& a, const DeviceFacts& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.ports < b.ports;
  });
  std::vector<Entry> entries;
  for (const DeviceFacts& device : devices) {
    const std::vector<EntryName> names =
        NameEntries(device.product, device.serial, device.interfaceCount);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const int index = static_cast<int>(i);
      Entry entry;
      entry.info.description = names[i].description;
      entry.info.serial = names[i].serial;
      // The sysfs probe runs only when the lock is not held. Either sign alone marks the entry as
      // open.
      const bool open =
          platform::FileLockHeld(lockFolder + '/' +
                                 LockFileName(device.bus, device.ports, index)) ||
          ClaimedThroughUsbfs(sysfsRoot, InterfaceSysfsName(device.bus, device.ports,
                                                            device.configValue, index));
      entry.info.flags = open ? kFlagOpened : 0;
      entry.bus = device.bus;
      entry.ports = device.ports;
      entry.address = device.address;
      entry.interfaceIndex = index;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// ---- Receiving ----

std::size_t StripModemStatus(const std::uint8_t* in, std::size_t count, std::size_t packetSize,
                             std::uint8_t* out) {
  // This also rules out a packet size of zero, with which the loop below would never advance.
  if (packetSize <= kModemStatusBytes) return 0;  // no room for payload: nothing sane to take
  std::size_t written = 0;
  // With 64-byte packets, 70 bytes hold one full packet and one of 6 bytes: 62 + 4 = 66 bytes of
  // payload are written without a gap.
  for (std::size_t start = 0; start < count; start += packetSize) {
    const std::size_t end = std::min(count, start + packetSize);
    // A packet of one byte would make the unsigned subtraction below wrap round, so short packets
    // are skipped as well as those holding status alone.
    if (end - start <= kModemStatusBytes) continue;
    const std::size_t payload = end - start - kModemStatusBytes;
    // memmove: `out` may be `in`, and the payload only ever moves forward.
    std::memmove(out + written, in + start + kModemStatusBytes, payload);
    written += payload;
  }
  return written;
}

// The event descriptor is non-blocking so that WaitFor() can drain it while holding the mutex even
// when no signal is pending. If it cannot be created it stays negative, and WaitFor() falls back
// to short waits on the condition variable.
ByteRing::ByteRing(std::size_t capacity)
    : storage_(capacity), eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ByteRing::~ByteRing() {
  if (eventFd_ >= 0) close(eventFd_);
}

std::size_t ByteRing::Push(const std::uint8_t* data, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return 0;
  const std::size_t capacity = storage_.size();
  // With a capacity of 10 and 7 bytes waiting, a push of 5 stores the first 3 and drops the last
  // 2; bytes already waiting are not overwritten.
  const std::size_t take = std::min(count, capacity - size_);
  dropped_ += count - take;
  // The gap lies after what fits.
  ledger_.Stored(take);
  ledger_.Lost(count - take);
  // Leaving here also keeps a ring of capacity zero away from the modulo below.
  if (take == 0) return 0;
  // The free space may wrap: with capacity 10, head 8 and size 1, a take of 4 puts 1 byte at
  // offset 9 and 3 at the start.
  const std::size_t tail = (head_ + size_) % capacity;
  const std::size_t first = std::min(take, capacity - tail);
  std::memcpy(storage_.data() + tail, data, first);
  std::memcpy(storage_.data(), data + first, take - first);
  size_ += take;
  arrived_.notify_all();
  // Zero in `wanted_` means that no WaitFor() is armed. Waking resets it, so later pushes do not
  // signal the same wait again.
  if (wanted_ != 0 && size_ >= wanted_) WakeWaiterLocked();
  return take;
}

std::size_t ByteRing::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

std::uint64_t ByteRing::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// The dropped total is kept, since it counts over the ring's whole life. The ledger must be told
// because its positions refer to bytes that are now discarded.
void ByteRing::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = 0;
  size_ = 0;
  ledger_.Cleared();
}

// Bytes still waiting are discarded, and nothing reopens the ring. Both kinds of sleeper are
// woken: Read() through the condition variable, WaitFor() through the event descriptor.
void ByteRing::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  head_ = 0;
  size_ = 0;
  ledger_.Cleared();
  arrived_.notify_all();
  WakeWaiterLocked();
}

bool ByteRing::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// The caller holds `mutex_`. The signal stays pending until it is read, so one sent between
// WaitFor()'s unlock and its poll() still ends that poll.
void ByteRing::WakeWaiterLocked() {
  wanted_ = 0;
  if (eventFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(eventFd_, &one, sizeof one);
  }
}

// The caller holds `mutex_`. With capacity 10, head 8 and size 5, taking 4 copies 2 bytes from the
// end and 2 from the start, leaving head 2 and size 1.
std::size_t ByteRing::TakeLocked(std::uint8_t* out, std::size_t count) {
  const std::size_t capacity = storage_.size();
  const std::size_t take = std::min(count, size_);
  if (take == 0) return 0;
  const std::size_t first = std::min(take, capacity - head_);
  std::memcpy(out, storage_.data() + head_, first);
  std::memcpy(out + first, storage_.data(), take - first);
  head_ = (head_ + take) % capacity;
  size_ -= take;
  ledger_.Taken(take);
  if (size_ == 0) head_ = 0;
  return take;
}

void ByteRing::Loss(std::size_t* before, std::uint64_t* lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  const usb::LossLedger::Loss loss = ledger_.Next();
  *before = static_cast<std::size_t>(loss.before);
  *lost = loss.lost;
}

// May return before `count` bytes are waiting and does not say why it woke, so callers look at the
// queue again.
void ByteRing::WaitFor(std::size_t count, int timeoutMs, int wakeFd) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || size_ >= count) return;
    if (eventFd_ < 0) {
      // No event descriptor to poll beside wakeFd: look again shortly, as a poll would.
      constexpr auto kFallbackLook = std::chrono::milliseconds(1);
      arrived_.wait_for(lock, std::min<std::chrono::milliseconds>(
                                  kFallbackLook, std::chrono::milliseconds(timeoutMs)));
      return;
    }
    // Drains a signal left from an earlier wait, which would end the poll at once. Push() and
    // Close() need the mutex held here, so no signal for this wait can be lost.
    std::uint64_t stale = 0;
    (void)!read(eventFd_, &stale, sizeof stale);
    wanted_ = std::max<std::size_t>(count, 1);
  }
  // Polls without the mutex, so that the producer can push meanwhile.
  pollfd fds[2] = {{eventFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  (void)poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
  // Disarms after a time-out or a wake through `wakeFd`, where nothing else has reset `wanted_`.
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_ = 0;
}

ByteRing::ReadEnd ByteRing::Read(std::uint8_t* out, std::size_t count,
                                 std::chrono::milliseconds timeout, std::size_t* taken) {
  // Fixed once, so bytes trickling in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t done = 0;
  for (;;) {
    if (closed_) {
      *taken = done;
      return ReadEnd::Closed;
    }
    // Taking piece by piece frees room for the producer, so a read may ask for more than the
    // ring's capacity.
    done += TakeLocked(out + done, count - done);
    if (done == count) {
      *taken = done;
      return ReadEnd::Complete;
    }
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Bytes may have arrived between the time-out and regaining the mutex, so take once more. If
      // the ring closed instead, what was taken earlier is still reported.
      if (!closed_) done += TakeLocked(out + done, count - done);
      *taken = done;
      if (closed_) return ReadEnd::Closed;
      return done == count ? ReadEnd::Complete : ReadEnd::TimedOut;
    }
  }
}

}  // namespace kv::usb::ftdi
