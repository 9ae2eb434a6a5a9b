// A message from any same-user pipe client, as the pump reads it: the request,
// the long-reply switch, and the frame inside the request.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "protocol/pipe_protocol.h"
#include "protocol/receiver_commands.h"

using namespace kv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PipeRequest request;
  request.replyLength = 0xDEADBEEF;
  const ParseStatus status = ParsePipeRequest(data, size, &request);
  if (status != ParseStatus::Ok) {
    KV_FUZZ_CHECK(request.replyLength == 0xDEADBEEF);  // a refused message changes nothing
    return 0;
  }
  KV_FUZZ_CHECK(size == kPipeRequestSize);
  KV_FUZZ_CHECK(IsOpcode(static_cast<std::uint8_t>(request.opcode)));
  KV_FUZZ_CHECK(request.frameLength >= 1 && request.frameLength <= kFrameCapacity);
  KV_FUZZ_CHECK(std::memcmp(request.frame, data + kFrameOffset, kFrameCapacity) == 0);
  if (request.opcode != Opcode::SendRead) KV_FUZZ_CHECK(request.replyLength <= 0xFFFFFFu);

  bool on = false;
  if (LongReplySwitch(request, &on)) {
    KV_FUZZ_CHECK(request.opcode == Opcode::SendOnly &&
                  request.frame[0] == static_cast<std::uint8_t>(RxLetter::TriggerMode));
    KV_FUZZ_CHECK(on == (request.frame[1] == kLongReplyOn));
  }

  // A frame that decodes to a command is the one the library would have built
  // for it: framing is canonical, so building the request again gives the
  // same opcode, frame length and frame bytes.
  std::uint8_t plain[kFrameCapacity];
  const int n = DecodeFrame(request.frame, request.frameLength, plain, sizeof plain);
  if (n >= 1 && n <= static_cast<int>(kMaxCommandBytes)) {
    std::uint8_t rebuilt[kPipeRequestSize];
    KV_FUZZ_CHECK(BuildPipeRequest(request.opcode, plain, static_cast<std::size_t>(n),
                                   request.replyLength, rebuilt));
    KV_FUZZ_CHECK(std::memcmp(rebuilt, data, kFrameOffset + request.frameLength) == 0);
    PipeRequest again;
    KV_FUZZ_CHECK(ParsePipeRequest(rebuilt, sizeof rebuilt, &again) == ParseStatus::Ok);
    KV_FUZZ_CHECK(again.replyLength == request.replyLength);
  }
  return 0;
}
