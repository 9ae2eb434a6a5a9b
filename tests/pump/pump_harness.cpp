/*
 * Runs the pump on a thread of its own and plays the client at the other end of its pipe, so that
 * a test drives both from one object. Requests leave through Raw as whole messages. Replies come
 * back through two bounded readers, one for a known length and one for whatever arrives before a
 * quiet spell. The receiver goes on the bus before the start, and a start counts as good only once
 * the pipe has accepted the client. On destruction the client goes first, since its leaving is
 * what ends a serving pump.
 */
#include "pump_harness.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "test_support.h"

namespace kv::test {
namespace {

constexpr int kConnectTimeoutMs = 3000;
// A pump whose client has gone ends within its own bounded waits; this is
// far beyond them.
constexpr int kEndTimeoutMs = 10000;
constexpr int kReadPollMs = 5;

}  // namespace

pump::PumpTimings FastTimings() {
  pump::PumpTimings t;
  // Tests feed the late part of a reply after 40 ms, so this must stay well above that. The long
  // time-out must stay above eight times this value, as the long-reply test asserts.
  t.replyTimeoutMs = 150;
  t.longReplyTimeoutMs = 4000;
  t.shortReplyPauseMs = 20;
  t.portResetPauseMs = 200;
  t.openRetryPauseMs = 1;
  t.clientWaitMs = 3000;
  t.commandFlushMs = 100;
  return t;
}

PumpHarness::PumpHarness(const pump::PumpTimings& timings)
    : timings_(timings), path_(RuntimeDir() + "/" + protocol::PipeName('A')) {}

PumpHarness::~PumpHarness() {
  CloseClient();
  // Not joinable when the test never started the thread, for instance because it called the pump
  // directly.
  if (thread_.joinable()) {
    if (!WaitEnd(kEndTimeoutMs)) {
      std::fprintf(stderr, "the pump's thread did not end after its client left\n");
      std::_Exit(3);  // joining would hang the test program
    }
    thread_.join();
  }
}

void PumpHarness::AddReceiver(bool withGenerator) {
  data = bus.Add("data", "Kelvane Scan A", std::string(kReceiverSerial) + "A");
  cmd = bus.Add("cmd", "Kelvane Scan B", std::string(kReceiverSerial) + "B");
  if (withGenerator) tg = bus.Add("tg", "Kelvane GenT 1", kGeneratorSerial);
}

void PumpHarness::StartWithoutClient() {
  thread_ = std::thread([this] {
    // The result is stored before the flag is raised, so whoever sees ended_ true reads the final
    // end_.
    end_ = pump::RunDataPump(bus, path_, timings_);
    ended_ = true;
  });
}

bool PumpHarness::Start() {
  StartWithoutClient();
  const bool connected = WaitUntil(
      [this] {
        // A pump that has ended will accept no client: polling stops early, client_ is still null
        // and Start returns false.
        if (ended_) return true;
        platform::PipeStatus status;
        client_ = platform::PipeClient::Connect(path_, &status);
        return client_ != nullptr;
      },
      kConnectTimeoutMs);
  return connected && client_ != nullptr;
}

bool PumpHarness::WaitEnd(int timeoutMs) {
  return WaitUntil([this] { return ended_.load(); }, timeoutMs);
}

void PumpHarness::Request(protocol::Opcode opcode, std::initializer_list<std::uint8_t> command,
                          std::uint32_t replyLength) {
  Request(opcode, Bytes(command), replyLength);
}

void PumpHarness::Request(protocol::Opcode opcode, const Bytes& plain, std::uint32_t replyLength) {
  std::uint8_t message[protocol::kPipeRequestSize];
  ASSERT_TRUE(protocol::BuildPipeRequest(opcode, plain.data(), plain.size(), replyLength,
                                         message));
  Raw(Bytes(message, message + sizeof message));
}

void PumpHarness::Raw(const Bytes& message) {
  // ASSERT leaves only this function; the calling test runs on after the failure.
  ASSERT_TRUE(client_);
  ASSERT_EQ(client_->Write(message.data(), message.size()), platform::PipeStatus::Ok);
}

void PumpHarness::Command(const char (&command)[protocol::kPumpCommandSize]) {
  Raw(Bytes(command, command + protocol::kPumpCommandSize));
}

Bytes PumpHarness::Read(std::size_t count, int timeoutMs) {
  Bytes out(count);
  std::size_t have = 0;
  const std::uint64_t start = platform::TickCountMs();
  while (client_ && have < count &&
         platform::TickCountMs() - start < static_cast<std::uint64_t>(timeoutMs)) {
    std::size_t got = 0;
    client_->Read(out.data() + have, count - have, &got, kReadPollMs);
    have += got;
  }
  // Cut to what came: 2048 of 4096 bytes in time give a result of 2048, without zeros behind them.
  out.resize(have);
  return out;
}

Bytes PumpHarness::ReadQuiet(int quietMs) {
  Bytes out;
  std::uint8_t buffer[65536];
  // The quiet time starts anew with each piece, so this does not return while pieces keep coming
  // faster than quietMs.
  while (client_) {
    std::size_t got = 0;
    client_->Read(buffer, sizeof buffer, &got, quietMs);
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

void PumpHarness::CloseClient() { client_.reset(); }

Bytes Pattern(std::size_t count, std::uint8_t seed) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The last term shifts each run of 256 bytes by 7, else the pattern would repeat there: with
    // seed 1, out[0] is 1 and out[256] is 8.
    out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8) * 7);
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Frame(std::initializer_list<std::uint8_t> command) {
  const std::vector<std::uint8_t> plain(command);
  std::uint8_t frame[protocol::kFrameCapacity];
  const std::size_t n =
      protocol::FrameCommand(plain.data(), plain.size(), frame, sizeof frame);
  return Bytes(frame, frame + n);
}

Bytes SerialBytes(const char* serial) {
  // A short serial number is padded with zeros; a longer one is cut.
  Bytes out(protocol::kSerialReplySize, 0);
  for (std::size_t i = 0; i < out.size() && serial[i]; ++i) {
    out[i] = static_cast<std::uint8_t>(serial[i]);
  }
  return out;
}

}  // namespace kv::test
