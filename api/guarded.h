// The export table's side of the C boundary: each export runs its body through
// one of these, so no exception reaches a C caller. What a failure returns is
// the export's own, as kv_api.h states under its result codes.
#pragma once

#include <limits>

#include "kv_api.h"
#include "platform/c_boundary.h"

namespace kv {

// Exports that return result codes, counts or indexes.
template <typename Body>
int GuardedStatus(Body&& body) noexcept {
  return platform::Guarded(KVAPI_ERR_OUT_OF_MEMORY, KVAPI_ERR_INTERNAL, body);
}

// Exports that return a flag, or a count whose refusal is 0.
template <typename Body>
int GuardedZero(Body&& body) noexcept {
  return platform::Guarded(0, 0, body);
}

// Exports that return a value: `failure` is what the header names for one.
template <typename Value, typename Body>
Value GuardedValue(Value failure, Body&& body) noexcept {
  return platform::Guarded(failure, failure, body);
}

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

}  // namespace kv
