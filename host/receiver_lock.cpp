/*
 * Returns the one shared mutex locked; its holder must not call again.
 */
#include "host/receiver_lock.h"

namespace kv::host {

std::unique_lock<std::mutex> LockReceivers() {
  static std::mutex receivers;
  return std::unique_lock<std::mutex>(receivers);
}

}  // namespace kv::host
