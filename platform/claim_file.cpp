#include "platform/claim_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.h"

namespace kv::platform {
namespace {

// One fixed-width line, rewritten in place, so a reader never sees a mix of
// an old and a new record of different lengths.
constexpr char kRecordFormat[] = "%10d %10d %20llu\n";
constexpr std::size_t kRecordBytes = 10 + 1 + 10 + 1 + 20 + 1;

struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;  // l_start 0, l_len 0: the whole file, whatever its size
}

bool WriteRecord(int fd, pid_t served) {
  char record[kRecordBytes + 1];
  const int n = std::snprintf(record, sizeof record, kRecordFormat, static_cast<int>(getpid()),
                              static_cast<int>(served), ProcessStartTime(served));
  if (n != static_cast<int>(kRecordBytes)) return false;
  return pwrite(fd, record, kRecordBytes, 0) == static_cast<ssize_t>(kRecordBytes);
}

}  // namespace

ClaimFile::~ClaimFile() {
  // The file stays: removing it could let two processes hold claims on two
  // files of one name. Closing drops the lock, which is what marks it free.
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ClaimFile> ClaimFile::Take(const std::string& path, pid_t served,
                                           ClaimHolder* holder, std::string* error) {
  *holder = ClaimHolder();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // An open-file-description lock: it conflicts between descriptors of one
  // process too, and belongs to no thread.
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int reason = errno;
    close(fd);
    if (reason == EAGAIN || reason == EACCES) {
      ReadClaim(path, holder);
      *error = path + " is held by process " + std::to_string(holder->pid);
    } else {
      *error = path + ": " + std::strerror(reason);
    }
    return nullptr;
  }
  std::unique_ptr<ClaimFile> claim(new ClaimFile);
  claim->fd_ = fd;
  if (ftruncate(fd, static_cast<off_t>(kRecordBytes)) != 0 || !claim->SetServed(served)) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return claim;
}

bool ClaimFile::SetServed(pid_t served) { return fd_ >= 0 && WriteRecord(fd_, served); }

bool ReadClaim(const std::string& path, ClaimHolder* holder) {
  *holder = ClaimHolder();
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // never claimed
  struct flock lock = WholeFile(F_WRLCK);
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (held) {
    char record[kRecordBytes + 1] = {};
    if (pread(fd, record, kRecordBytes, 0) == static_cast<ssize_t>(kRecordBytes)) {
      int pid = 0, served = 0;
      unsigned long long start = 0;
      if (std::sscanf(record, "%d %d %llu", &pid, &served, &start) == 3) {
        holder->pid = pid;
        holder->served = served;
        holder->servedStart = start;
      }
    }
  }
  close(fd);
  return held;
}

bool ServedProcessRunning(const ClaimHolder& holder) {
  if (holder.served <= 0 || holder.servedStart == 0) return false;
  return ProcessStartTime(holder.served) == holder.servedStart;
}

}  // namespace kv::platform
