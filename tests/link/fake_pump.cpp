/*
 * Plays the pump's side of a record's pipe. The constructor makes the server end, gives the client
 * end to the record and starts a thread that stores each message and then passes it to the
 * handler. Replies may come from the handler or straight from the test.
 */
#include "fake_pump.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "protocol/pipe_protocol.h"

namespace kv::test {

FakePump::FakePump(DeviceContext& record, const std::string& path, Handler handler)
    : record_(record), handler_(std::move(handler)) {
  std::string error;
  server_ = platform::PipeServer::Create(path, &error);
  EXPECT_NE(server_, nullptr) << error;
  platform::PipeStatus status;
  record_.pipeHandle = platform::PipeClient::Connect(path, &status);
  EXPECT_EQ(server_->Accept(2000), platform::PipeStatus::Ok);
  record_.linkOpen = 1;
  thread_ = std::thread([this] {
    std::uint8_t buffer[64];
    while (!stop_) {
      std::size_t length = 0;
      // The 20 ms limit brings the loop back to stop_ when no message comes; without it the
      // destructor's join could hang.
      const auto read = server_->ReadMessage(buffer, sizeof buffer, &length, 20);
      if (read == platform::PipeStatus::Closed) break;
      if (read != platform::PipeStatus::Ok) continue;
      Bytes message(buffer, buffer + length);
      {
        // The lock ends before the handler runs, so a handler may call Messages(). A request is
        // also on record before its reply goes out.
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
      }
      if (handler_) handler_(*this, message);
    }
  });
}

FakePump::~FakePump() {
  stop_ = true;
  // The thread uses the server, the handler and the message list, so it has to end before they are
  // destroyed.
  thread_.join();
  record_.pipeHandle.reset();
  record_.linkOpen = 0;
}

void FakePump::Reply(const Bytes& bytes) { server_->Write(bytes.data(), bytes.size()); }

void FakePump::Disconnect() { server_->Close(); }

std::vector<Bytes> FakePump::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool FakePump::AwaitMessages(std::size_t count, int timeoutMs) {
  const std::uint64_t start = platform::TickCountMs();
  while (Messages().size() < count) {
    if (platform::TickCountMs() - start > static_cast<std::uint64_t>(timeoutMs)) return false;
    platform::SleepMs(1);
  }
  return true;
}

Bytes CommandOf(const Bytes& message) {
  protocol::PipeRequest request;
  if (protocol::ParsePipeRequest(message.data(), message.size(), &request) !=
      protocol::ParseStatus::Ok) {
    return {};
  }
  std::uint8_t plain[protocol::kFrameCapacity];
  const int n = protocol::DecodeFrame(request.frame, request.frameLength, plain, sizeof plain);
  return n < 0 ? Bytes{} : Bytes(plain, plain + n);
}

Bytes CaptureReply(int pairs, const Bytes& header) {
  Bytes reply(header);
  for (int k = 0; k < pairs; ++k) {
    const auto i = static_cast<std::uint16_t>(k);
    // The value wraps to 16 bits: pair 1 has q = 0xFFFF, sent as FF FF.
    const auto q = static_cast<std::uint16_t>(-k);
    reply.insert(reply.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(q >> 8)});
  }
  return reply;
}

}  // namespace kv::test
