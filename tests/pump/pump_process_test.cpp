// The built KVDATAPUMP program: its command line, its exit status, its one
// message. Without a receiver (KV_USB=null) it ends at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test_support.h"

extern char** environ;

namespace kv::test {
namespace {

constexpr int kExitWaitMs = 10000;

// `status` is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. `exited` is
// also true for a pump that a signal ended, so the tests check both.
struct PumpRun {
  bool exited = false;
  int status = -1;
  std::string stderrText;
};

// Starts the pump with `args` and KV_USB=`usb`, its standard error in a file,
// and waits (bounded) for it to end.
PumpRun RunPump(const std::vector<std::string>& args, const std::string& usb) {
  PumpRun run;
  const std::string errPath = RuntimeDir() + "/pump-stderr.txt";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited KV_USB is left out, so that the value of the test case is the one entry of that
    // name.
    if (std::strncmp(*e, "KV_USB=", 7) != 0) env.emplace_back(*e);
  }
  env.push_back("KV_USB=" + usb);
  std::vector<char*> envp;
  // The pointers reach into the strings of `env`, which must therefore not grow or change until
  // the spawn is done. The same holds for argStrings below.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {KV_PUMP_EXE};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A file takes any amount of text while nobody reads it; a full pipe would block the pump.
  // O_TRUNC clears what an earlier run left there.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KV_PUMP_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KV_PUMP_EXE << ": " << std::strerror(spawned);
    return run;
  }
  const std::uint64_t start = platform::TickCountMs();
  while (platform::TickCountMs() - start < static_cast<std::uint64_t>(kExitWaitMs)) {
    if (waitpid(pid, &run.status, WNOHANG) == pid) {
      run.exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!run.exited) {
    // A hanging pump is killed and then reaped, so that it neither outlives the test nor stays a
    // zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ifstream in(errPath);
  run.stderrText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(PumpProgram, EndsWithStatusZeroAndShowsABadLetter) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* usb;
    const char* stderrText;
  };
  // The message gives the first character as a signed decimal: 'J' is 74, and 0xE9 is 233 - 256 =
  // -23. Since a bad letter also ends with status 0, the text is the only sign of it.
  const Case cases[] = {
      {"good letter, no receiver", {"B"}, "null", ""},
      {"last letter", {"I"}, "null", ""},
      {"letter past I", {"J"}, "null", "DEBUG-bad command line: value: dec 74\n"},
      {"lower case", {"a"}, "null", "DEBUG-bad command line: value: dec 97\n"},
      {"byte above 127 is signed", {"\xE9"}, "null", "DEBUG-bad command line: value: dec -23\n"},
      {"no argument", {}, "null", "DEBUG-bad command line: value: dec 0\n"},
      {"only the first character counts", {"CZ"}, "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PumpRun run = RunPump(c.args, c.usb);
    ASSERT_TRUE(run.exited);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.stderrText, c.stderrText);
  }
}

TEST(PumpProgram, UnknownBusIsReportedAndStillEndsWithZero) {
  const PumpRun run = RunPump({"A"}, "nonsense");
  ASSERT_TRUE(run.exited);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.stderrText.find("KV_USB=nonsense"), std::string::npos) << run.stderrText;
}

}  // namespace
}  // namespace kv::test
