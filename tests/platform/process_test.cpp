#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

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
  // Its own process group, out of reach of the terminal's Ctrl-C to ours.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(pid), getpgrp());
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

// What the descriptors of a process lead to, by number.
std::vector<std::pair<int, std::string>> OpenDescriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    found.emplace_back(std::atoi(entry->d_name), n > 0 ? std::string(target, n) : "");
  }
  closedir(dir);
  return found;
}

TEST(Process, AStartedProgramGetsOnlyTheStandardStreamsAndTheVariablesGiven) {
  // A descriptor of ours without close-on-exec, as a host program may well have.
  const std::string file = test::RuntimeDir() + "/host-file";
  const int hostFd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(hostFd, 3);
  int hostPipe[2];
  ASSERT_EQ(pipe(hostPipe), 0);

  pid_t pid = 0;
  std::string error;
  ASSERT_TRUE(StartProgram("/bin/sleep", {"30"}, &pid, &error,
                           {"KV_RUNTIME_DIR=/given/folder", "KV_EXTRA=1"}))
      << error;
  // The descriptors are settled once the program runs: wait for its exec.
  for (int waited = 0; ProcessEnvironmentValue(pid, "KV_EXTRA").empty() && waited < 2000;
       waited += 5) {
    SleepMs(5);
  }
  EXPECT_EQ(ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR"), "/given/folder");
  EXPECT_EQ(ProcessEnvironmentValue(pid, "KV_EXTRA"), "1");
  EXPECT_EQ(ProcessEnvironmentValue(pid, "PATH"), getenv("PATH")) << "the rest is inherited";
  // The program may have descriptors of its own open at any moment (sleep
  // reads its locale files): what matters is that none of ours reached it.
  std::vector<std::string> ours;
  for (const auto& [fd, target] : OpenDescriptors(getpid())) {
    if (fd == hostFd || fd == hostPipe[0] || fd == hostPipe[1]) ours.push_back(target);
  }
  ASSERT_EQ(ours.size(), 3u);
  for (const auto& [fd, target] : OpenDescriptors(pid)) {
    EXPECT_EQ(std::count(ours.begin(), ours.end(), target), 0)
        << "descriptor " << fd << " -> " << target << " is the host's";
  }
  EXPECT_TRUE(EndProcess(pid));
  close(hostFd);
  close(hostPipe[0]);
  close(hostPipe[1]);
}

TEST(Process, EndedChildrenAreCollectedWithinTheWait) {
  pid_t quick = 0, slow = 0;
  std::string error;
  ASSERT_TRUE(StartProgram("/bin/true", {}, &quick, &error)) << error;
  ASSERT_TRUE(StartProgram("/bin/sleep", {"30"}, &slow, &error)) << error;
  EXPECT_EQ(ProcessParent(slow), getpid());
  const unsigned long long started = ProcessStartTime(slow);
  EXPECT_GT(started, 0u);
  EXPECT_EQ(ProcessStartTime(slow), started) << "a process keeps its start time";

  EXPECT_TRUE(WaitForProcessEnd(quick, 2000));
  errno = 0;
  EXPECT_EQ(waitpid(quick, nullptr, WNOHANG), -1) << "already collected: no zombie left";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(ProcessStartTime(quick), 0u);

  EXPECT_FALSE(WaitForProcessEnd(slow, 50)) << "a running one is waited for, boundedly";
  EXPECT_TRUE(EndProcess(slow));
  EXPECT_EQ(waitpid(slow, nullptr, WNOHANG), -1);
  EXPECT_EQ(ProcessStartTime(slow), 0u);
}

// A process whose first thread has ended while others still run shows as a
// zombie in /proc, yet cannot be collected: it is running (as a killed
// multi-threaded process is while its threads end), and must be collected
// once the last thread has gone.
TEST(Process, AChildWhoseFirstThreadEndedFirstRunsUntilItsLastThreadEnds) {
  constexpr int kLastThreadMs = 400;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t last;
    pthread_create(
        &last, nullptr,
        [](void*) -> void* {
          usleep(kLastThreadMs * 1000);
          return nullptr;
        },
        nullptr);
    syscall(SYS_exit, 0);  // this thread alone: the process ends with its last thread
  }
  usleep(kLastThreadMs * 1000 / 4);
  const std::string stat = test::ReadText("/proc/" + std::to_string(child) + "/stat");
  ASSERT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z") << "the first thread has ended";
  EXPECT_TRUE(ProcessRunning(child)) << "its other thread still runs";
  EXPECT_TRUE(WaitForProcessEnd(child, 5000));
  errno = 0;
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "collected: no zombie left";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OnlyAbsolutePathsAreStarted) {
  pid_t pid = 0;
  std::string error;
  EXPECT_FALSE(StartProgram("sleep", {"1"}, &pid, &error));
  EXPECT_NE(error.find("absolute"), std::string::npos);
  EXPECT_FALSE(StartProgram("/no/such/program", {}, &pid, &error));
  EXPECT_FALSE(error.empty());
}

