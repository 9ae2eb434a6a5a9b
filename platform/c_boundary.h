// The C boundary: every exported C function runs its body through Guarded, so
// that no exception reaches a C caller. An allocation that fails becomes
// `outOfMemory`, any other exception `failure`; both are the export's own
// result codes, stated in its header.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace kv::platform {

// The result type is the body's: the two failure values convert to it, so a
// C header's enum constants serve for an int export.
template <typename Body, typename Result = std::invoke_result_t<Body&>>
Result Guarded(std::enable_if_t<true, Result> outOfMemory, std::enable_if_t<true, Result> failure,
               Body&& body) noexcept {
  try {
    return body();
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
    body();
  } catch (...) {
  }
}

}  // namespace kv::platform
