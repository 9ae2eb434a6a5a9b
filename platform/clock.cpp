/*
 * Reads the steady clock in whole milliseconds and pauses or yields the calling thread.
 */
#include "platform/clock.h"

#include <sched.h>

#include <chrono>
#include <thread>

namespace kv::platform {

std::uint64_t TickCountMs() {
  using namespace std::chrono;
  // The cast drops fractions: 1.9 ms reads as 1.
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(int ms) {
  // sleep_for may return at once for these values, without yielding.
  if (ms <= 0) {
    YieldProcessor();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void YieldProcessor() { sched_yield(); }

}  // namespace kv::platform
