/*
 * Gives fuzz targets one lazily made folder per process and a whole-file write that aborts on
 * failure.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace kv::fuzz {
namespace {

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    // An empty or relative TMPDIR falls back to /tmp.
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                          "/kv-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& ScratchDir() {
  static const Scratch scratch;
  return scratch.path();
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KV_FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    // A write may be short, so each pass resumes at done; size 0 skips the loop and leaves an
    // empty file.
    const ssize_t n = write(fd, data + done, size - done);
    KV_FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace kv::fuzz
