// A process's claim on a name in the runtime folder: a small file that the
// claiming process holds locked for its life and that names the process it
// serves. The kernel drops the lock when the holder ends, so a file left by an
// ended process reads as unclaimed and is simply taken over.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/file_lock.h"

namespace kv::platform {

struct ClaimHolder {
  pid_t pid = 0;                        // the process that holds the claim
  pid_t served = 0;                     // the process it serves
  unsigned long long servedStart = 0;   // the served process's start time
};

class ClaimFile {
 public:
  ~ClaimFile();
  ClaimFile(const ClaimFile&) = delete;
  ClaimFile& operator=(const ClaimFile&) = delete;

  // Claims `path` for this process, serving process `served`. Null when a
  // live process holds it (its record then in *holder, when it could be read)
  // or the file cannot be made (reason in *error).
  static std::unique_ptr<ClaimFile> Take(const std::string& path, pid_t served,
                                         ClaimHolder* holder, std::string* error);

  // Names another process as the one served.
  bool SetServed(pid_t served);

 private:
  ClaimFile() = default;
  FileLock lock_;
};

// True when a live process holds the claim on `path`; its record goes to
// *holder (all zero while the holder has not written it yet).
bool ReadClaim(const std::string& path, ClaimHolder* holder);

// True while `holder.served` is the very process the claim names (same id,
// same start time) and it runs.
bool ServedProcessRunning(const ClaimHolder& holder);

}  // namespace kv::platform
