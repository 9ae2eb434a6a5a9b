/*
 * Plays a USB bus in memory: a test feeds bytes into a port, and the code under test lists the
 * bus, opens an entry by index and reads through a device that forwards to that port. Listing must
 * come before opening, because an index refers to the list built last. Each port guards its state
 * with its own mutex. No thread delivers delayed bytes; they enter the queue when a call that
 * inspects it finds them due. Ports and bus write to one shared event log, after releasing their
 * own locks.
 */
#include "fake_bus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace kv::test {

// ---- event log ----

void EventLog::Add(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding
// events.
std::vector<std::string> EventLog::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::Matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& event : Events()) {
    if (event.compare(0, prefix.size(), prefix) == 0) out.push_back(event);
  }
  return out;
}

// A negative start counts as 0 and one past the end finds nothing. Events are only ever appended,
// so an index stays valid, and passing the last result plus one checks that events came in order.
int EventLog::Find(const std::string& event, int from) const {
  const std::vector<std::string> events = Events();
  for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < events.size(); ++i) {
    if (events[i] == event) return static_cast<int>(i);
  }
  return -1;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminator.
  char part[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(part, sizeof part, out.empty() ? "%02X" : " %02X", b);
    out += part;
  }
  return out;
}

// The condition is tested before the clock, so even a bound of 0 tests it once. It runs with no
// lock held and may call the ports and the log.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const std::uint64_t start = platform::TickCountMs();
  while (!condition()) {
    if (platform::TickCountMs() - start > static_cast<std::uint64_t>(timeoutMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- port ----

FakePort::FakePort(std::string name, std::shared_ptr<EventLog> log)
    : name_(std::move(name)), log_(std::move(log)) {}

void FakePort::Feed(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  // The ledger must hear of every byte that enters or leaves the queue, under the same lock, or
  // its loss positions would no longer match the queue.
  ledger_.Stored(bytes.size());
  arrived_.notify_all();
}

void FakePort::FeedGap(std::uint64_t lostBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes already due arrived before the gap, so they must be in the queue before the loss is
  // recorded behind them.
  SettleLocked();
  ledger_.Lost(lostBytes);
}

void FakePort::FeedAfter(int delayMs, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  scheduled_.push_back({platform::TickCountMs() + static_cast<std::uint64_t>(delayMs), bytes});
}

void FakePort::CancelScheduled() {
  std::lock_guard<std::mutex> lock(mutex_);
  scheduled_.clear();
}

void FakePort::OnWrite(std::function<void(const Bytes&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onWrite_ = std::move(hook);
}

std::vector<Bytes> FakePort::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// Not const, because looking at the queue first moves the due bytes into it.
std::size_t FakePort::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  SettleLocked();
  return rx_.size();
}

bool FakePort::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int FakePort::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

void FakePort::FailOpens(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failOpens_ = count;
}

std::uint32_t FakePort::baud() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return baud_;
}
std::uint32_t FakePort::readTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readTimeoutMs_;
}
std::uint32_t FakePort::writeTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeTimeoutMs_;
}
int FakePort::latencyMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latencyMs_;
}

// Moves the scheduled bytes that are due into the queue. The caller holds the mutex.
void FakePort::SettleLocked() {
  const std::uint64_t now = platform::TickCountMs();
  // In order of arrival, so that two feeds with the same delay keep their order.
  std::stable_sort(scheduled_.begin(), scheduled_.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
  // After the sort the due entries stand at the front, so the loop can stop at the first later one
  // and a single erase removes them. With a delay of 0 the bytes arrive at the next call that
  // settles.
  auto due = scheduled_.begin();
  while (due != scheduled_.end() && due->due <= now) {
    rx_.insert(rx_.end(), due->bytes.begin(), due->bytes.end());
    ledger_.Stored(due->bytes.size());
    ++due;
  }
  scheduled_.erase(scheduled_.begin(), due);
}

void FakePort::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
  }
  log_->Add("unplug " + name_);
}

bool FakePort::TryOpen() {
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A port that is already open refuses a second open without logging it. After an unplug it may
    // be opened anew even though the old device was not closed.
    if (open_ && !gone_) return false;
    gone_ = false;
    // A negative count is never used up, so every open fails. A count of 2 fails two opens and
    // lets the third succeed.
    if (failOpens_ < 0) {
      opened = false;
    } else if (failOpens_ > 0) {
      --failOpens_;
    } else {
      open_ = true;
      ++opens_;
      opened = true;
    }
  }
  log_->Add((opened ? "open " : "open failed ") + name_);
  return opened;
}

