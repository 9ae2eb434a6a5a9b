// The platform's clock for targets whose code under test sleeps and times
// out: linked into the target as an object, it takes the place of the
// platform's own (the linker then leaves platform/clock.cpp out of the
// archive). A sleep moves a virtual offset on instead of waiting, so waits
// for what cannot come any more end at once, and time never goes backwards.
// Waits inside poll() and the like stay real.
#include <sched.h>

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace kv::platform {
namespace {
std::atomic<std::uint64_t> virtualMs{0};
}

std::uint64_t TickCountMs() {
  using namespace std::chrono;
  const auto real = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(real) + virtualMs.load();
}

void SleepMs(int ms) {
  if (ms > 0) virtualMs += static_cast<std::uint64_t>(ms);
  YieldProcessor();
}

void YieldProcessor() { sched_yield(); }

}  // namespace kv::platform
