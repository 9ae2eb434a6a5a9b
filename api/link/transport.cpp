#include "api/link/transport.h"

#include <cstring>
#include <memory>

#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

constexpr std::size_t kCaptureReadPiece = 4096;
constexpr std::size_t kCaptureSlack = 8192;  // each read may ask for a full piece past the end
constexpr std::size_t kInBufferCaptureMax = 65536;
constexpr int kCaptureWaitLimitMs = 500;
constexpr int kCapturePatientTimeoutMs = 1250;
constexpr int kCaptureEagerTimeoutMs = 250;
constexpr int kPacketTimeoutMs = 1000;
// A framed capture's header follows the one before it closely.
constexpr int kFramedHeaderTimeoutMs = 100;
constexpr int kStreamBlockTimeoutMs = 250;
constexpr int kFramedPieceTimeoutMs = 300;
constexpr std::size_t kFramedPieceBytes = 16384;

using protocol::kCaptureUnitBytes;
using protocol::kCaptureUnitPairs;
using protocol::kHeaderBytes;
using protocol::kPairBytes;
using protocol::kStreamBlockBytes;
using protocol::kStreamBlockPairs;
constexpr int kMaxFramedPairs = static_cast<int>(kIoBufferBytes / kPairBytes);

}  // namespace

bool LinkUsable(const DeviceContext& record) {
  // The order matters: the null test must come before the call through the handle.
  return record.linkOpen != 0 && record.pipeHandle != nullptr && !record.pipeHandle->PeerGone();
}

bool SendRequest(DeviceContext& record, const protocol::Command& command,
                 protocol::Opcode opcode, std::uint32_t replyLength) {
  std::uint8_t message[protocol::kPipeRequestSize];
  // A request that cannot be framed ends here, before the drain and the pause, so the pipe is left
  // as it was.
  if (!protocol::BuildPipeRequest(opcode, command.bytes, command.count, replyLength, message)) {
    return false;
  }
  if (!record.pipeHandle) return false;
  // Bytes left from an earlier exchange would be read as this one's reply.
  if (opcode == protocol::Opcode::SendReadCommand || opcode == protocol::Opcode::SendReadTg) {
    DrainPipe(record);
  }
  const bool written =
      record.pipeHandle->Write(message, sizeof message) == platform::PipeStatus::Ok;
  // The pause also follows a failed write.
  platform::SleepMs(kRequestPauseMs);
  return written;
}

std::size_t ReadPipe(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes,
                     int timeoutMs) {
  if (!record.pipeHandle || maxBytes == 0) return 0;
  std::size_t read = 0;
  // Sleeps until the pump writes, leaves, or the time-out is up.
  record.pipeHandle->Read(destination, maxBytes, &read, timeoutMs < 0 ? 0 : timeoutMs);
  // The read's status is dropped, so a time-out and a departed pump both give 0; a caller that
  // must tell them apart asks LinkUsable afterwards, as StartStreaming does.
  return read;
}

std::size_t ReadReply(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes) {
  return ReadPipe(record, destination, maxBytes, kReplyTimeoutMs);
}

std::size_t ReadExactly(DeviceContext& record, std::uint8_t* destination, std::size_t count,
                        int timeoutMs) {
  std::size_t got = 0;
  // The time-out starts afresh for each piece, so the whole read can last longer: 2048 bytes in
  // four pieces at 1000 ms may take almost 4 s.
  while (got < count) {
    const std::size_t n = ReadPipe(record, destination + got, count - got, timeoutMs);
    if (n == 0) break;
    got += n;
  }
  return got;
}

void DrainPipe(DeviceContext& record) {
  if (!record.pipeHandle) return;
  while (record.pipeHandle->Available() > 0) {
    std::size_t read = 0;
    record.pipeHandle->Read(record.ioBuffer, kDrainPieceBytes, &read, 0);
    // A read that yields nothing ends the drain, or the loop could spin on bytes it cannot take.
    if (read == 0) break;
  }
}