// Only the open mark changes. Queued bytes and settings stay, so the next open finds them until a
// purge or a new setting.
void FakePort::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  log_->Add("close " + name_);
}

usb::Status FakePort::Read(void* buffer, std::uint32_t count, std::uint32_t* read) {
  std::unique_lock<std::mutex> lock(mutex_);
  *read = 0;
  if (gone_) return usb::Status::InvalidHandle;
  const std::uint64_t start = platform::TickCountMs();
  // The shorter of the two bounds counts: a time-out of 3000 ms waits 50 ms, one of 10 ms waits
  // 10. Before SetTimeouts is called the bound is 0 and a read returns at once.
  const std::uint64_t waitMs = std::min<std::uint64_t>(readTimeoutMs_, kReadWaitCapMs);
  for (;;) {
    SettleLocked();
    if (rx_.size() >= count || platform::TickCountMs() - start >= waitMs) break;
    // The wait releases the mutex so that Feed can get in. It lasts a millisecond at most because
    // scheduled bytes fall due without a notification and must be looked for again.
    arrived_.wait_for(lock, std::chrono::milliseconds(1));
  }
  // A time-out is not an error: asked for 4 bytes with 2 queued, the read returns those 2 and Ok.
  const std::size_t n = std::min<std::size_t>(count, rx_.size());
  if (n > 0) std::memcpy(buffer, rx_.data(), n);
  TakeLocked(n);
  *read = static_cast<std::uint32_t>(n);
  lock.unlock();
  // Logs the count asked for, not the count delivered, so the event does not depend on timing.
  log_->Add("read " + name_ + " " + std::to_string(count));
  return usb::Status::Ok;
}

usb::Status FakePort::Write(const void* data, std::uint32_t count, std::uint32_t* written) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const Bytes copy(bytes, bytes + count);
  std::function<void(const Bytes&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *written = 0;
    if (gone_) return usb::Status::InvalidHandle;
    writes_.push_back(copy);
    // The hook is copied out and called after the lock is gone, since it may well feed this same
    // port and the mutex cannot be locked twice by one thread.
    hook = onWrite_;
  }
  *written = count;
  // Logged before the hook runs, so whatever the hook causes appears after the write that
  // triggered it.
  log_->Add("write " + name_ + " " + Hex(copy));
  if (hook) hook(copy);
  return usb::Status::Ok;
}

usb::Status FakePort::SetBaudRate(std::uint32_t baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  baud_ = baud;
  return usb::Status::Ok;
}

usb::Status FakePort::Purge(std::uint32_t mask) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes already due belong to the queue and are purged with it; those scheduled for later
    // survive and still arrive.
    SettleLocked();
    if (mask & usb::kPurgeRx) {
      rx_.clear();
      ledger_.Cleared();
    }
  }
  log_->Add("purge " + name_ + " " + std::to_string(mask));
  return usb::Status::Ok;
}

usb::Status FakePort::SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  readTimeoutMs_ = readMs;
  writeTimeoutMs_ = writeMs;
  return usb::Status::Ok;
}

usb::Status FakePort::GetQueueStatus(std::uint32_t* queued) {
  std::lock_guard<std::mutex> lock(mutex_);
  *queued = 0;
  if (gone_) return usb::Status::InvalidHandle;
  SettleLocked();
  *queued = static_cast<std::uint32_t>(rx_.size());
  return usb::Status::Ok;
}

// Removes bytes from the front of the queue and from the ledger together. The caller holds the
// mutex and asks for no more than is queued.
void FakePort::TakeLocked(std::size_t count) {
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(count));
  ledger_.Taken(count);
}

