// A scripted USB bus for the pump's tests: list entries with flags and texts,
// interfaces that serve bytes the test feeds them and record what the pump did
// to them, in one event log shared by the whole bus.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/loss_ledger.h"
#include "platform/usb/usb.h"

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;

// Everything the pump did on the bus, in order: "open data", "write cmd 54 C0",
// "read data 2048", "purge cmd 3", "cycle data", "close tg", ...
class EventLog {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  // Events that start with `prefix`, in order.
  std::vector<std::string> Matching(const std::string& prefix) const;
  // Index of the first event equal to `event` at or after `from`, or -1.
  int Find(const std::string& event, int from = 0) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// One interface of the bus. Bytes fed to it are what the pump reads.
class FakePort {
 public:
  FakePort(std::string name, std::shared_ptr<EventLog> log);

  const std::string& name() const { return name_; }

  void Feed(const Bytes& bytes);
  // Bytes that arrive `delayMs` from now.
  void FeedAfter(int delayMs, const Bytes& bytes);
  // Drops what FeedAfter scheduled and has not arrived yet (the receiver stops).
  void CancelScheduled();
  // `lostBytes` that would have followed what has arrived so far were lost:
  // the queue overflowed there (reported by GetQueueLoss).
  void FeedGap(std::uint64_t lostBytes);
  // Runs on the pump's thread after every write, with the bytes written.
  void OnWrite(std::function<void(const Bytes&)> hook);

  std::vector<Bytes> Writes() const;
  std::size_t Queued();
  bool IsOpen() const;
  int OpenCount() const;
  // Opens that fail before one succeeds; -1: every open fails.
  void FailOpens(int count);
  // The device leaves the bus: every call on the open interface answers
  // InvalidHandle until it is opened anew.
  void Unplug();

  std::uint32_t baud() const;
  std::uint32_t readTimeoutMs() const;
  std::uint32_t writeTimeoutMs() const;
  int latencyMs() const;  // -1: never set

  // The device side, called through the Device the bus hands out.
  bool TryOpen();
  void Close();
  usb::Status Read(void* buffer, std::uint32_t count, std::uint32_t* read);
  usb::Status Write(const void* data, std::uint32_t count, std::uint32_t* written);
  usb::Status SetBaudRate(std::uint32_t baud);
  usb::Status Purge(std::uint32_t mask);
  usb::Status SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs);
  usb::Status GetQueueStatus(std::uint32_t* queued);
  usb::Status WaitQueued(std::uint32_t count, int timeoutMs, int wakeFd);
  usb::Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost);
  usb::Status SetLatencyTimer(std::uint8_t ms);
  usb::Status CyclePort();

  // A read that cannot be served at once waits at most this long, however
  // long the pump's read time-out is: the pump must not rely on the wait.
  static constexpr int kReadWaitCapMs = 50;
  // WaitQueued returns after at most this long: the pump must look again.
  static constexpr int kQueueWaitCapMs = 5;

 private:
  struct Scheduled {
    std::uint64_t due;
    Bytes bytes;
  };
  void SettleLocked();
  void TakeLocked(std::size_t count);

  const std::string name_;
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  Bytes rx_;
  usb::LossLedger ledger_;  // where rx_ lost bytes
  std::vector<Scheduled> scheduled_;
  std::vector<Bytes> writes_;
  std::function<void(const Bytes&)> onWrite_;
  bool open_ = false;
  bool gone_ = false;
  int opens_ = 0;
  int failOpens_ = 0;
  std::uint32_t baud_ = 0;
  std::uint32_t readTimeoutMs_ = 0;
  std::uint32_t writeTimeoutMs_ = 0;
  int latencyMs_ = -1;
};

class FakeBus : public usb::Bus {
 public:
  FakeBus();

  // Adds an entry; `heldElsewhere` lists it as open by another program (and
  // then it does not open). The port is named `name` in the event log.
  std::shared_ptr<FakePort> Add(const std::string& name, const std::string& description,
                                const std::string& serial, bool heldElsewhere = false);
  // Takes the entry of port `name` off the bus (as if unplugged).
  void Remove(const std::string& name);

  const std::shared_ptr<EventLog>& log() const { return log_; }

  usb::Status ListDevices(std::vector<usb::DeviceInfo>* list) override;
  usb::Status Open(std::uint32_t index, std::unique_ptr<usb::Device>* device) override;

 private:
  struct Entry {
    std::string description;
    std::string serial;
    bool heldElsewhere = false;
    std::shared_ptr<FakePort> port;
  };
  std::mutex mutex_;
  std::shared_ptr<EventLog> log_;
  std::vector<Entry> entries_;
  std::vector<Entry> listed_;  // the list built last
};

// Hex of bytes as the event log writes them: "54 C0".
std::string Hex(const Bytes& bytes);

// Polls `condition` every millisecond for at most timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace kv::test
