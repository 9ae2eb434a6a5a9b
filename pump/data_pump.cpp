#include "pump/data_pump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/message.h"
#include "platform/process.h"
#include "protocol/data_format.h"
#include "pump/device_choice.h"

namespace kv::pump {
namespace {

using platform::PipeServer;
using platform::PipeStatus;
using protocol::Opcode;
using protocol::PipeRequest;

// Interface settings. The command interface's odd baud rate is what the
// receiver's command port runs at; the data interface keeps its default.
constexpr std::uint32_t kCommandBaud = 46667;
constexpr std::uint32_t kGeneratorBaud = 25000;
constexpr std::uint32_t kCommandTimeoutMs = 1500;
constexpr std::uint32_t kDataTimeoutMs = 1500;
constexpr std::uint32_t kGeneratorTimeoutMs = 1000;
constexpr std::uint8_t kCommandLatencyMs = 2;
constexpr std::uint8_t kGeneratorLatencyMs = 2;
// Sample data comes in large blocks: let the device gather them.
constexpr std::uint8_t kDataLatencyMs = 16;
// The data interface may still be held for a moment by a pump that was just
// ended, so it gets several tries.
constexpr int kDataOpenAttempts = 10;

// Relay pieces.
constexpr std::uint32_t kReadPiece = 2048;
constexpr auto kStreamBlock = static_cast<std::uint32_t>(protocol::kStreamBlockBytes);
constexpr auto kHeaderBytes = static_cast<std::uint32_t>(protocol::kHeaderBytes);
constexpr auto kCaptureUnitBytes = static_cast<std::uint32_t>(protocol::kCaptureUnitBytes);

// Polling of the relay loops and the drain that ends a loop.
constexpr int kPollPauseMs = 1;
constexpr int kIdlePollLimit = 250;
constexpr int kDrainPasses = 25;
constexpr int kDrainPassMs = 8;
// The receiver needs a moment after a plain command before the next one.
constexpr int kSendOnlyPauseMs = 5;
constexpr int kIgnoredMessagePauseMs = 1;
constexpr int kFlushUntilRead = -1;  // waits until the client reads or goes
constexpr int kReadUntilMessage = -1;

constexpr std::uint32_t kPurgeBoth = usb::kPurgeRx | usb::kPurgeTx;

constexpr char kOpenErrorCaption[] = "ERROR 2";
constexpr char kDataOpenError[] = "PORT1 Did not open";
constexpr char kCommandOpenError[] = "PORT2 Did not open";
constexpr char kBadLetterCaption[] = "DEBUG-bad command line";
// The pipe-name template's own letter, served when the argument names none.
constexpr char kTemplateLetter = 'A';

bool ReplyLengthAllowed(const PipeRequest& request) {
  switch (request.opcode) {
    case Opcode::SendRead:
      return request.replyLength <= kMaxSendReadReply;
    case Opcode::SendReadCommand:
    case Opcode::SendReadTg:
      return request.replyLength <= kMaxOneReadReply;
    default:
      return true;  // no length, or (SendFramed) one that only has to be nonzero
  }
}

// The only way a message from the pipe becomes a request.
bool ParseValidRequest(const std::uint8_t* message, std::size_t length, PipeRequest* request) {
  return protocol::ParsePipeRequest(message, length, request) == protocol::ParseStatus::Ok &&
         ReplyLengthAllowed(*request);
}

void CopySerial(const std::string& serial, std::uint8_t (&out)[protocol::kSerialReplySize]) {
  std::fill(std::begin(out), std::end(out), 0);
  std::copy_n(serial.begin(), std::min(serial.size(), sizeof out), out);
}

}  // namespace

const char* PumpEndText(PumpEnd end) {
  switch (end) {
    case PumpEnd::NoReceiver: return "no receiver";
    case PumpEnd::PipeFailed: return "pipe not created";
    case PumpEnd::NoClient: return "no client";
    case PumpEnd::ExitCommand: return "exit command";
    case PumpEnd::ClientGone: return "client gone";
    case PumpEnd::ReopenFailed: return "reopen failed";
  }
  return "unknown";
}

DataPump::DataPump(usb::Bus& bus, const PumpTimings& timings)
    : bus_(bus), timings_(timings), relay_(new std::uint8_t[kRelayBufferBytes]) {}

DataPump::~DataPump() { CloseInterfaces(); }

// ---- the receiver's interfaces ----

bool DataPump::OpenReceiver() {
  CloseInterfaces();
  std::vector<usb::DeviceInfo> list;
  if (bus_.ListDevices(&list) != usb::Status::Ok || list.size() < kMinEntries) return false;
  const char* wanted = std::getenv(kWantedSerialVariable);
  const DeviceChoice choice = ChooseDevices(list, wanted != nullptr ? wanted : "");

  for (const int index : choice.generators) {
    std::unique_ptr<usb::Device> generator;
    if (bus_.Open(static_cast<std::uint32_t>(index), &generator) != usb::Status::Ok ||
        !generator) {
      continue;
    }
    generator->SetBaudRate(kGeneratorBaud);
    generator->SetTimeouts(kGeneratorTimeoutMs, kGeneratorTimeoutMs);
    generator->SetLatencyTimer(kGeneratorLatencyMs);
    generator_ = std::move(generator);  // a later one replaces (and closes) the one before
    CopySerial(list[static_cast<std::size_t>(index)].serial, generatorSerial_);
  }

  if (choice.dataIndex < 0 || choice.commandIndex < 0) {
    CloseInterfaces();
    return false;
  }
  std::unique_ptr<usb::Device> data;
  for (int attempt = 0; attempt < kDataOpenAttempts; ++attempt) {
    if (bus_.Open(static_cast<std::uint32_t>(choice.dataIndex), &data) == usb::Status::Ok &&
        data) {
      break;
    }
    data.reset();
    platform::SleepMs(timings_.openRetryPauseMs);
  }
  if (!data) {
    platform::ShowMessage(kOpenErrorCaption, kDataOpenError);
    CloseInterfaces();
    return false;
  }
  std::unique_ptr<usb::Device> command;
  if (bus_.Open(static_cast<std::uint32_t>(choice.commandIndex), &command) != usb::Status::Ok ||
      !command) {
    platform::ShowMessage(kOpenErrorCaption, kCommandOpenError);
    CloseInterfaces();
    return false;
  }
  command->SetBaudRate(kCommandBaud);
  command->SetTimeouts(kCommandTimeoutMs, kCommandTimeoutMs);
  data->SetTimeouts(kDataTimeoutMs, kDataTimeoutMs);
  command->SetLatencyTimer(kCommandLatencyMs);
  data->SetLatencyTimer(kDataLatencyMs);
  data_ = std::move(data);
  command_ = std::move(command);
  CopySerial(list[static_cast<std::size_t>(choice.dataIndex)].serial, dataSerial_);
  return true;
}

void DataPump::CloseInterfaces() {
  data_.reset();
  command_.reset();
  generator_.reset();
  std::fill(std::begin(dataSerial_), std::end(dataSerial_), 0);
  std::fill(std::begin(generatorSerial_), std::end(generatorSerial_), 0);
}

void DataPump::CyclePortAndClose() {
  if (data_) data_->CyclePort();
  command_.reset();
  CloseInterfaces();
}

// ---- serving ----

PumpEnd DataPump::Serve(PipeServer& pipe) {
  pipe_ = &pipe;
  Outcome outcome = Outcome::Continue;
  while (outcome == Outcome::Continue) {
    platform::YieldProcessor();
    std::size_t length = 0;
    const PipeStatus status = pipe.ReadMessage(message_, sizeof message_, &length,
                                               kReadUntilMessage);
    if (status == PipeStatus::Closed) {
      outcome = Outcome::ClientGone;
    } else if (status != PipeStatus::Ok) {
      platform::SleepMs(kIgnoredMessagePauseMs);
    } else {
      outcome = HandleMessage(length);
    }
  }
  pipe_ = nullptr;
  switch (outcome) {
    case Outcome::Exit: return PumpEnd::ExitCommand;
    case Outcome::ReopenFailed: return PumpEnd::ReopenFailed;
    default: return PumpEnd::ClientGone;
  }
}

DataPump::Outcome DataPump::HandleMessage(std::size_t length) {
  if (length == protocol::kPumpCommandSize) return HandlePumpCommand(message_);
  PipeRequest request;
  if (ParseValidRequest(message_, length, &request)) return HandleRequest(request);
  platform::SleepMs(kIgnoredMessagePauseMs);
  return Outcome::Continue;
}

DataPump::Outcome DataPump::HandlePumpCommand(const std::uint8_t* message) {
  switch (static_cast<char>(message[0])) {
    case protocol::pump_command::kSerial[0]:
      platform::YieldProcessor();
      return Reply(dataSerial_, sizeof dataSerial_) ? Outcome::Continue : Outcome::ClientGone;
    case protocol::pump_command::kTrackingGenerator[0]: {
      platform::YieldProcessor();
      std::uint8_t none[protocol::kSerialReplySize] = {protocol::kNoTrackingGenerator};
      const std::uint8_t* reply = generator_ ? generatorSerial_ : none;
      return Reply(reply, protocol::kSerialReplySize) ? Outcome::Continue : Outcome::ClientGone;
    }
    case protocol::pump_command::kPortReset[0]:
      // Requests the client writes meanwhile wait in the pipe.
      if (data_) data_->CyclePort();
      CloseInterfaces();
      platform::SleepMs(timings_.portResetPauseMs);
      return OpenReceiver() ? Outcome::Continue : Outcome::ReopenFailed;
    case protocol::pump_command::kExit[0]:
      return Outcome::Exit;
    default:
      return Outcome::Continue;
  }
}

DataPump::Outcome DataPump::HandleRequest(const PipeRequest& request) {
  switch (request.opcode) {
    case Opcode::SendOnly:
      return SendOnly(request);
    case Opcode::SendRead:
      return SendRead(request);
    case Opcode::SendReadCommand:
      return SendReadOnce(command_.get(), request);
    case Opcode::SendStream:
      return SendStream(request);
    case Opcode::SendFramed:
      return SendFramed(request);
    case Opcode::SendTg:
      WriteFrame(generator_.get(), request);
      platform::YieldProcessor();
      return Outcome::Continue;
    case Opcode::SendReadTg:
      return SendReadOnce(generator_.get(), request);
  }
  return Outcome::Continue;
}

DataPump::Outcome DataPump::SendOnly(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  bool on = false;
  if (protocol::LongReplySwitch(request, &on)) longReply_ = on;
  platform::SleepMs(kSendOnlyPauseMs);
  return Outcome::Continue;
}

DataPump::Outcome DataPump::SendRead(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  const std::uint64_t timeoutMs = static_cast<std::uint64_t>(
      longReply_ ? timings_.longReplyTimeoutMs : timings_.replyTimeoutMs);
  std::uint32_t remaining = request.replyLength;
  std::uint64_t lastPiece = platform::TickCountMs();
  while (remaining > 0) {
    const std::uint32_t piece = std::min(remaining, kReadPiece);
    if (Queued(data_.get()) >= piece && PipeHasRoom(piece)) {
      std::uint32_t got = 0;
      data_->Read(relay_.get(), piece, &got);
      if (got > 0) {
        if (!Reply(relay_.get(), got)) return Outcome::ClientGone;
        remaining -= got;
        lastPiece = platform::TickCountMs();
        continue;
      }
    }
    if (platform::TickCountMs() - lastPiece > timeoutMs) {
      platform::SleepMs(timings_.shortReplyPauseMs);
      PurgeBoth();
      break;  // the reply stays short; the client counts its bytes
    }
    platform::SleepMs(kPollPauseMs);
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

DataPump::Outcome DataPump::SendReadOnce(usb::Device* device, const PipeRequest& request) {
  WriteFrame(device, request);
  if (device && request.replyLength > 0) {
    std::uint32_t got = 0;
    device->Read(relay_.get(), request.replyLength, &got);
    if (got > 0 && !Reply(relay_.get(), got)) return Outcome::ClientGone;
  }
  platform::YieldProcessor();
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

DataPump::Outcome DataPump::SendStream(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  std::uint32_t got = 0;
  data_->Read(relay_.get(), kHeaderBytes, &got);
  if (got > 0 && !Reply(relay_.get(), got)) return Outcome::ClientGone;

  int idle = 0;
  for (;;) {
    if (!PipeHasRoom(kStreamBlock)) {
      // The client is behind: wait for it, as a full pipe would make us.
      platform::SleepMs(kPollPauseMs);
    } else {
      got = 0;
      if (Queued(data_.get()) >= kStreamBlock) data_->Read(relay_.get(), kStreamBlock, &got);
      if (got > 0) {
        if (!Reply(relay_.get(), got)) return Outcome::ClientGone;
        idle = 0;
      } else {
        if (GiveUpAfterIdlePoll(&idle)) break;
      }
    }
    Outcome outcome = Outcome::Continue;
    if (LoopStopped(&outcome)) return outcome;
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

DataPump::Outcome DataPump::SendFramed(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  if (request.replyLength == 0) {
    return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
  }
  int idle = 0;
  std::uint32_t captureLeft = 0;  // 0 while looking for a capture header
  for (;;) {
    const std::uint32_t want = captureLeft == 0 ? kHeaderBytes
                                                : std::min(captureLeft, kStreamBlock);
    bool starved = false;
    if (!PipeHasRoom(want)) {
      platform::SleepMs(kPollPauseMs);  // the client is behind; not idle
    } else if (Queued(data_.get()) < want) {
      starved = true;
    } else {
      std::uint32_t got = 0;
      data_->Read(relay_.get(), want, &got);
      if (captureLeft == 0) {
        // Anything but a whole header is line noise between captures.
        if (got == kHeaderBytes && relay_[0] == protocol::kFramedMark[0] &&
            relay_[1] == protocol::kFramedMark[1]) {
          if (!Reply(relay_.get(), got)) return Outcome::ClientGone;
          captureLeft = (relay_[protocol::kFramedLengthAt] + 1u) * kCaptureUnitBytes;
        }
      } else if (got > 0) {
        if (!Reply(relay_.get(), got)) return Outcome::ClientGone;
        captureLeft -= std::min(got, captureLeft);
        idle = 0;
      } else {
        starved = true;
      }
    }
    if (starved) {
      if (GiveUpAfterIdlePoll(&idle)) break;
    }
    Outcome outcome = Outcome::Continue;
    if (LoopStopped(&outcome)) return outcome;
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

// Counts a poll that found too little data. After more than the limit the
// loop gives up and both interfaces are purged; otherwise it pauses.
bool DataPump::GiveUpAfterIdlePoll(int* idle) {
  if (++*idle > kIdlePollLimit) {
    PurgeBoth();
    return true;
  }
  platform::SleepMs(kPollPauseMs);
  return false;
}

// A message that arrives while a stream or capture loop runs ends the loop.
// A pump command is carried out once the receiver has been drained; of a
// request only a valid frame goes to the receiver (the stop command '3').
bool DataPump::LoopStopped(Outcome* outcome) {
  if (!pipe_->MessageWaiting()) return false;
  std::size_t length = 0;
  const PipeStatus status = pipe_->ReadMessage(message_, sizeof message_, &length, 0);
  if (status == PipeStatus::Closed) {
    *outcome = Outcome::ClientGone;
    return true;
  }
  if (status != PipeStatus::Ok) return false;

  if (length == protocol::kPumpCommandSize) {
    if (!FlushReplies(timings_.commandFlushMs)) {
      *outcome = Outcome::ClientGone;
      return true;
    }
    DrainData();
    *outcome = HandlePumpCommand(message_);
    return true;
  }
  if (!FlushReplies(kFlushUntilRead)) {
    *outcome = Outcome::ClientGone;
    return true;
  }
  PipeRequest request;
  if (ParseValidRequest(message_, length, &request)) WriteFrame(command_.get(), request);
  DrainData();
  *outcome = Outcome::Continue;
  return true;
}

// Lets what the receiver still had on its way arrive, and throws it away.
void DataPump::DrainData() {
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    platform::SleepMs(kDrainPassMs);
    const std::uint32_t queued = Queued(data_.get());
    if (queued == 0) break;
    std::uint32_t got = 0;
    data_->Read(relay_.get(), std::min<std::uint32_t>(queued, kRelayBufferBytes), &got);
  }
}

bool DataPump::PurgeBoth() {
  bool ok = true;
  if (data_) ok = data_->Purge(kPurgeBoth) == usb::Status::Ok && ok;
  if (command_) ok = command_->Purge(kPurgeBoth) == usb::Status::Ok && ok;
  return ok;
}

// ---- small helpers ----

// False only when the client has gone. A reply the pipe has no room for is
// dropped; the relay loops check for room before they read, so only a pump
// command's reply behind a stream the client never read can meet that.
bool DataPump::Reply(const std::uint8_t* data, std::size_t count) {
  return pipe_->Write(data, count) != PipeStatus::Closed;
}

bool DataPump::FlushReplies(int timeoutMs) {
  return pipe_->Flush(timeoutMs) != PipeStatus::Closed;
}

bool DataPump::PipeHasRoom(std::size_t count) {
  (void)pipe_->MessageWaiting();  // moves replies held back by the pipe on to the socket
  return pipe_->Unread() + count <= PipeServer::kOutBufferBytes;
}

std::uint32_t DataPump::Queued(usb::Device* device) {
  std::uint32_t queued = 0;
  if (!device || device->GetQueueStatus(&queued) != usb::Status::Ok) return 0;
  return queued;
}

void DataPump::WriteFrame(usb::Device* device, const PipeRequest& request) {
  if (!device) return;
  std::uint32_t written = 0;
  device->Write(request.frame, request.frameLength, &written);
}

// ---- the program ----

PumpEnd RunDataPump(usb::Bus& bus, const std::string& pipePath, const PumpTimings& timings) {
  DataPump pump(bus, timings);
  if (!pump.OpenReceiver()) return PumpEnd::NoReceiver;

  std::string error;
  std::unique_ptr<PipeServer> pipe = PipeServer::Create(pipePath, &error);
  if (!pipe) {
    std::fprintf(stderr, "KVDATAPUMP: %s\n", error.c_str());
    pump.CloseInterfaces();
    return PumpEnd::PipeFailed;
  }
  if (pipe->Accept(timings.clientWaitMs) != PipeStatus::Ok) {
    pipe->Close();
    pump.CloseInterfaces();
    return PumpEnd::NoClient;
  }
  platform::RaiseOwnPriority();
  const PumpEnd end = pump.Serve(*pipe);
  pipe->Close();
  if (end == PumpEnd::ExitCommand) {
    pump.CyclePortAndClose();
  } else {
    pump.CloseInterfaces();
  }
  return end;
}

char PipeLetterFromArgument(const char* argument) {
  const char first = argument ? argument[0] : '\0';
  if (protocol::IsPipeLetter(first)) return first;
  char text[32];
  std::snprintf(text, sizeof text, "value: dec %d",
                static_cast<int>(static_cast<signed char>(first)));
  platform::ShowMessage(kBadLetterCaption, text);
  return kTemplateLetter;
}

}  // namespace kv::pump
