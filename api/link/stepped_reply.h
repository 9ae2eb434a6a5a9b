// Reading the replies of the receiver's stepped captures ('N', 'B'): one
// 512-pair packet per step, no header, as one long reply of the pump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// Wait for the next piece of a packet before the packet counts as missing.
constexpr int kSteppedPacketTimeoutMs = 1000;
// The pump stops relaying a reply 1500 ms after the last piece it passed on
// and then throws away what is left; waiting a little longer than that for
// the rest of a broken reply means nothing of it can still come.
constexpr int kLateReplyQuietMs = 1600;

// Reads one whole packet of 2048 bytes and unpacks its 512 pairs into i and q.
// Returns the bytes taken from the pipe: 2048, or fewer when the packet did
// not arrive whole (i and q are then not written).
std::size_t ReadSteppedPacket(DeviceContext& record, std::int32_t* i, std::int32_t* q);

// After a packet went missing: takes and discards the rest of the reply,
// `bytesStillDue` bytes at most, waiting for late pieces until the pump can
// no longer send any, then empties the pipe. The next exchange starts in step.
void DiscardRestOfReply(DeviceContext& record, std::size_t bytesStillDue);

}  // namespace kv
