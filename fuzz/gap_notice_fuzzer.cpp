// The gap notice inside a stream: a message is one exactly when it is what
// BuildGapNotice makes of the count it carries.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "protocol/pipe_protocol.h"

using namespace kv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool notice = IsGapNotice(data, size);
  if (size != kGapNoticeBytes) {
    KV_FUZZ_CHECK(!notice);
    return 0;
  }
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < 4; ++k) count |= std::uint32_t{data[4 + k]} << (8 * k);
  std::uint8_t built[kGapNoticeBytes];
  BuildGapNotice(count, built);
  KV_FUZZ_CHECK(notice == (std::memcmp(built, data, size) == 0));
  // Counts beyond 32 bits saturate.
  BuildGapNotice(std::uint64_t{count} << 32 | 1, built);
  KV_FUZZ_CHECK(IsGapNotice(built, sizeof built));
  KV_FUZZ_CHECK(std::memcmp(built + 4, "\xFF\xFF\xFF\xFF", 4) == 0 || count == 0);
  return 0;
}
