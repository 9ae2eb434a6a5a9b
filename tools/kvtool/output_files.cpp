#include "tools/kvtool/output_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/kvtool/exit_codes.h"

namespace kvtool {

std::string CheckWritable(const std::string& path) {
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) return path + " is a folder";
  std::FILE* probe = std::fopen(path.c_str(), "ab");
  if (probe == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
  std::fclose(probe);
  if (!existed) std::remove(path.c_str());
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
