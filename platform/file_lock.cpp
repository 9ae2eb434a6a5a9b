#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kv::platform {
namespace {

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, whatever the size
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

}  // namespace

FileLock::~FileLock() { Release(); }

LockResult FileLock::Acquire(const std::string& path, int* reason) {
  Release();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (reason != nullptr) *reason = errno;
    return LockResult::Unavailable;
  }
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    close(fd);
    if (reason != nullptr) *reason = err;
    return (err == EAGAIN || err == EACCES) ? LockResult::HeldElsewhere : LockResult::Unavailable;
  }
  fd_ = fd;
  return LockResult::Acquired;
}

void FileLock::Release() {
  if (fd_ >= 0) close(fd_);  // closing the description drops its lock
  fd_ = -1;
}

bool FileLockHeld(const std::string& path) {
  // Read-only is enough to ask, and a probe never makes the file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // never locked
  struct flock lock = WholeFileWriteLock();
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace kv::platform
