#include "tools/kvtool/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/kvtool/exit_codes.h"

namespace kvtool {

std::string CheckWritable(const std::string& path) {
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) return path + " is a folder";
  // A pipe or socket would block the open until someone reads it, past Ctrl-C;
  // a character device (/dev/null) takes writes at once.
  if (existed && !S_ISREG(before.st_mode) && !S_ISCHR(before.st_mode)) {
    return path + " is not a regular file";
  }
  if (!path.empty() && path.back() == '/') return path + " is a folder";
  std::FILE* probe = std::fopen(path.c_str(), "ab");
  if (probe == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
  std::fclose(probe);
  if (!existed) std::remove(path.c_str());
  return {};
}

std::string CheckReadable(const std::string& path) {
  // Without O_NONBLOCK the open of a pipe waits for a writer, past Ctrl-C.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path + ": " + std::strerror(errno);
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  if (!regular) return "cannot read " + path + ": not a regular file";
  return {};
}

int CheckOutputs(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (const std::string problem = CheckWritable(path); !problem.empty()) {
      std::fprintf(stderr, "kvtool: %s\n", problem.c_str());
      return kExitFile;
    }
  }
  return kExitOk;
}

}  // namespace kvtool
