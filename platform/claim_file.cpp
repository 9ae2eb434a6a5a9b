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

bool WriteRecord(int fd, pid_t served) {
  char record[kRecordBytes + 1];
  const int n = std::snprintf(record, sizeof record, kRecordFormat, static_cast<int>(getpid()),
                              static_cast<int>(served), ProcessStartTime(served));
  if (n != static_cast<int>(kRecordBytes)) return false;
  return pwrite(fd, record, kRecordBytes, 0) == static_cast<ssize_t>(kRecordBytes);
}

}  // namespace

// The file stays when the claim goes: removing it could let two processes
// hold claims on two files of one name. Dropping the lock marks it free.
ClaimFile::~ClaimFile() = default;

std::unique_ptr<ClaimFile> ClaimFile::Take(const std::string& path, pid_t served,
                                           ClaimHolder* holder, std::string* error) {
  *holder = ClaimHolder();
  std::unique_ptr<ClaimFile> claim(new ClaimFile);
  int reason = 0;
  switch (claim->lock_.Acquire(path, &reason)) {
    case LockResult::Acquired:
      break;
    case LockResult::HeldElsewhere:
      ReadClaim(path, holder);
      *error = path + " is held by process " + std::to_string(holder->pid);
      return nullptr;
    case LockResult::Unavailable:
      *error = path + ": " + std::strerror(reason);
      return nullptr;
  }
  if (ftruncate(claim->lock_.fd(), static_cast<off_t>(kRecordBytes)) != 0 ||
      !claim->SetServed(served)) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return claim;
}

bool ClaimFile::SetServed(pid_t served) { return lock_.held() && WriteRecord(lock_.fd(), served); }

bool ReadClaim(const std::string& path, ClaimHolder* holder) {
  *holder = ClaimHolder();
  if (!FileLockHeld(path)) return false;  // never claimed, or its holder has ended
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // held, its record out of reach: all zero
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
  close(fd);
  return true;
}

bool ServedProcessRunning(const ClaimHolder& holder) {
  if (holder.served <= 0 || holder.servedStart == 0) return false;
  return ProcessStartTime(holder.served) == holder.servedStart;
}

}  // namespace kv::platform
