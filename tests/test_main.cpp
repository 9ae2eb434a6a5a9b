// Shared main of every test program: gives the process a runtime folder of its
// own, so that pumps and virtual receivers of parallel test programs never meet.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {
std::string g_runtimeDir;
}

namespace kv::test {
const std::string& RuntimeDir() { return g_runtimeDir; }
}  // namespace kv::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char pattern[] = "/tmp/kvtest-XXXXXX";
  const char* dir = mkdtemp(pattern);  // mode 0700
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  g_runtimeDir = dir;
  setenv("KV_RUNTIME_DIR", dir, 1);
  const int result = RUN_ALL_TESTS();
  kv::test::EndEmulatedBus();
  std::error_code ignored;
  std::filesystem::remove_all(g_runtimeDir, ignored);
  return result;
}
