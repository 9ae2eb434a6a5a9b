// An exclusive lock on a small file in the runtime folder, shared by several
// processes: a pump's claim, an open USB interface, a virtual receiver's
// port. Open-file-description locks, so a second holder in the same process
// also conflicts and a probe can look without taking the lock (a probe that
// took it, even briefly, could make a concurrent open fail). The kernel drops
// the lock when its holder ends, so a crashed holder never leaves it taken.
#pragma once

#include <string>

namespace kv::platform {

enum class LockResult { Acquired, HeldElsewhere, Unavailable };

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path`, making the file (owner-only) when missing; a
  // symbolic link at `path` is never followed. Releases any lock held before.
  // HeldElsewhere when another holder has it, Unavailable when the file cannot
  // be opened or locked; either way the errno value goes to *reason (when given).
  LockResult Acquire(const std::string& path, int* reason = nullptr);

  // Drops the lock (closing the file); nothing when none is held.
  void Release();

  bool held() const { return fd_ >= 0; }
  // The locked file, open for reading and writing while held (-1 otherwise):
  // a holder may keep a record in it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// True while any holder, in this process or another, has the lock on `path`.
// Never makes the file, never follows a symbolic link.
bool FileLockHeld(const std::string& path);

}  // namespace kv::platform
