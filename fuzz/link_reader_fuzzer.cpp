// The library's readers of the pump's bytes, fed through a real pipe whose
// pump end has written the input's messages and left. Because the pump has
// gone, every wait ends as soon as the written bytes are used up, so a run
// takes no time-out; the readers' own pauses run on a virtual clock
// (virtual_clock.cpp). A request a reader sends finds the pump gone.
//
// Input: a list of records, each starting with a tag byte t:
//   t % 3 == 0  a message: a length byte, then that many bytes
//   t % 3 == 1  a long message: a 16-bit little-endian length, then one byte
//               that every byte of the message holds (stream blocks, pieces)
//   t % 3 == 2  a reader call: which reader, and one argument byte
// All messages are written first, in order; then the calls run in order.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "api/link/stepped_reply.h"
#include "api/link/transport.h"
#include "fuzz/fuzz_support.h"
#include "kv_api.h"
#include "platform/pipe.h"

using namespace kv;

namespace {

// Bounds that keep every message inside the socket's own buffer (what a
// server cannot hand to the socket is dropped when it closes), all of it in
// the client's stash at once, and a run short.
constexpr std::size_t kMaxMessages = 128;
constexpr std::size_t kMaxTotalBytes = 64 * 1024;
constexpr std::size_t kMaxLongMessage = 32 * 1024;
constexpr std::size_t kMaxCalls = 32;
constexpr int kAcceptTimeoutMs = 1000;

constexpr int kMaxPairs = static_cast<int>(kIoBufferBytes / protocol::kPairBytes);

struct Call {
  std::uint8_t reader;
  std::uint8_t argument;
};

DeviceContext& Record() {
  static DeviceContext* record = new DeviceContext;
  return *record;
}

std::int32_t* Pairs(int which) {
  static std::vector<std::int32_t> arrays[2] = {std::vector<std::int32_t>(kMaxPairs),
                                                std::vector<std::int32_t>(kMaxPairs)};
  return arrays[which].data();
}

void RunCall(DeviceContext& record, const Call& call) {
  std::int32_t* i = Pairs(0);
  std::int32_t* q = Pairs(1);
  switch (call.reader % 8) {
    case 0:
      if (ReadStreamHeader(record)) {
        KV_FUZZ_CHECK(std::memcmp(record.ioBuffer, protocol::kStreamHeader,
                                  protocol::kHeaderBytes) == 0);
      }
      break;
    case 1: {
      const int result = ReadStreamBlock(record, i, q);
      KV_FUZZ_CHECK(result == KVAPI_OK || result == KVAPI_ERR_PACKET_LOST ||
                    result == KVAPI_ERR_PACKET_INCOMPLETE);
      break;
    }
    case 2: {
      // Pair counts from -131,072 to 130,048: the refused ones too.
      const int count = static_cast<std::int8_t>(call.argument) * 1024;
      const int result = ReadFramedCapture(record, i, q, count);
      KV_FUZZ_CHECK(result <= 255);
      if (result >= 0) KV_FUZZ_CHECK(count >= 0 && count <= kMaxPairs);
      break;
    }
    case 3: {
      const std::size_t got = ReadSteppedPacket(record, i, q);
      KV_FUZZ_CHECK(got <= protocol::kCaptureUnitBytes);
      break;
    }
    case 4:
      DiscardRestOfReply(record, std::size_t{call.argument} * protocol::kCaptureUnitBytes);
      KV_FUZZ_CHECK(record.pipeHandle->Available() == 0);
      break;
    case 5:
      ReadPairs512(record, i, q);
      break;
    case 6:
      DrainPipeUntilQuiet(record, 0);
      KV_FUZZ_CHECK(record.pipeHandle->Available() == 0);
      break;
    default: {
      // An 'S' capture of 0..130,560 pairs in steps of 512, the refused ones too.
      const int result = CaptureSamples(record, i, q, call.argument * protocol::kCaptureUnitPairs);
      KV_FUZZ_CHECK(result == kCaptureOk || result == kCaptureShort ||
                    result == kCaptureBadHeader || result == kCaptureRefused);
      if (result == kCaptureShort || result == kCaptureBadHeader) {
        KV_FUZZ_CHECK(record.pipeHandle->Available() == 0);  // drained
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<Call> calls;
  std::size_t total = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t tag = data[at++];
    if (tag % 3 == 0) {
      if (at >= size) break;
      const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
      ++at;
      messages.emplace_back(data + at, data + at + length);
      at += length;
      total += length;
    } else if (tag % 3 == 1) {
      if (size - at < 3) break;
      const std::size_t length =
          std::min<std::size_t>(data[at] | (data[at + 1] << 8), kMaxLongMessage);
      messages.emplace_back(length, data[at + 2]);
      at += 3;
      total += length;
    } else {
      if (size - at < 2) break;
      calls.push_back({data[at], data[at + 1]});
      at += 2;
    }
    if (messages.size() > kMaxMessages || total > kMaxTotalBytes || calls.size() > kMaxCalls) {
      return -1;  // not added to the corpus
    }
  }

  const std::string path = fuzz::ScratchDir() + "/pipe";
  std::string error;
  std::unique_ptr<platform::PipeServer> pump = platform::PipeServer::Create(path, &error);
  KV_FUZZ_CHECK(pump != nullptr);
  platform::PipeStatus status;
  DeviceContext& record = Record();
  record.pipeHandle = platform::PipeClient::Connect(path, &status);
  KV_FUZZ_CHECK(record.pipeHandle != nullptr);
  KV_FUZZ_CHECK(pump->Accept(kAcceptTimeoutMs) == platform::PipeStatus::Ok);
  record.linkOpen = 1;
  for (const auto& message : messages) {
    KV_FUZZ_CHECK(pump->Write(message.data(), message.size()) == platform::PipeStatus::Ok);
  }
  pump->Close();
  // Everything written reached the client: the input is what the readers see.
  KV_FUZZ_CHECK(record.pipeHandle->Available() == total);

  for (const Call& call : calls) RunCall(record, call);
  record.pipeHandle.reset();
  record.linkOpen = 0;
  return 0;
}
