// The receiver's side of framing: any byte stream through the SLIP decoder.
// Each frame or refusal it reports must agree with DecodeFrame on the same
// bytes, whenever all of them were kept.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "protocol/pipe_protocol.h"

using namespace kv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SlipDecoder decoder;
  for (std::size_t k = 0; k < size; ++k) {
    const SlipDecoder::Event event = decoder.Push(data[k]);
    KV_FUZZ_CHECK(decoder.size() <= SlipDecoder::kMaxFrameBytes);
    KV_FUZZ_CHECK(decoder.rawSize() <= SlipDecoder::kMaxFrameBytes);
    if (event == SlipDecoder::Event::None) continue;
    KV_FUZZ_CHECK(data[k] == kSlipEnd);
    // raw() is cut at kMaxFrameBytes; only a whole one can be compared.
    if (decoder.rawSize() == SlipDecoder::kMaxFrameBytes) continue;
    std::uint8_t plain[SlipDecoder::kMaxFrameBytes];
    const int n = DecodeFrame(decoder.raw(), decoder.rawSize(), plain, sizeof plain);
    if (event == SlipDecoder::Event::Frame) {
      KV_FUZZ_CHECK(n == static_cast<int>(decoder.size()) && n > 0);
      KV_FUZZ_CHECK(std::memcmp(plain, decoder.frame(), decoder.size()) == 0);
    } else {
      KV_FUZZ_CHECK(n == -1);
    }
  }
  return 0;
}
