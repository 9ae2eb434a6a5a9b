#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "platform/clock.h"
#include "test_support.h"

namespace kv::platform {
namespace {

bool Contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(Process, StartFindReadEnvironmentAndEnd) {
  pid_t pid = 0;
  std::string error;
  ASSERT_TRUE(StartProgram("/bin/sleep", {"30"}, &pid, &error)) << error;
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_TRUE(Contains(FindOwnProcesses("sleep"), pid));
  EXPECT_FALSE(Contains(FindOwnProcesses("slee"), pid)) << "names match whole, not in part";
  // The child inherits our environment, which is how a pump learns its folder.
  // Right after the start the kernel may not have laid it out yet: allow a moment.
  std::string folder;
  for (int waited = 0; folder.empty() && waited < 2000; waited += 5) {
    folder = ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR");
    if (folder.empty()) SleepMs(5);
  }
  EXPECT_EQ(folder, test::RuntimeDir());
  EXPECT_EQ(ProcessEnvironmentValue(pid, "KV_NO_SUCH_VARIABLE"), "");

  EXPECT_TRUE(EndProcess(pid));
  EXPECT_FALSE(ProcessRunning(pid));
  EXPECT_FALSE(Contains(FindOwnProcesses("sleep"), pid));
}

TEST(Process, OnlyAbsolutePathsAreStarted) {
  pid_t pid = 0;
  std::string error;
  EXPECT_FALSE(StartProgram("sleep", {"1"}, &pid, &error));
  EXPECT_NE(error.find("absolute"), std::string::npos);
  EXPECT_FALSE(StartProgram("/no/such/program", {}, &pid, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Process, OwnCodeFolderHoldsThisProgram) {
  const std::string folder = OwnCodeFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder[0], '/');
  char* self = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::string(self).rfind(folder + "/", 0), 0u) << self;
  free(self);
}

TEST(Process, RaisingPriorityNeverFails) {
  RaiseOwnPriority();  // permitted or not, the process goes on
  RaiseOwnPriority();
  SUCCEED();
}

}  // namespace
}  // namespace kv::platform