void DrainPipeUntilQuiet(DeviceContext& record, int quietMs) {
  if (!record.pipeHandle) return;
  const std::uint64_t start = platform::TickCountMs();
  // The limit is tested between reads, so the last wait can run past it by up to quietMs.
  while (platform::TickCountMs() - start < static_cast<std::uint64_t>(kDrainLimitMs)) {
    std::size_t read = 0;
    if (record.pipeHandle->Read(record.ioBuffer, kDrainPieceBytes, &read, quietMs) !=
        platform::PipeStatus::Ok) {
      return;  // quiet for quietMs, or the pump has gone
    }
  }
}

void UnpackPairs(const std::uint8_t* bytes, int pairs, std::int32_t* i, std::int32_t* q) {
  for (int k = 0; k < pairs; ++k) {
    const std::uint8_t* p = bytes + kPairBytes * static_cast<std::size_t>(k);
    // The narrowing to 16 bits restores the sign: bytes FF FF give 65535, which becomes -1.
    i[k] = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    q[k] = static_cast<std::int16_t>(p[2] | (p[3] << 8));
  }
}

int CaptureSamples(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count) {
  // The upper limit keeps the unit count within the command's single byte: 130,560 / 512 = 255.
  if (count < kCaptureUnitPairs || count > kMaxCapturePairs || count % kCaptureUnitPairs != 0) {
    return kCaptureRefused;
  }
  const std::size_t total = kPairBytes * static_cast<std::size_t>(count) + kHeaderBytes;

  std::unique_ptr<std::uint8_t[]> temporary;
  std::uint8_t* buffer = record.ioBuffer;
  // The largest capture that stays in ioBuffer is 15,872 pairs (63,492 bytes with the header);
  // 16,384 pairs need 65,540 bytes and get their own buffer.
  if (total > kInBufferCaptureMax) {
    temporary.reset(new std::uint8_t[total + kCaptureSlack]);
    buffer = temporary.get();
  }
  SendRequest(record, protocol::Capture(static_cast<std::uint8_t>(count / kCaptureUnitPairs)),
              protocol::Opcode::SendRead, static_cast<std::uint32_t>(total));

  // Expected capture time in ms: 2.2 us per pair per (decimation + 1), plus margin.
  const int expectedMs = static_cast<int>(count * 0.0022 * (record.decimation + 1) + 25);
  int perReadTimeoutMs = kCaptureEagerTimeoutMs;
  // A short capture is slept through and then read with a long time-out; 512 pairs at decimation 0
  // give 26 ms. Others are read from the start, with the shorter time-out applying to each piece.
  if (expectedMs <= kCaptureWaitLimitMs && temporary == nullptr) {
    platform::SleepMs(expectedMs);
    perReadTimeoutMs = kCapturePatientTimeoutMs;
  }
  std::size_t received = 0;
  while (received < total) {
    const std::size_t n = ReadPipe(record, buffer + received, kCaptureReadPiece, perReadTimeoutMs);
    if (n == 0) break;
    received += n;
  }
  // Surplus bytes fail as well: the last read may ask for more than is due, so received can end
  // above total.
  if (received != total) {
    DrainPipe(record);
    return kCaptureShort;
  }
  if (std::memcmp(buffer, protocol::kCaptureHeader, kHeaderBytes) != 0) {
    DrainPipe(record);
    return kCaptureBadHeader;
  }
  UnpackPairs(buffer + kHeaderBytes, count, i, q);
  return kCaptureOk;
}

std::size_t ReadPairs512(DeviceContext& record, std::int32_t* i, std::int32_t* q) {
  // This is a single read, and the unpacking follows whatever its size, so i and q count as a new
  // packet only when 2048 is returned.
  const std::size_t n = ReadPipe(record, record.ioBuffer, kCaptureUnitBytes, kPacketTimeoutMs);
  UnpackPairs(record.ioBuffer, kCaptureUnitPairs, i, q);
  return n;
}

bool ReadStreamHeader(DeviceContext& record) {
  // Exactly the header's bytes, so that none of a block is taken with them.
  if (ReadExactly(record, record.ioBuffer, kHeaderBytes, kStreamHeaderTimeoutMs) != kHeaderBytes) {
    return false;
  }
  return std::memcmp(record.ioBuffer, protocol::kStreamHeader, kHeaderBytes) == 0;
}

