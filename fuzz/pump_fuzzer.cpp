// The pump's request handling, in process, against a scripted bus: the
// client's messages and the receiver's bytes both come from the input.
//
// The pump's waits run on a virtual clock (virtual_clock.cpp), so that a
// sleep costs nothing and every idle limit passes at once when no more data
// can come. The scripted interfaces never wait: what is not there when asked
// never arrives.
//
// Input: a list of records, each starting with a tag byte t:
//   t % 5 == 0  a client message: a length byte (cut to 64), then its bytes
//   t % 5 == 1  data-interface bytes: a length byte, then the bytes
//   t % 5 == 2  a long run on the data interface: a 16-bit little-endian
//               length, then the byte every one of them holds
//   t % 5 == 3  command-interface bytes: a length byte, then the bytes
//   t % 5 == 4  a loss on the data interface after what it holds so far: a
//               byte, the lost bytes in units of 512
// The first byte's low bit puts a tracking generator on the bus; its replies
// are those of the command interface.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/usb/loss_ledger.h"
#include "platform/usb/usb.h"
#include "pump/data_pump.h"


namespace {

using namespace kv;

constexpr std::size_t kMaxMessages = 48;
constexpr std::size_t kMaxDeviceBytes = 256 * 1024;
constexpr int kAcceptTimeoutMs = 1000;
constexpr int kReaderWaitMs = 100;
constexpr std::size_t kLargestFrame = protocol::kFrameCapacity;

// One interface as the pump sees it: bytes queued from the start, losses
// reported where they fall, writes counted. `taken` is the read position.
struct Script {
  std::vector<std::uint8_t> bytes;
  std::uint64_t taken = 0;
  usb::LossLedger losses;
  std::size_t gaps = 0;  // losses scripted
  std::size_t writes = 0;
  std::size_t longestWrite = 0;

  std::uint32_t Queued() const { return static_cast<std::uint32_t>(bytes.size() - taken); }
  void Append(const std::uint8_t* from, std::size_t count) {
    bytes.insert(bytes.end(), from, from + count);
    losses.Stored(count);
  }
  void AppendRun(std::size_t count, std::uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    losses.Stored(count);
  }
  void Lose(std::uint64_t count) {
    losses.Lost(count);
    ++gaps;
  }
};

class ScriptedDevice : public usb::Device {
 public:
  explicit ScriptedDevice(Script& script) : s_(script) {}

  usb::Status Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    const std::uint32_t n = std::min(count, s_.Queued());
    if (n > 0) std::memcpy(buffer, s_.bytes.data() + s_.taken, n);
    s_.taken += n;
    s_.losses.Taken(n);
    *read = n;
    return usb::Status::Ok;
  }
  usb::Status Write(const void*, std::uint32_t count, std::uint32_t* written) override {
    ++s_.writes;
    s_.longestWrite = std::max<std::size_t>(s_.longestWrite, count);
    *written = count;
    return usb::Status::Ok;
  }
  usb::Status SetBaudRate(std::uint32_t) override { return usb::Status::Ok; }
  usb::Status Purge(std::uint32_t mask) override {
    if (mask & usb::kPurgeRx) {
      s_.taken = s_.bytes.size();
      s_.losses.Cleared();
    }
    return usb::Status::Ok;
  }
  usb::Status SetTimeouts(std::uint32_t, std::uint32_t) override { return usb::Status::Ok; }
  usb::Status GetQueueStatus(std::uint32_t* queued) override {
    *queued = s_.Queued();
    return usb::Status::Ok;
  }
  usb::Status WaitQueued(std::uint32_t count, int timeoutMs, int) override {
    if (s_.Queued() >= count) return usb::Status::Ok;
    platform::SleepMs(timeoutMs);  // nothing more will come
    return usb::Status::Ok;
  }
  // As the interface's contract has it: the oldest gap not yet passed, once
  // when it lies at the read position, else until it does.
  usb::Status GetQueueLoss(std::uint32_t* before, std::uint64_t* lost) override {
    const usb::LossLedger::Loss loss = s_.losses.Next();
    *before = static_cast<std::uint32_t>(loss.before);
    *lost = loss.lost;
    return usb::Status::Ok;
  }
  usb::Status SetLatencyTimer(std::uint8_t) override { return usb::Status::Ok; }
  usb::Status CyclePort() override { return usb::Status::Ok; }

 private:
  Script& s_;
};

class ScriptedBus : public usb::Bus {
 public:
  ScriptedBus(Script& data, Script& command, bool generator) : data_(data), command_(command) {
    entries_ = {{0, "Scan receiverA", "10001234A"}, {0, "Scan receiverB", "10001234B"}};
    if (generator) entries_.push_back({0, "Generator  T 1", "20005678"});
  }
  usb::Status ListDevices(std::vector<usb::DeviceInfo>* list) override {
    list->clear();
    for (const Entry& e : entries_) {
      usb::DeviceInfo info;
      info.flags = e.flags;
      info.description = e.description;
      info.serial = e.serial;
      list->push_back(info);
    }
    return usb::Status::Ok;
  }
  usb::Status Open(std::uint32_t index, std::unique_ptr<usb::Device>* device) override {
    if (index >= entries_.size()) return usb::Status::DeviceNotFound;
    *device = std::make_unique<ScriptedDevice>(index == 0 ? data_ : command_);
    return usb::Status::Ok;
  }

