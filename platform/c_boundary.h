// The C boundary: every exported C function runs its body through Guarded, so
// that no exception reaches a C caller. An allocation that fails becomes
// `outOfMemory`, any other exception `failure`; both are the export's own
// result codes, stated in its header.
#pragma once

#include <new>
#include <utility>

namespace kv::platform {

template <typename Result, typename Body>
Result Guarded(Result outOfMemory, Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (...) {
    return failure;
  }
}

// For exports without a result: a failure leaves nothing behind but is not
// reported, as the export's header says.
template <typename Body>
void GuardedVoid(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace kv::platform
