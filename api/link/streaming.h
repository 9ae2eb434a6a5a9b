// Continuous I/Q streaming; stopping also ends the receiver's capture loops.
#pragma once

#include <cstdint>

namespace kv {

int StartStreaming(int device);
int GetStreamingPacket(std::int32_t* i, std::int32_t* q, int device);
int StopStreaming(int device);

}  // namespace kv
