// A second process that holds one file lock until told to let go: what a pump
// or another program holding an interface looks like to this one.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/file_lock.h"

namespace kv::test {

class LockHolder {
 public:
  // Every wait on the helper process is bounded by this.
  static constexpr int kChildWaitMs = 10000;

  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (pid_ > 0) Stop();
  }

  // Forks; the child tries the lock on `path` and reports 'A' (acquired), 'H'
  // (held elsewhere) or 'U' (unavailable); '?' when it never answered.
  char Start(const std::string& path) {
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return '?';
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      platform::FileLock lock;
      const platform::LockResult result = lock.Acquire(path);
      const char report = result == platform::LockResult::Acquired        ? 'A'
                          : result == platform::LockResult::HeldElsewhere ? 'H'
                                                                          : 'U';
      if (write(up[1], &report, 1) != 1) _exit(1);
      pollfd wait{down[0], POLLIN, 0};
      poll(&wait, 1, kChildWaitMs);  // parent says go, or dies (pipe closes)
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    release_ = down[1];
    char report = '?';
    pollfd wait{up[0], POLLIN, 0};
    if (poll(&wait, 1, kChildWaitMs) == 1 && read(up[0], &report, 1) != 1) report = '?';
    close(up[0]);
    return report;
  }

  // Lets the child go and waits for it to end (its lock goes with it).
  bool Stop() {
    if (pid_ <= 0) return false;
    const char go = 'x';
    const bool told = write(release_, &go, 1) == 1;
    close(release_);
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return told && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace kv::test
