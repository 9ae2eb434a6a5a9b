/*
 * Carries a command across the pipe in two layers: an escaped, terminated frame, and a fixed-size
 * request around it. BuildPipeRequest calls FrameCommand for the inner layer; ParsePipeRequest
 * unpacks only the outer one and leaves the frame escaped. The escapes come off in DecodeFrame,
 * for a whole frame in memory, or in SlipDecoder, which keeps its state between single bytes. The
 * other functions recognise the long-reply switch, handle stream gap notices and form pipe names.
 */
#include "protocol/pipe_protocol.h"

#include <cstring>

#include "protocol/receiver_commands.h"

namespace kv::protocol {

bool IsOpcode(std::uint8_t byte) {
  // The enum has a fixed underlying type, so casting an unknown byte is well defined; it matches
  // no case and ends in the false below.
  switch (static_cast<Opcode>(byte)) {
    case Opcode::SendOnly:
    case Opcode::SendRead:
    case Opcode::SendReadCommand:
    case Opcode::SendStream:
    case Opcode::SendFramed:
    case Opcode::SendTg:
    case Opcode::SendReadTg:
      return true;
  }
  return false;
}

std::size_t FrameCommand(const std::uint8_t* plain, std::size_t count, std::uint8_t* frame,
                         std::size_t capacity) {
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    // Bytes past the capacity are counted but not stored, so the final comparison sees the full
    // length. For example, 4C C0 becomes 4C DB DC C0 and needs 4 bytes.
    if (n < capacity) frame[n] = b;
    ++n;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (plain[i] == kSlipEnd) {
      put(kSlipEsc);
      put(kSlipEscEnd);
    } else if (plain[i] == kSlipEsc) {
      put(kSlipEsc);
      put(kSlipEscEsc);
    } else {
      put(plain[i]);
    }
  }
  put(kSlipEnd);
  return n <= capacity ? n : 0;
}

int DecodeFrame(const std::uint8_t* frame, std::size_t length, std::uint8_t* plain,
                std::size_t capacity) {
  if (length == 0 || frame[length - 1] != kSlipEnd) return -1;
  std::size_t n = 0;
  // The bound leaves out the final terminator, so a lone C0 decodes to 0 plain bytes, not to an
  // error.
  for (std::size_t i = 0; i + 1 < length; ++i) {
    std::uint8_t b = frame[i];
    if (b == kSlipEnd) return -1;
    if (b == kSlipEsc) {
      if (i + 2 >= length) return -1;  // an escape needs a partner before the terminator
      b = frame[++i];
      if (b == kSlipEscEnd) {
        b = kSlipEnd;
      } else if (b == kSlipEscEsc) {
        b = kSlipEsc;
      } else {
        return -1;
      }
    }
    if (n >= capacity) return -1;
    plain[n++] = b;
  }
  return static_cast<int>(n);
}

void SlipDecoder::Restart() {
  size_ = 0;
  rawSize_ = 0;
  escaped_ = false;
  broken_ = false;
}

SlipDecoder::Event SlipDecoder::Push(std::uint8_t byte) {
  // The reset waits for the byte after a frame's end, so the caller can still read frame() and
  // raw() in between.
  if (complete_) {
    Restart();
    complete_ = false;
  }
  if (rawSize_ < kMaxFrameBytes) raw_[rawSize_++] = byte;
  if (byte == kSlipEnd) {
    complete_ = true;
    // An escape directly before the terminator has no partner, so it counts as malformed too.
    if (broken_ || escaped_) return Event::Malformed;
    if (size_ == 0) {  // an empty frame carries nothing: treat it as line noise
      complete_ = false;
      Restart();
      return Event::None;
    }
    return Event::Frame;
  }
  if (broken_) return Event::None;
  if (escaped_) {
    escaped_ = false;
    if (byte == kSlipEscEnd) {
      byte = kSlipEnd;
    } else if (byte == kSlipEscEsc) {
      byte = kSlipEsc;
    } else {
      broken_ = true;
      return Event::None;
    }
  } else if (byte == kSlipEsc) {
    escaped_ = true;
    return Event::None;
  }
  // Exactly 64 plain bytes still fit; the 65th marks the frame broken, which is reported only at
  // its terminator.
  if (size_ >= kMaxFrameBytes) {
    broken_ = true;
    return Event::None;
  }
  plain_[size_++] = byte;
  return Event::None;
}

