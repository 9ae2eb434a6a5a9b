// Framing both ways: a frame from the wire decodes only when it is the one
// FrameCommand makes of its content, and any command survives its framing.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "protocol/pipe_protocol.h"

using namespace kv::protocol;

namespace {
constexpr std::size_t kCapacity = 64;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The capacity comes from the input too, so that a full buffer is reached.
  if (size == 0) return 0;
  const std::size_t capacity = data[0] % (kCapacity + 1);
  ++data;
  --size;

  std::uint8_t plain[kCapacity];
  const int n = DecodeFrame(data, size, plain, capacity);
  KV_FUZZ_CHECK(n >= -1 && n <= static_cast<int>(capacity));
  if (n >= 0) {
    KV_FUZZ_CHECK(size >= 1 && data[size - 1] == kSlipEnd);
    std::uint8_t framed[2 * kCapacity + 1];
    const std::size_t length =
        FrameCommand(plain, static_cast<std::size_t>(n), framed, sizeof framed);
    KV_FUZZ_CHECK(length == size && std::memcmp(framed, data, size) == 0);
  }

  // The input as a command: framed into a buffer of `capacity` bytes, then back.
  std::uint8_t frame[kCapacity];
  const std::size_t command = size < kCapacity ? size : kCapacity;
  const std::size_t length = FrameCommand(data, command, frame, capacity);
  if (length == 0) return 0;  // did not fit
  KV_FUZZ_CHECK(length <= capacity && frame[length - 1] == kSlipEnd);
  std::uint8_t back[kCapacity];
  KV_FUZZ_CHECK(DecodeFrame(frame, length, back, sizeof back) == static_cast<int>(command));
  KV_FUZZ_CHECK(std::memcmp(back, data, command) == 0);
  return 0;
}
