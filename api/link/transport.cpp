#include "api/link/transport.h"

#include <cstring>
#include <memory>

#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

constexpr int kPollPauseMs = 1;
constexpr std::size_t kCaptureReadPiece = 4096;
constexpr std::size_t kCaptureSlack = 8192;  // each read may ask for a full piece past the end
constexpr std::size_t kInBufferCaptureMax = 65536;
constexpr int kCaptureWaitLimitMs = 500;
constexpr int kCapturePatientTimeoutMs = 1250;
constexpr int kCaptureEagerTimeoutMs = 250;
constexpr int kPacketTimeoutMs = 1000;
constexpr int kStreamHeaderTimeoutMs = 100;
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
  return record.linkOpen != 0 && record.pipeHandle != nullptr && !record.pipeHandle->PeerGone();
}

bool SendRequest(DeviceContext& record, std::size_t n, protocol::Opcode opcode,
                 std::uint32_t replyLength) {
  std::uint8_t message[protocol::kPipeRequestSize];
  if (!protocol::BuildPipeRequest(opcode, record.commandBytes, n, replyLength, message)) {
    return false;
  }
  if (!record.pipeHandle) return false;
  const bool written =
      record.pipeHandle->Write(message, sizeof message) == platform::PipeStatus::Ok;
  platform::SleepMs(kRequestPauseMs);
  return written;
}

std::size_t ReadPipe(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes,
                     int timeoutMs) {
  if (!record.pipeHandle || maxBytes == 0) return 0;
  const std::uint64_t start = platform::TickCountMs();
  for (;;) {
    if (record.pipeHandle->Available() > 0) {
      std::size_t read = 0;
      record.pipeHandle->Read(destination, maxBytes, &read, 0);
      return read;
    }
    if (platform::TickCountMs() - start > static_cast<std::uint64_t>(timeoutMs)) return 0;
    platform::SleepMs(kPollPauseMs);
  }
}

std::size_t ReadReply(DeviceContext& record, std::uint8_t* destination, std::size_t maxBytes) {
  return ReadPipe(record, destination, maxBytes, kReplyTimeoutMs);
}

std::size_t ReadExactly(DeviceContext& record, std::uint8_t* destination, std::size_t count,
                        int timeoutMs) {
  std::size_t got = 0;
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
    if (read == 0) break;
  }
}

void UnpackPairs(const std::uint8_t* bytes, int pairs, std::int32_t* i, std::int32_t* q) {
  for (int k = 0; k < pairs; ++k) {
    const std::uint8_t* p = bytes + kPairBytes * static_cast<std::size_t>(k);
    i[k] = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    q[k] = static_cast<std::int16_t>(p[2] | (p[3] << 8));
  }
}

int CaptureSamples(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count) {
  if (count < kCaptureUnitPairs || count > kMaxCapturePairs || count % kCaptureUnitPairs != 0) {
    return kCaptureRefused;
  }
  record.commandBytes[0] = 'S';
  record.commandBytes[1] = static_cast<std::uint8_t>(count / kCaptureUnitPairs);
  const std::size_t total = kPairBytes * static_cast<std::size_t>(count) + kHeaderBytes;

  std::unique_ptr<std::uint8_t[]> temporary;
  std::uint8_t* buffer = record.ioBuffer;
  if (total > kInBufferCaptureMax) {
    temporary.reset(new std::uint8_t[total + kCaptureSlack]);
    buffer = temporary.get();
  }
  SendRequest(record, 2, protocol::Opcode::SendRead, static_cast<std::uint32_t>(total));

  // Expected capture time in ms: 2.2 us per pair per (decimation + 1), plus margin.
  const int expectedMs = static_cast<int>(count * 0.0022 * (record.decimation + 1) + 25);
  int perReadTimeoutMs = kCaptureEagerTimeoutMs;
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
  const std::size_t n = ReadPipe(record, record.ioBuffer, kCaptureUnitBytes, kPacketTimeoutMs);
  UnpackPairs(record.ioBuffer, kCaptureUnitPairs, i, q);
  return n;
}

void ReadStreamHeader(DeviceContext& record) {
  ReadPipe(record, record.ioBuffer, kHeaderBytes, kStreamHeaderTimeoutMs);
}

int ReadStreamBlock(DeviceContext& record, std::int32_t* i, std::int32_t* q) {
  const std::size_t n = ReadPipe(record, record.ioBuffer, kStreamBlockBytes, kStreamBlockTimeoutMs);
  if (n < kStreamBlockBytes) return KVAPI_ERR_PACKET_INCOMPLETE;
  UnpackPairs(record.ioBuffer, kStreamBlockPairs, i, q);
  return KVAPI_OK;
}

int ReadFramedCapture(DeviceContext& record, std::int32_t* i, std::int32_t* q, int count) {
  std::memset(record.ioBuffer, 0, kHeaderBytes);
  ReadStreamHeader(record);
  if (std::memcmp(record.ioBuffer, protocol::kFramedMark, sizeof protocol::kFramedMark) != 0) {
    return kFramedNoHeader;
  }
  const int segment = record.ioBuffer[protocol::kFramedSegmentAt];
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
