#include "pump/data_pump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/message.h"
#include "platform/process.h"
#include "protocol/data_format.h"
#include "platform/usb/device_choice.h"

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
constexpr std::uint32_t kDataTimeoutMs = protocol::kDataReadTimeoutMs;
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

// The relay loops sleep until data, room or a message come, and give up after
// this long without relaying (what used to be 250 idle polls of 1 ms).
constexpr std::uint64_t kIdleLimitMs = protocol::kRelayIdleLimitMs;
// Longest single wait for the client to make room; the loops look at the pipe
// in between.
constexpr int kRoomWaitMs = 250;
// The drain that ends a loop.
constexpr int kDrainPasses = 25;
constexpr int kDrainPassMs = 8;
// Quiet for two of the data interface's latency periods: its last packet is in.
constexpr std::uint64_t kDrainQuietMs = 2 * kDataLatencyMs;
// The receiver needs a moment after a plain command before the next one.
constexpr int kSendOnlyPauseMs = 5;
constexpr int kIgnoredMessagePauseMs = 1;
constexpr int kFlushUntilRead = -1;  // waits until the client reads or goes
constexpr int kReadUntilMessage = -1;

constexpr std::uint32_t kPurgeBoth = usb::kPurgeRx | usb::kPurgeTx;

constexpr char kOpenErrorCaption[] = "ERROR 2";
constexpr char kDataOpenError[] = "PORT1 Did not open";
constexpr char kCommandOpenError[] = "PORT2 Did not open";
constexpr char kPumpCaption[] = "KVDATAPUMP";
constexpr char kReceiversInUse[] = "no free receiver: the receivers on the bus are in use by another program";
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
    case PumpEnd::ReceiverGone: return "receiver gone";
  }
  return "unknown";
}

DataPump::DataPump(usb::Bus& bus, const PumpTimings& timings)
    : bus_(bus), timings_(timings), relay_(new std::uint8_t[kRelayBufferBytes]) {}

DataPump::~DataPump() { CloseInterfaces(); }

// ---- the receiver's interfaces ----

bool DataPump::OpenReceiver(bool afterLoss) {
  CloseInterfaces();
  std::vector<usb::DeviceInfo> list;
  if (bus_.ListDevices(&list) != usb::Status::Ok || list.size() < usb::kMinEntries) return false;
  const char* wanted = std::getenv(protocol::kWantedSerialVariable);
  const usb::DeviceChoice choice = usb::ChooseDevices(list, wanted != nullptr ? wanted : "");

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
    // Say why when the receivers are there but taken: the host's start fails
    // and its user should learn that another program has them.
    const bool someHeld = std::any_of(list.begin(), list.end(), [](const usb::DeviceInfo& e) {
      return (e.flags & usb::kFlagOpened) != 0;
    });
    if (someHeld && !afterLoss) platform::ShowMessage(kPumpCaption, kReceiversInUse);
    CloseInterfaces();
    return false;
  }
  std::unique_ptr<usb::Device> data;
  const int attempts = afterLoss ? 1 : kDataOpenAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (bus_.Open(static_cast<std::uint32_t>(choice.dataIndex), &data) == usb::Status::Ok &&
        data) {
      break;
    }
    data.reset();
    if (attempt + 1 < attempts) platform::SleepMs(timings_.openRetryPauseMs);
  }
  if (!data) {
    if (!afterLoss) platform::ShowMessage(kOpenErrorCaption, kDataOpenError);
    CloseInterfaces();
    return false;
  }
  std::unique_ptr<usb::Device> command;
  if (bus_.Open(static_cast<std::uint32_t>(choice.commandIndex), &command) != usb::Status::Ok ||
      !command) {
    if (!afterLoss) platform::ShowMessage(kOpenErrorCaption, kCommandOpenError);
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
    if (outcome == Outcome::Continue && receiverGone_) outcome = Outcome::ReceiverGone;
    if (outcome == Outcome::ReceiverGone) outcome = AfterReceiverLeft();
  }
  pipe_ = nullptr;
  switch (outcome) {
    case Outcome::Exit: return PumpEnd::ExitCommand;
    case Outcome::ReopenFailed: return PumpEnd::ReopenFailed;
    case Outcome::ReceiverGone: return PumpEnd::ReceiverGone;
    default: return PumpEnd::ClientGone;
  }
}

// A receiver that has left the bus answers nothing: every request would only
// run into its time-out. Back already (a short drop-out), it is served on;
// otherwise the pump ends, and its client learns at once that the link is gone.
DataPump::Outcome DataPump::AfterReceiverLeft() {
  CloseInterfaces();
  receiverGone_ = false;
  return OpenReceiver(true) ? Outcome::Continue : Outcome::ReceiverGone;
}

