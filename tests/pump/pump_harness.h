// Runs the data pump on a thread of the test against a FakeBus, with a real
// pipe in the test's runtime folder and the test as its client.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "fake_bus.h"
#include "platform/pipe.h"
#include "protocol/pipe_protocol.h"
#include "pump/data_pump.h"

namespace kv::test {

// The pump's waits, shortened so that time-outs and pauses cost little.
pump::PumpTimings FastTimings();

// The receiver of most tests: serial 10001234, tracking generator 20005678.
constexpr char kReceiverSerial[] = "10001234";
constexpr char kGeneratorSerial[] = "20005678";

class PumpHarness {
 public:
  explicit PumpHarness(const pump::PumpTimings& timings = FastTimings());
  ~PumpHarness();

  FakeBus bus;
  std::shared_ptr<FakePort> data;
  std::shared_ptr<FakePort> cmd;
  std::shared_ptr<FakePort> tg;  // null unless added

  // Puts one receiver (ports "data" and "cmd") and optionally its tracking
  // generator ("tg") on the bus.
  void AddReceiver(bool withGenerator);

  // Starts the pump and connects to it. False when no connection came about.
  bool Start();
  // Starts the pump and leaves it waiting for a client.
  void StartWithoutClient();
  // Waits (bounded) for the pump's thread to end.
  bool WaitEnd(int timeoutMs);
  pump::PumpEnd end() const { return end_.load(); }
  const std::string& pipePath() const { return path_; }

  // The client's side.
  void Request(protocol::Opcode opcode, std::initializer_list<std::uint8_t> command,
               std::uint32_t replyLength = 0);
  void Request(protocol::Opcode opcode, const Bytes& command, std::uint32_t replyLength = 0);
  void Raw(const Bytes& message);
  void Command(const char (&command)[protocol::kPumpCommandSize]);
  // Reads until `count` bytes have come or timeoutMs has passed.
  Bytes Read(std::size_t count, int timeoutMs);
  // Reads whatever comes until nothing has come for quietMs.
  Bytes ReadQuiet(int quietMs);
  void CloseClient();

 private:
  pump::PumpTimings timings_;
  std::string path_;
  std::unique_ptr<platform::PipeClient> client_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<pump::PumpEnd> end_{pump::PumpEnd::NoReceiver};
};

// Bytes whose position shows in their value, so that gaps and reordering show.
Bytes Pattern(std::size_t count, std::uint8_t seed);
Bytes Concat(std::initializer_list<Bytes> parts);
// The frame the library sends for `command` (as it arrives at the receiver).
Bytes Frame(std::initializer_list<std::uint8_t> command);
Bytes SerialBytes(const char* serial);

}  // namespace kv::test
