#include "api/link/stepped_reply.h"

#include <algorithm>

#include "api/link/transport.h"

namespace kv {

std::size_t ReadSteppedPacket(DeviceContext& record, std::int32_t* i, std::int32_t* q) {
  // A packet may come in more than one piece; a piece read as a whole packet
  // would shift every later packet.
  const std::size_t got =
      ReadExactly(record, record.ioBuffer, protocol::kCaptureUnitBytes, kSteppedPacketTimeoutMs);
  if (got == protocol::kCaptureUnitBytes) {
    UnpackPairs(record.ioBuffer, protocol::kCaptureUnitPairs, i, q);
  }
  return got;
}

void DiscardRestOfReply(DeviceContext& record, std::size_t bytesStillDue) {
  std::size_t left = bytesStillDue;
  while (left > 0 && LinkUsable(record)) {
    const std::size_t n = ReadPipe(record, record.ioBuffer, std::min(left, kIoBufferBytes),
                                   kLateReplyQuietMs);
    if (n == 0) break;
    left -= std::min(n, left);
  }
  DrainPipe(record);
}

}  // namespace kv