usb::Status DataPump::Note(const usb::Device* device, usb::Status status) {
  if (status == usb::Status::InvalidHandle && device != nullptr &&
      (device == data_.get() || device == command_.get())) {
    receiverGone_ = true;
  }
  return status;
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
    if (receiverGone_) return Outcome::ReceiverGone;
    const std::uint32_t piece = std::min(remaining, kReadPiece);
    const bool room = PipeHasRoom(piece);
    if (room && Queued(data_.get()) >= piece) {
      std::uint32_t got = 0;
      data_->Read(relay_.get(), piece, &got);
      if (got > 0) {
        if (!Reply(relay_.get(), got)) return Outcome::ClientGone;
        remaining -= got;
        lastPiece = platform::TickCountMs();
        continue;
      }
    }
    const std::uint64_t waited = platform::TickCountMs() - lastPiece;
    if (waited > timeoutMs) {
      platform::SleepMs(timings_.shortReplyPauseMs);
      PurgeBoth();
      break;  // the reply stays short; the client counts its bytes
    }
    // Sleep until the piece or room for it is there, or the time-out is up.
    const int left = static_cast<int>(timeoutMs - waited) + 1;
    if (!room) {
      if (pipe_->WaitForRoom(piece, std::min(left, kRoomWaitMs), false) == PipeStatus::Closed) {
        return Outcome::ClientGone;
      }
    } else if (data_ && Note(data_.get(), data_->WaitQueued(piece, left, -1)) != usb::Status::Ok) {
      platform::SleepMs(1);  // a failed wait must not spin
    }
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

DataPump::Outcome DataPump::SendReadOnce(usb::Device* device, const PipeRequest& request) {
  WriteFrame(device, request);
  if (device && request.replyLength > 0) {
    std::uint32_t got = 0;
    Note(device, device->Read(relay_.get(), request.replyLength, &got));
    if (got > 0 && !Reply(relay_.get(), got)) return Outcome::ClientGone;
  }
  platform::YieldProcessor();
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

DataPump::Outcome DataPump::SendStream(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  // The header goes out whole and alone. Its first read waits the data
  // interface's time-out; a header later than that is still awaited, within
  // the idle limit, so that its bytes never end up in a block.
  std::uint8_t header[kHeaderBytes] = {};
  std::uint32_t headerHave = 0;
  if (data_) Note(data_.get(), data_->Read(header, kHeaderBytes, &headerHave));
  bool headerSent = false;
  StreamGrid grid;
  std::uint64_t idleSince = platform::TickCountMs();
  for (;;) {
    if (receiverGone_) return Outcome::ReceiverGone;
    bool starved = false;
    std::uint32_t want = kStreamBlock;
    if (!headerSent) {
      if (headerHave < kHeaderBytes) {
        const std::uint32_t queued = Queued(data_.get());
        std::uint32_t got = 0;
        if (queued > 0) {
          data_->Read(header + headerHave, std::min(queued, kHeaderBytes - headerHave), &got);
        }
        headerHave += got;
      }
      if (headerHave == kHeaderBytes) {
        if (!Reply(header, kHeaderBytes)) return Outcome::ClientGone;
        headerSent = true;
        idleSince = platform::TickCountMs();
      } else {
        starved = true;
        want = kHeaderBytes - headerHave;
      }
    } else if (!PipeHasRoom(kStreamBlock + protocol::kGapNoticeBytes)) {
      if (!AwaitRoom(kStreamBlock + protocol::kGapNoticeBytes, &idleSince)) {
        return Outcome::ClientGone;
      }
    } else {
      switch (StreamStep(&grid)) {
        case StepResult::Relayed:
          idleSince = platform::TickCountMs();
          break;
        case StepResult::Discarded:
          break;
        case StepResult::Starved:
          starved = true;
          want = grid.skip > 0 ? grid.skip : kStreamBlock;
          break;
        case StepResult::ClientGone:
          return Outcome::ClientGone;
      }
    }
    if (starved && !AwaitData(want, idleSince)) break;
    Outcome outcome = Outcome::Continue;
    if (LoopStopped(&outcome)) return outcome;
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

// The data interface reports where its queue overflowed. Blocks stay whole and
// on the grid of the unbroken stream: the block a gap falls into is dropped,
// and the next block relayed is preceded by a gap notice.
DataPump::StepResult DataPump::StreamStep(StreamGrid* grid) {
  const std::uint32_t queued = Queued(data_.get());
  // Asked after the queue length: a gap that comes later lies behind those bytes.
  std::uint32_t before = queued;
  std::uint64_t lost = 0;
  if (!data_ || data_->GetQueueLoss(&before, &lost) != usb::Status::Ok) {
    before = queued;
    lost = 0;
  }
  if (lost > 0 && before == 0) {
    grid->Pass(lost);  // the gap is at the read position: step over it
    return StepResult::Discarded;
  }
  const std::uint32_t clear = lost > 0 ? std::min(before, queued) : queued;
  if (grid->skip > 0 || (lost > 0 && before < kStreamBlock)) {
    // Throw away the broken block: what precedes the gap, then what follows
    // it up to the next block boundary.
    const std::uint32_t want = grid->skip > 0 ? std::min(grid->skip, clear) : clear;
    if (want == 0) return StepResult::Starved;
    std::uint32_t got = 0;
    data_->Read(relay_.get(), want, &got);
    grid->Pass(got);
    return got > 0 ? StepResult::Discarded : StepResult::Starved;
  }
  if (clear < kStreamBlock) return StepResult::Starved;
  std::uint32_t got = 0;
  data_->Read(relay_.get(), kStreamBlock, &got);
  if (got == 0) return StepResult::Starved;
  if (grid->lostBytes > 0) {
    std::uint8_t notice[protocol::kGapNoticeBytes];
    protocol::BuildGapNotice(grid->lostBytes / protocol::kPairBytes, notice);
    if (!Reply(notice, sizeof notice)) return StepResult::ClientGone;
    grid->lostBytes = 0;
  }
  if (!Reply(relay_.get(), got)) return StepResult::ClientGone;
  return StepResult::Relayed;
}

void DataPump::StreamGrid::Pass(std::uint64_t bytes) {
  lostBytes += bytes;
  phase = static_cast<std::uint32_t>((phase + bytes % kStreamBlock) % kStreamBlock);
  skip = (kStreamBlock - phase) % kStreamBlock;
}

DataPump::Outcome DataPump::SendFramed(const PipeRequest& request) {
  WriteFrame(command_.get(), request);
  if (request.replyLength == 0) {
    return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
  }
  std::uint64_t idleSince = platform::TickCountMs();
  std::uint32_t captureLeft = 0;  // 0 while looking for a capture header
  for (;;) {
    if (receiverGone_) return Outcome::ReceiverGone;
    const std::uint32_t want = captureLeft == 0 ? kHeaderBytes
                                                : std::min(captureLeft, kStreamBlock);
    bool starved = false;
    if (!PipeHasRoom(want)) {
      if (!AwaitRoom(want, &idleSince)) return Outcome::ClientGone;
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
        idleSince = platform::TickCountMs();
      } else {
        starved = true;
      }
    }
    if (starved && !AwaitData(want, idleSince)) break;
    Outcome outcome = Outcome::Continue;
    if (LoopStopped(&outcome)) return outcome;
  }
  return FlushReplies(kFlushUntilRead) ? Outcome::Continue : Outcome::ClientGone;
}

// After a look that found too little data: false once nothing has been relayed
// for the idle limit (both interfaces are then purged); otherwise sleeps until
// `want` bytes are queued, a message comes or the limit is reached.
bool DataPump::AwaitData(std::uint32_t want, std::uint64_t idleSince) {
  const std::uint64_t idle = platform::TickCountMs() - idleSince;
  if (idle > kIdleLimitMs) {
    PurgeBoth();
    return false;
  }
  const int left = static_cast<int>(kIdleLimitMs - idle) + 1;
  if (!data_ || Note(data_.get(), data_->WaitQueued(want, left, pipe_->PollFd())) !=
                    usb::Status::Ok) {
    platform::SleepMs(1);  // a failed wait must not spin
  }
  return true;
}

// The client is behind: sleeps until it makes room or writes. That time is not
// idle, so the idle clock moves on by it. False when the client has gone.
bool DataPump::AwaitRoom(std::size_t count, std::uint64_t* idleSince) {
  const std::uint64_t start = platform::TickCountMs();
  const PipeStatus status = pipe_->WaitForRoom(count, kRoomWaitMs, true);
  *idleSince += platform::TickCountMs() - start;
  return status != PipeStatus::Closed;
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

// Lets what the receiver still had on its way arrive, and throws it away. The
// chip sends a partly filled packet only when its latency timer runs out, so
// the interface counts as quiet once nothing has come for longer than that.
void DataPump::DrainData() {
  std::uint64_t quietSince = platform::TickCountMs();
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    platform::SleepMs(kDrainPassMs);
    const std::uint32_t queued = Queued(data_.get());
    if (queued == 0) {
      if (platform::TickCountMs() - quietSince > kDrainQuietMs) break;
      continue;
    }
    std::uint32_t got = 0;
    data_->Read(relay_.get(), std::min<std::uint32_t>(queued, kRelayBufferBytes), &got);
    quietSince = platform::TickCountMs();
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

bool DataPump::PipeHasRoom(std::size_t count) { return pipe_->HasRoomFor(count); }

std::uint32_t DataPump::Queued(usb::Device* device) {
  std::uint32_t queued = 0;
  if (!device || Note(device, device->GetQueueStatus(&queued)) != usb::Status::Ok) return 0;
  return queued;
}

void DataPump::WriteFrame(usb::Device* device, const PipeRequest& request) {
  if (!device) return;
  std::uint32_t written = 0;
  Note(device, device->Write(request.frame, request.frameLength, &written));
}

// ---- the program ----

PumpEnd RunDataPump(usb::Bus& bus, const std::string& pipePath, const PumpTimings& timings,
                    const std::function<void(pid_t)>& clientConnected) {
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
  if (clientConnected) clientConnected(pipe->ClientProcess());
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
