// Locks in the runtime folder that several processes share: one file per bus
// entry, held with an open-file-description lock while a process has that
// interface open. The kernel drops the lock when its holder exits, so a crashed
// process never leaves an entry marked open.
#pragma once

#include <string>

namespace kv::sim {

// Takes the lock on `path` (creating the file). On success stores the file
// descriptor that holds it in *fd; false when another holder has it.
bool AcquirePortLock(const std::string& path, int* fd);

// Releases a lock taken by AcquirePortLock (no-op for -1) and sets *fd to -1.
void ReleasePortLock(int* fd);

// True when some holder, in this process or another, has the lock on `path`.
bool PortLockHeld(const std::string& path);

}  // namespace kv::sim