 private:
  struct Entry {
    std::uint32_t flags;
    const char* description;
    const char* serial;
  };
  Script& data_;
  Script& command_;
  std::vector<Entry> entries_;
};

// Reads the client's end of each input's pipe, as the library does, until the
// pump has gone. One thread serves the whole run: the sanitizer keeps a record
// of every thread ever started and stops the process after about four million,
// so a thread per input would end a long run early and grow its memory by
// each input.
class ReplyReader {
 public:
  struct Totals {
    std::size_t largestReply = 0;
    std::uint64_t replied = 0;
  };

  ReplyReader() : thread_([this] { Run(); }) {}

  // Starts reading `client`; it stays valid until Finish returns.
  void Start(platform::PipeClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = client;
    wake_.notify_all();
  }

  // Waits until the pump has gone and everything it wrote was read.
  Totals Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return client_ == nullptr; });
    return totals_;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      platform::PipeClient* client;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return client_ != nullptr; });
        client = client_;
      }
      Totals totals;
      for (;;) {
        totals.largestReply = std::max(totals.largestReply, client->NextMessageBytes());
        std::size_t read = 0;
        if (client->Read(buffer.data(), buffer.size(), &read, kReaderWaitMs) ==
            platform::PipeStatus::Closed) {
          break;
        }
        totals.replied += read;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      totals_ = totals;
      client_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  platform::PipeClient* client_ = nullptr;  // the one being read; null between inputs
  Totals totals_;
  std::thread thread_;  // last: it starts once the rest is made
};

// Made on first use and never destroyed: its thread waits for the next input
// until the process ends.
ReplyReader& Reader() {
  static ReplyReader* reader = new ReplyReader;
  return *reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool generator = data[0] & 1;
  std::vector<std::vector<std::uint8_t>> messages;
  Script dataScript, commandScript;
  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t tag = data[at++];
    if (tag % 5 == 2) {
      if (size - at < 3) break;
      const std::size_t length = data[at] | (data[at + 1] << 8);
      dataScript.AppendRun(length, data[at + 2]);
      at += 3;
    } else if (tag % 5 == 4) {
      if (at >= size) break;
      dataScript.Lose(std::uint64_t{data[at++]} * 512);
    } else {
      if (at >= size) break;
      const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
      ++at;
      const std::uint8_t* bytes = data + at;
      at += length;
      if (tag % 5 == 0) {
        if (length == 0) continue;  // an empty message is no message for the client
        messages.emplace_back(bytes, bytes + std::min(length, platform::PipeServer::kInMessageMax));
      } else if (tag % 5 == 1) {
        dataScript.Append(bytes, length);
      } else {
        commandScript.Append(bytes, length);
      }
    }
    if (messages.size() > kMaxMessages || dataScript.bytes.size() > kMaxDeviceBytes) return -1;
  }

  const std::uint64_t dataFed = dataScript.bytes.size();
  const std::uint64_t commandFed = commandScript.bytes.size();
  const std::size_t gaps = dataScript.gaps;
  ScriptedBus bus(dataScript, commandScript, generator);
  pump::DataPump pump(bus);
  KV_FUZZ_CHECK(pump.OpenReceiver());

  const std::string path = fuzz::ScratchDir() + "/pump";
  std::string error;
  std::unique_ptr<platform::PipeServer> pipe = platform::PipeServer::Create(path, &error);
  KV_FUZZ_CHECK(pipe != nullptr);
  platform::PipeStatus status;
  std::unique_ptr<platform::PipeClient> client = platform::PipeClient::Connect(path, &status);
  KV_FUZZ_CHECK(client != nullptr);
  KV_FUZZ_CHECK(pipe->Accept(kAcceptTimeoutMs) == platform::PipeStatus::Ok);
  for (const auto& message : messages) {
    KV_FUZZ_CHECK(client->Write(message.data(), message.size()) == platform::PipeStatus::Ok);
  }

  // The client reads everything the pump replies, as the library does, until
  // the pump has gone. Its last message ends the pump, once all before it
  // have been served.
  const auto* exit = reinterpret_cast<const std::uint8_t*>(protocol::pump_command::kExit);
  KV_FUZZ_CHECK(client->Write(exit, protocol::kPumpCommandSize) == platform::PipeStatus::Ok);
  ReplyReader& reader = Reader();
  reader.Start(client.get());
  const pump::PumpEnd end = pump.Serve(*pipe);
  pipe->Close();
  const auto [largestReply, replied] = reader.Finish();

  // The client never leaves first: the pump ends on an exit command, at the
  // latest the one that comes last.
  KV_FUZZ_CHECK(end == pump::PumpEnd::ExitCommand);
  // Only frames reach the receiver, and nothing longer than a request holds.
  KV_FUZZ_CHECK(commandScript.longestWrite <= kLargestFrame);
  KV_FUZZ_CHECK(dataScript.writes == 0);
  // The pump invents no data: it relays what the interfaces gave, and adds
  // only serial replies (to 4-byte messages) and gap notices (one at most
  // per loss).
  std::size_t pumpCommands = 0;
  for (const auto& message : messages) pumpCommands += message.size() == protocol::kPumpCommandSize;
  KV_FUZZ_CHECK(replied <= dataFed + commandFed + protocol::kSerialReplySize * pumpCommands +
                               protocol::kGapNoticeBytes * gaps);
  // Replies are relay pieces, headers, serials and notices: never more than
  // the relay buffer in one message.
  KV_FUZZ_CHECK(largestReply <= pump::kRelayBufferBytes);
  return 0;
}