bool BuildPipeRequest(Opcode opcode, const std::uint8_t* command, std::size_t count,
                      std::uint32_t replyLength, std::uint8_t out[kPipeRequestSize]) {
  if (count < 1 || count > kMaxCommandBytes) return false;
  std::uint8_t message[kPipeRequestSize] = {};
  // A letter that needs no escape and four escaped arguments take 1 + 8 + 1 = 10 bytes, exactly
  // the capacity.
  const std::size_t frameLength =
      FrameCommand(command, count, message + kFrameOffset, kFrameCapacity);
  if (frameLength == 0) return false;  // cannot happen for five bytes, kept for safety
  message[0] = static_cast<std::uint8_t>(opcode);
  message[1] = static_cast<std::uint8_t>(frameLength);
  for (std::size_t i = 0; i < 4; ++i) {
    message[kReplyLengthOffset + i] = static_cast<std::uint8_t>(replyLength >> (8 * i));
  }
  std::memcpy(out, message, kPipeRequestSize);
  return true;
}

ParseStatus ParsePipeRequest(const std::uint8_t* message, std::size_t length, PipeRequest* out) {
  if (length != kPipeRequestSize) return ParseStatus::WrongSize;
  if (!IsOpcode(message[0])) return ParseStatus::UnknownOpcode;
  const std::uint8_t frameLength = message[1];
  if (frameLength == 0 || frameLength > kFrameCapacity) return ParseStatus::BadFrameLength;

  PipeRequest request;
  request.opcode = static_cast<Opcode>(message[0]);
  request.frameLength = frameLength;
  // The size check above makes the whole frame area readable, so all 10 bytes are copied whatever
  // frameLength says.
  std::memcpy(request.frame, message + kFrameOffset, kFrameCapacity);
  const std::uint8_t* r = message + kReplyLengthOffset;
  // Length bytes 00 02 00 01 read as 0x01000200 for SendRead, but as 0x000200 where only the low
  // three count.
  const std::uint32_t low24 = r[0] | (std::uint32_t{r[1]} << 8) | (std::uint32_t{r[2]} << 16);
  switch (request.opcode) {
    case Opcode::SendRead:
      request.replyLength = low24 | (std::uint32_t{r[3]} << 24);
      break;
    case Opcode::SendReadCommand:
    case Opcode::SendFramed:
    case Opcode::SendReadTg:
      request.replyLength = low24;
      break;
    default:
      request.replyLength = 0;
      break;
  }
  *out = request;
  return ParseStatus::Ok;
}

// Comparing the still escaped frame works because neither the letter nor the two modes need an
// escape. Mode 0 is also kStepSyncOff, so ending step sync turns long replies off as well. Any
// other mode returns false and leaves *on alone.
bool LongReplySwitch(const PipeRequest& request, bool* on) {
  // The pump looks at the raw frame: the trigger-mode letter, then the mode.
  if (request.opcode != Opcode::SendOnly || request.frameLength < 2 ||
      request.frame[0] != static_cast<std::uint8_t>(RxLetter::TriggerMode)) {
    return false;
  }
  if (request.frame[1] == kLongReplyOn) {
    *on = true;
    return true;
  }
  if (request.frame[1] == kLongReplyOff) {
    *on = false;
    return true;
  }
  return false;
}

void BuildGapNotice(std::uint64_t lostPairs, std::uint8_t out[kGapNoticeBytes]) {
  // Without the clamp, a loss of 2^32 pairs would wrap to a count of 0.
  const std::uint32_t count =
      lostPairs > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(lostPairs);
  std::memcpy(out, kGapNoticeMark, sizeof kGapNoticeMark);
  for (std::size_t k = 0; k < 4; ++k) {
    out[sizeof kGapNoticeMark + k] = static_cast<std::uint8_t>(count >> (8 * k));
  }
}

bool IsGapNotice(const std::uint8_t* message, std::size_t length) {
  // The length test comes first, so a shorter message is never read past its end.
  return length == kGapNoticeBytes &&
         std::memcmp(message, kGapNoticeMark, sizeof kGapNoticeMark) == 0;
}

bool IsPipeLetter(char letter) { return letter >= kFirstPipeLetter && letter <= kLastPipeLetter; }

std::string PipeName(char letter) { return std::string(kPipeBaseName) + letter; }

std::string PumpClaimName(char letter) { return PipeName(letter) + ".pid"; }

}  // namespace kv::protocol