// The first line of /proc/PID/status that starts with `key`, after it.
std::string StatusField(pid_t pid, const std::string& key) {
  const std::string status = test::ReadText("/proc/" + std::to_string(pid) + "/status");
  for (const std::string& line : test::Split(status, "\n")) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

TEST(Process, SpawnOptionsShapeWhatTheProgramStartsWith) {
  // Held open without close-on-exec, below and above the number passed at:
  // none may reach the program, whichever options it gets.
  constexpr int kPassAs = 9;
  constexpr int kBelow = 7;
  const std::string file = test::RuntimeDir() + "/spawn-host-file";
  const int opened = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(fcntl(kBelow, F_GETFD), -1) << "descriptor 7 is free for the test";
  const int low = dup2(opened, kBelow);
  const int high = fcntl(opened, F_DUPFD, 20);
  ASSERT_TRUE(low == kBelow && high >= 20) << low << " " << high;
  // Our output and error apart, so that where the program's output goes shows.
  const std::string ourOutput = test::RuntimeDir() + "/spawn-stdout";
  const int savedOut = dup(STDOUT_FILENO);
  ASSERT_GE(savedOut, 0);
  const auto target = [](pid_t pid, int fd) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return readlink(link.c_str(), path, sizeof path - 1) > 0 ? std::string(path) : "(closed)";
  };

  struct Case {
    const char* what;
    std::string name;
    bool ownGroup;
    bool outputToError;
    bool pass;  // a pipe's end at descriptor kPassAs
    bool unblock;
  };
  const Case cases[] = {
      {"the defaults: a helper in its own group", "", true, false, false, false},
      {"named, in our group, its output to our error", "kvhelper", false, true, false, false},
      {"a descriptor passed, no signal blocked", "", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnOptions options;
    options.name = c.name;
    options.ownProcessGroup = c.ownGroup;
    options.outputToError = c.outputToError;
    options.unblockSignals = c.unblock;
    options.variables = {"KV_SPAWNED=1"};
    int channel[2] = {-1, -1};
    if (c.pass) {
      ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
      options.passFd = channel[1];
      options.passAs = kPassAs;
    }
    // SIGUSR1 blocked in this thread: the program inherits that unless unblocked.
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    const int out = open(ourOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = SpawnProgram("/bin/sleep", {"30"}, options, &pid);
    dup2(savedOut, STDOUT_FILENO);
    close(out);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    // What the program holds is settled once it runs: wait for its exec.
    for (int waited = 0; ProcessEnvironmentValue(pid, "KV_SPAWNED").empty() && waited < 2000;
         waited += 5) {
      SleepMs(5);
    }
    ASSERT_EQ(ProcessEnvironmentValue(pid, "KV_SPAWNED"), "1");

    const std::string cmdline = test::ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(std::string(cmdline.c_str()), c.name.empty() ? "sleep" : c.name);
    EXPECT_EQ(getpgid(pid) == pid, c.ownGroup);
    EXPECT_EQ(target(pid, 1), c.outputToError ? target(getpid(), 2) : ourOutput);
    const unsigned long long blocked = std::strtoull(StatusField(pid, "SigBlk:").c_str(),
                                                     nullptr, 16);
    EXPECT_EQ((blocked >> (SIGUSR1 - 1)) & 1, c.unblock ? 0u : 1u);
    EXPECT_EQ(target(pid, kPassAs), c.pass ? target(getpid(), channel[1]) : "(closed)");
    for (const auto& [fd, where] : OpenDescriptors(pid)) {
      EXPECT_NE(where, target(getpid(), low)) << "descriptor " << fd << " is the host's";
    }
    EXPECT_TRUE(EndProcess(pid));
    if (c.pass) {
      close(channel[0]);
      close(channel[1]);
    }
  }
  close(savedOut);
  close(opened);
  close(low);
  close(high);
}

TEST(Process, SpawnSearchesPathOnlyWhenAsked) {
  constexpr int kSpawnWaitMs = 5000;
  SpawnOptions options;
  pid_t pid = 0;
  EXPECT_EQ(SpawnProgram("true", {}, options, &pid), ENOENT) << "not in the working folder";
  options.searchPath = true;
  ASSERT_EQ(SpawnProgram("true", {}, options, &pid), 0);
  EXPECT_TRUE(WaitForProcessEnd(pid, kSpawnWaitMs));
  options.passFd = 0;
  options.passAs = 2;
  EXPECT_EQ(SpawnProgram("true", {}, options, &pid), EINVAL) << "never over a standard stream";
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

// What a folder holds under a helper program's name.
enum class Entry { None, Program, PlainFile, Folder };

void Make(const std::string& path, Entry entry) {
  if (entry == Entry::Folder) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  } else if (entry != Entry::None) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC,
                        entry == Entry::Program ? 0700 : 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
}

std::string NewFolder(const std::string& name) {
  const std::string folder = test::RuntimeDir() + "/" + name;
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  return folder;
}

// Beside the code first, then its private folder; only an executable file counts.
TEST(Process, HelperProgramBesideTheCodeOrInItsPrivateFolder) {
  enum class Found { None, Beside, Private };
  const struct {
    Entry beside, inPrivate;
    Found expected;
  } cases[] = {
      {Entry::None, Entry::None, Found::None},
      {Entry::Program, Entry::None, Found::Beside},
      {Entry::None, Entry::Program, Found::Private},
      {Entry::Program, Entry::Program, Found::Beside},
      {Entry::PlainFile, Entry::Program, Found::Private},
      {Entry::Folder, Entry::Program, Found::Private},
      {Entry::PlainFile, Entry::PlainFile, Found::None},
      {Entry::None, Entry::Folder, Found::None},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = NewFolder("helper-" + std::to_string(n++));
    const std::string beside = folder + "/HELPER";
    const std::string inPrivate = folder + "/" + kHelperSubfolder + "/HELPER";
    Make(beside, c.beside);
    Make(folder + "/" + kHelperSubfolder, Entry::Folder);
    Make(inPrivate, c.inPrivate);
    const std::string expected = c.expected == Found::Beside    ? beside
                                 : c.expected == Found::Private ? inPrivate
                                                                : std::string();
    EXPECT_EQ(FindHelperProgram(folder, "HELPER"), expected) << "case " << n - 1;
  }
}

// The working folder and PATH are never searched, and a relative folder is refused.
TEST(Process, HelperProgramNeverFromTheWorkingFolderOrPath) {
  const std::string elsewhere = NewFolder("helper-elsewhere");
  Make(elsewhere + "/HELPER", Entry::Program);
  const std::string empty = NewFolder("helper-none");
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  const char* path = std::getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);
  setenv("PATH", elsewhere.c_str(), 1);
  EXPECT_EQ(FindHelperProgram(empty, "HELPER"), "");
  EXPECT_EQ(FindHelperProgram(".", "HELPER"), "");
  EXPECT_EQ(FindHelperProgram("", "HELPER"), "");
  EXPECT_EQ(FindHelperProgram(empty, "../helper-elsewhere/HELPER"), "");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(FindHelperProgram(elsewhere, "HELPER"), elsewhere + "/HELPER");
}

TEST(Process, RaisingPriorityNeverFails) {
  RaiseOwnPriority();  // permitted or not, the process goes on
  RaiseOwnPriority();
  SUCCEED();
}

}  // namespace
}  // namespace kv::platform
