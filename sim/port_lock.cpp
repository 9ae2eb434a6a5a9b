#include "sim/port_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kv::sim {
namespace {

struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, whatever the size
  return lock;
}

}  // namespace

bool AcquirePortLock(const std::string& path, int* fd) {
  const int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (f < 0) return false;
  struct flock lock = WholeFile(F_WRLCK);
  // Open-file-description locks conflict even between two descriptors of one
  // process, which is what an "already open" flag needs.
  if (fcntl(f, F_OFD_SETLK, &lock) != 0) {
    close(f);
    return false;
  }
  *fd = f;
  return true;
}

void ReleasePortLock(int* fd) {
  if (*fd >= 0) close(*fd);  // closing the description drops its lock
  *fd = -1;
}

bool PortLockHeld(const std::string& path) {
  const int f = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) return false;  // never locked
  struct flock lock = WholeFile(F_WRLCK);
  const bool held = fcntl(f, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(f);
  return held;
}

}  // namespace kv::sim
