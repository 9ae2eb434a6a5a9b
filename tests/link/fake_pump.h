// A stand-in for the data pump: serves one record's pipe on a thread, records
// every message the library writes and answers through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/link/device_table.h"
#include "platform/pipe.h"

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;

class FakePump {
 public:
  // Answers one message; write replies with Reply().
  using Handler = std::function<void(FakePump&, const Bytes& message)>;

  FakePump(DeviceContext& record, const std::string& path, Handler handler);
  ~FakePump();

  void Reply(const Bytes& bytes);
  // Closes the pump's end, as a pump that dies does. Call it from the handler.
  void Disconnect();
  // Messages received so far.
  std::vector<Bytes> Messages();
  // Waits (bounded) until `count` messages have arrived.
  bool AwaitMessages(std::size_t count, int timeoutMs = 2000);

 private:
  DeviceContext& record_;
  std::unique_ptr<platform::PipeServer> server_;
  Handler handler_;
  std::mutex mutex_;
  std::vector<Bytes> messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The plain command bytes inside a recorded 16-byte request.
Bytes CommandOf(const Bytes& message);

// The capture reply a pump sends for 'S' n: header, then pair k = (k, -k).
Bytes CaptureReply(int pairs, const Bytes& header = {0xA5, 0x5A, 0xF0, 0x0F});

}  // namespace kv::test
