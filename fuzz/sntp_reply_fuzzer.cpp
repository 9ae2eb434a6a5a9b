// clockpeek's handling of the datagram a time server sends back: a reply of
// at least 48 bytes has its transmit timestamp (bytes 40..47) turned into
// microseconds and shown as a local date and time, whatever the bytes are.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "tools/clockpeek/timeutil.h"

using namespace kv::tools;

namespace {

constexpr std::size_t kReplyBytes = 48;
constexpr std::size_t kTransmitTimestampOffset = 40;
constexpr std::uint64_t kNtpEraSeconds = kNtpEraMicroseconds / 1000000;
constexpr int kTextSize = 512;

}  // namespace

// The C locale and a fixed zone: the texts are formatted as in any other, and
// no locale or zone file is read again for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LC_ALL", "C", 1);
  setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kReplyBytes) return 0;
  const std::uint8_t* stamp = data + kTransmitTimestampOffset;
  const std::uint64_t microseconds = ntpToMicroseconds(stamp);
  std::uint64_t seconds = 0;
  for (int i = 0; i < 4; ++i) seconds = seconds << 8 | stamp[i];
  // Whole seconds since 1900 land on whole seconds since 1601; the fraction
  // adds less than one.
  KV_FUZZ_CHECK(microseconds / 1000000 == seconds + kNtpEraSeconds);

  // The text into buffers of exactly the size given (AddressSanitizer sees a
  // byte written past), for sizes from the tool's own down to nothing.
  const int sizes[] = {kTextSize, 1, 2, 9, 20, data[0] % 64};
  for (int textSize : sizes) {
    const auto text = std::make_unique<char[]>(static_cast<std::size_t>(textSize));
    dateTimeText(text.get(), textSize, microseconds);
    if (textSize > 0) {
      KV_FUZZ_CHECK(std::memchr(text.get(), '\0', static_cast<std::size_t>(textSize)));
    }
    timeText(microseconds, text.get(), textSize);
    dateText(microseconds, text.get(), textSize, nullptr);
  }
  return 0;
}
