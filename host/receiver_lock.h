// The one lock of this process that the host's measuring calls take in turn:
// the library takes none and keeps library-wide state, so two of its calls
// must never overlap.
#pragma once

#include <mutex>

namespace kv::host {

std::unique_lock<std::mutex> LockReceivers();

}  // namespace kv::host