int ReadStreamBlock(DeviceContext& record, std::int32_t* i, std::int32_t* q) {
  if (!record.pipeHandle) return KVAPI_ERR_PACKET_INCOMPLETE;
  platform::PipeClient& pipe = *record.pipeHandle;
  const std::uint64_t start = platform::TickCountMs();
  // One 250 ms budget covers the notices and the block together: a notice taken after 100 ms
  // leaves 150 ms for the block.
  auto left = [start] {
    const std::uint64_t spent = platform::TickCountMs() - start;
    return spent >= static_cast<std::uint64_t>(kStreamBlockTimeoutMs)
               ? 0
               : kStreamBlockTimeoutMs - static_cast<int>(spent);
  };
  bool lost = false;
  // The pump announces a gap with a message of its own, which no block can be
  // taken for (a block is always one message of 16,384 bytes).
  while (pipe.Wait(left()) == platform::PipeStatus::Ok &&
         pipe.NextMessageBytes() == protocol::kGapNoticeBytes) {
    std::uint8_t notice[protocol::kGapNoticeBytes];
    // Peeking leaves a message that is not a notice in the pipe, where the block read below finds
    // it.
    if (pipe.Peek(notice, sizeof notice) != sizeof notice ||
        !protocol::IsGapNotice(notice, sizeof notice)) {
      break;
    }
    std::size_t read = 0;
    pipe.Read(notice, sizeof notice, &read, 0);
    lost = true;
  }
  const std::size_t n = ReadPipe(record, record.ioBuffer, kStreamBlockBytes, left());
  if (n < kStreamBlockBytes) return KVAPI_ERR_PACKET_INCOMPLETE;
  UnpackPairs(record.ioBuffer, kStreamBlockPairs, i, q);
  return lost ? KVAPI_ERR_PACKET_LOST : KVAPI_OK;
}

int ReadFramedCapture(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count) {
  // Clears the mark of an earlier capture, which would otherwise pass for a new header after a
  // time-out.
  std::memset(record.ioBuffer, 0, kHeaderBytes);
  ReadPipe(record, record.ioBuffer, kHeaderBytes, kFramedHeaderTimeoutMs);
  if (std::memcmp(record.ioBuffer, protocol::kFramedMark, sizeof protocol::kFramedMark) != 0) {
    return kFramedNoHeader;
  }
  // The segment number is saved now because the samples are read over the header, from the start
  // of the same buffer.
  const int segment = record.ioBuffer[protocol::kFramedSegmentAt];
  // The length byte holds the units less one: 0 means 2048 bytes, 20 means 21 units or 43,008
  // bytes.
  const std::size_t length =
      (record.ioBuffer[protocol::kFramedLengthAt] + std::size_t{1}) * kCaptureUnitBytes;
  // The buffer holds 128 units; a longer capture, or more pairs than the
  // buffer holds, cannot be taken.
  if (length > kIoBufferBytes || count < 0 || count > kMaxFramedPairs) return kFramedRefused;
  const std::size_t pieces = length / kFramedPieceBytes;
  const std::size_t rest = length - pieces * kFramedPieceBytes;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t n = ReadPipe(record, record.ioBuffer + piece * kFramedPieceBytes,
                                   kFramedPieceBytes, kFramedPieceTimeoutMs);
    // With 43,008 bytes there are two full pieces and a rest of 10,240; if the second piece is
    // short the result is -(512 + 1) = -513. At least one full piece exists here, so the code is
    // -256 or lower and cannot collide with the named codes.
    if (n != kFramedPieceBytes) return -static_cast<int>(256 * pieces + piece);
  }
  if (rest != 0) {
    const std::size_t n = ReadPipe(record, record.ioBuffer + pieces * kFramedPieceBytes, rest,
                                   kFramedPieceTimeoutMs);
    if (n != rest) return kFramedLastPieceShort;
  }
  UnpackPairs(record.ioBuffer, count, i, q);
  return segment;
}

}  // namespace kv