// Answers Ok whether the bytes came or the time ran out, so the caller has to check the queue
// itself.
usb::Status FakePort::WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd) {
  (void)wakeFd;  // the short cap stands in for it
  std::unique_lock<std::mutex> lock(mutex_);
  if (gone_) return usb::Status::InvalidHandle;
  const std::uint64_t start = platform::TickCountMs();
  const std::uint64_t waitMs = static_cast<std::uint64_t>(std::min(timeoutMs, kQueueWaitCapMs));
  for (;;) {
    SettleLocked();
    if (rx_.size() >= count || platform::TickCountMs() - start >= waitMs) break;
    arrived_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return usb::Status::Ok;
}

// On InvalidHandle both outputs stay untouched, unlike GetQueueStatus, which zeroes its output
// first.
usb::Status FakePort::GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return usb::Status::InvalidHandle;
  const usb::LossLedger::Loss loss = ledger_.Next();
  *before = static_cast<std::uint32_t>(loss.before);
  *lost = loss.lost;
  return usb::Status::Ok;
}

usb::Status FakePort::SetLatencyTimer(std::uint8_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  latencyMs_ = ms;
  return usb::Status::Ok;
}

usb::Status FakePort::CyclePort() {
  log_->Add("cycle " + name_);
  return usb::Status::Ok;
}

// ---- bus ----

namespace {

// The handle given to the code under test. It shares ownership of the port, so the port outlives
// its removal from the bus, and destroying the handle is what closes it.
class FakeDevice final : public usb::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakePort> port) : port_(std::move(port)) {}
  ~FakeDevice() override { port_->Close(); }

  usb::Status Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    return port_->Read(buffer, count, read);
  }
  usb::Status Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
    return port_->Write(data, count, written);
  }
  usb::Status SetBaudRate(std::uint32_t baud) override { return port_->SetBaudRate(baud); }
  usb::Status Purge(std::uint32_t mask) override { return port_->Purge(mask); }
  usb::Status SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override {
    return port_->SetTimeouts(readMs, writeMs);
  }
  usb::Status GetQueueStatus(std::uint32_t* queued) override {
    return port_->GetQueueStatus(queued);
  }
  usb::Status WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd) override {
    return port_->WaitQueued(count, timeoutMs, wakeFd);
  }
  usb::Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) override {
    return port_->GetQueueLoss(before, lost);
  }
  usb::Status SetLatencyTimer(std::uint8_t ms) override { return port_->SetLatencyTimer(ms); }
  usb::Status CyclePort() override { return port_->CyclePort(); }

 private:
  std::shared_ptr<FakePort> port_;
};

}  // namespace

FakeBus::FakeBus() : log_(std::make_shared<EventLog>()) {}

std::shared_ptr<FakePort> FakeBus::Add(const std::string& name, const std::string& description,
                                       const std::string& serial, bool heldElsewhere) {
  auto port = std::make_shared<FakePort>(name, log_);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({description, serial, heldElsewhere, port});
  return port;
}

void FakeBus::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the current entries change. The list built last keeps its copy, so indices taken from it
  // do not shift until the next listing.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.port->name() == name; }),
                 entries_.end());
}

usb::Status FakeBus::ListDevices(std::vector<usb::DeviceInfo>* list) {
  std::lock_guard<std::mutex> lock(mutex_);
  listed_ = entries_;
  list->clear();
  for (const Entry& entry : listed_) {
    usb::DeviceInfo info;
    // An entry shows as opened also while the code under test holds it itself. IsOpen takes the
    // port's mutex inside the bus's; the ports never call the bus, so the order cannot reverse.
    info.flags = (entry.heldElsewhere || entry.port->IsOpen()) ? usb::kFlagOpened : 0;
    info.serial = entry.serial;
    info.description = entry.description;
    list->push_back(info);
  }
  return usb::Status::Ok;
}

usb::Status FakeBus::Open(std::uint32_t index, std::unique_ptr<usb::Device>* device) {
  std::shared_ptr<FakePort> port;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the first listing the list is empty, so every index ends here.
    if (index >= listed_.size()) return usb::Status::DeviceNotFound;
    port = listed_[index].port;
    held = listed_[index].heldElsewhere;
  }
  // A held entry fails without touching the port, so it uses up none of the failures set by
  // FailOpens.
  if (held) {
    log_->Add("open failed " + port->name());
    return usb::Status::DeviceNotOpened;
  }
  // Called after the bus mutex is released; TryOpen writes its own event.
  if (!port->TryOpen()) return usb::Status::DeviceNotOpened;
  *device = std::make_unique<FakeDevice>(port);
  return usb::Status::Ok;
}

}  // namespace kv::test
