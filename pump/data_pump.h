// The data pump: owns one receiver's USB interfaces and relays between them and
// the pipe of its one client. Single-threaded; every buffer it serves from is
// allocated before the first message is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/pipe.h"
#include "platform/usb/usb.h"
#include "protocol/pipe_protocol.h"

namespace kv::pump {

// The waits of the pump that run to seconds. The defaults are the pump's own;
// tests shorten them.
struct PumpTimings {
  // SendRead gives up when no piece could be relayed for this long.
  int replyTimeoutMs = 1500;
  // The same after 'O' 3: the receiver may take minutes over a long reply.
  int longReplyTimeoutMs = 600000;
  // Pause between giving up a SendRead reply and purging, so that the
  // receiver's last bytes land in the queue that the purge clears.
  int shortReplyPauseMs = 250;
  // "PRE": the receiver re-enumerates between closing and opening again.
  int portResetPauseMs = 2500;
  // Pause after a failed open of the data interface (it is tried 10 times).
  int openRetryPauseMs = 250;
  // How long the pump waits for its client before it gives the receiver back.
  int clientWaitMs = 30000;
  // How long a "SER", "TG?", "PRE" or "XIT" that ends a stream waits for the
  // client to take what was already relayed. The client may well not read
  // (it sleeps through "PRE"), so this wait is short.
  int commandFlushMs = 250;
};

// Why the pump stopped serving.
enum class PumpEnd {
  NoReceiver,    // no usable pair of interfaces, or one would not open
  PipeFailed,    // the pipe could not be created
  NoClient,      // nobody connected within clientWaitMs
  ExitCommand,   // the client sent "XIT"
  ClientGone,    // the client closed its end without "XIT"
  ReopenFailed,  // "PRE" could not open the receiver again
  ReceiverGone,  // the receiver left the bus and was not there to open again
};

const char* PumpEndText(PumpEnd end);

// Largest SendRead reply the pump relays: 65,536 blocks of 2048 bytes, the most
// that the stepped captures with 16-bit LO indices can ask for (a single 'S'
// capture asks for far less).
constexpr std::uint32_t kMaxSendReadReply = 65536u * 2048u;
// Every read from USB lands here; a one-read reply can be no larger.
constexpr std::size_t kRelayBufferBytes = 65536;
constexpr std::uint32_t kMaxOneReadReply = kRelayBufferBytes;

class DataPump {
 public:
  explicit DataPump(usb::Bus& bus, const PumpTimings& timings = PumpTimings());
  ~DataPump();
  DataPump(const DataPump&) = delete;
  DataPump& operator=(const DataPump&) = delete;

  // Finds the receiver on the bus and opens its data and command interfaces
  // and an attached tracking generator. Whatever was open before is closed
  // first. False (with everything closed) when there is no receiver to take or
  // an interface does not open; the two opening failures show their message.
  // `afterLoss`: the receiver has just left the bus, so one try and no
  // message (a device that is gone cannot be opened, however often one tries).
  bool OpenReceiver(bool afterLoss = false);

  // Serves `pipe`, whose client is connected, until "XIT", the client's
  // departure or a failed "PRE". Leaves the interfaces open.
  PumpEnd Serve(platform::PipeServer& pipe);

  // Shutdown after "XIT": cycles the data interface's port, then closes all.
  void CyclePortAndClose();
  // Closes all interfaces and forgets the tracking generator.
  void CloseInterfaces();

 private:
  enum class Outcome { Continue, Exit, ClientGone, ReopenFailed, ReceiverGone };
  enum class StepResult { Relayed, Discarded, Starved, ClientGone };

  // Where a stream stands against the grid of 16,384-byte blocks that it had
  // without losses.
  struct StreamGrid {
    std::uint32_t phase = 0;      // bytes since the last boundary, lost ones included
    std::uint32_t skip = 0;       // bytes to throw away to reach the next boundary
    std::uint64_t lostBytes = 0;  // lost or thrown away since the last block relayed
    // `bytes` of the stream are gone (lost by the interface or thrown away).
    void Pass(std::uint64_t bytes);
  };

  Outcome HandleMessage(std::size_t length);
  // The receiver's interfaces answered that it has left the bus: open it again
  // if it is back already, else the pump ends.
  Outcome AfterReceiverLeft();
  // Remembers that `device`, one of the receiver's interfaces, has left the bus
  // when `status` says so; returns `status`.
  usb::Status Note(const usb::Device* device, usb::Status status);
  Outcome HandlePumpCommand(const std::uint8_t* message);
  Outcome HandleRequest(const protocol::PipeRequest& request);
  Outcome SendOnly(const protocol::PipeRequest& request);
  Outcome SendRead(const protocol::PipeRequest& request);
  Outcome SendReadOnce(usb::Device* device, const protocol::PipeRequest& request);
  Outcome SendStream(const protocol::PipeRequest& request);
  Outcome SendFramed(const protocol::PipeRequest& request);
  StepResult StreamStep(StreamGrid* grid);
  bool LoopStopped(Outcome* outcome);
  bool AwaitData(std::uint32_t want, std::uint64_t idleSince);
  bool AwaitRoom(std::size_t count, std::uint64_t* idleSince);
  bool PurgeBoth();
  void DrainData();

  bool Reply(const std::uint8_t* data, std::size_t count);
  bool FlushReplies(int timeoutMs);
  bool PipeHasRoom(std::size_t count);
  std::uint32_t Queued(usb::Device* device);
  void WriteFrame(usb::Device* device, const protocol::PipeRequest& request);

  usb::Bus& bus_;
  PumpTimings timings_;
  std::unique_ptr<std::uint8_t[]> relay_;
  // Room for any message the client may write, so that an oversized one is seen
  // whole and refused instead of being cut to a request.
  std::uint8_t message_[platform::PipeServer::kInMessageMax] = {};
  platform::PipeServer* pipe_ = nullptr;

  std::unique_ptr<usb::Device> data_;
  std::unique_ptr<usb::Device> command_;
  std::unique_ptr<usb::Device> generator_;  // present only while open
  std::uint8_t dataSerial_[protocol::kSerialReplySize] = {};
  std::uint8_t generatorSerial_[protocol::kSerialReplySize] = {};
  bool longReply_ = false;
  bool receiverGone_ = false;  // an interface of the receiver answered that it left the bus
};

// The pump's whole life after its command line: finds and opens the receiver,
// creates the pipe at `pipePath`, waits for the client, tells `clientConnected`
// (when given) the client's process id, serves it and shuts down (interfaces
// closed, pipe removed) however serving ended.
PumpEnd RunDataPump(usb::Bus& bus, const std::string& pipePath,
                    const PumpTimings& timings = PumpTimings(),
                    const std::function<void(pid_t)>& clientConnected = nullptr);

// The pipe letter named by the command line's argument (its first character).
// A character outside 'A'..'I' shows "value: dec %d" and gives 'A'.
char PipeLetterFromArgument(const char* argument);

}  // namespace kv::pump
