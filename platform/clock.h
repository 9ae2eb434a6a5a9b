// Millisecond tick count and sleeps.
#pragma once

#include <cstdint>

namespace kv::platform {

// Milliseconds on a monotonic clock since an arbitrary start. Differences of two
// readings are elapsed time; the count never goes backwards.
std::uint64_t TickCountMs();

// Sleeps for `ms` milliseconds (0 or less only yields the processor).
void SleepMs(int ms);

// Gives the rest of this time slice to another thread (a zero-length sleep).
void YieldProcessor();

}  // namespace kv::platform
