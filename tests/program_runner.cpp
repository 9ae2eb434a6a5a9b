/*
 * Starts a child with posix_spawn, gathers both of its output streams through pipes and waits for
 * its end, all under one time limit counted from just before the start. Reading goes on until both
 * pipes end or the time is up; only then is the child reaped, and killed if it is late. A run that
 * could not start comes back with its defaults, started being false.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kv::test {
namespace {

// Pause between checks whether a child whose output has ended has also exited.
constexpr int kExitPollMs = 5;

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Changed names are left out of the copy first, so each appears once: FOO=1 with a change of FOO
// to 2 yields only FOO=2. An empty value sets the variable to empty and does not remove it.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null ends the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, int timeoutMs) {
  return RunProgramInterrupted(path, args, env, timeoutMs, -1);
}

ProgramRun RunProgramInterrupted(const std::string& path, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, int timeoutMs,
                                 int interruptAfterMs) {
  ProgramRun run;
  std::vector<std::string> argTexts{path};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(argTexts);
  std::vector<char*> envp = Pointers(envTexts);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies made by dup2 below
  // do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the stream.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  run.started = true;

  char chunk[4096];
  // A negative delay counts as already interrupted, so no signal is sent.
  bool interrupted = interruptAfterMs < 0;
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.output, &run.errorOutput};
  int open = 2;
  while (open > 0) {
    const long long left = timeoutMs - MsSince(start);
    if (left <= 0) {
      run.timedOut = true;
      break;
    }
    long long wait = left;
    if (!interrupted) {
      const long long untilInterrupt = interruptAfterMs - MsSince(start);
      if (untilInterrupt <= 0) {
        kill(pid, SIGINT);
        interrupted = true;
        continue;
      }
      // Wakes in time for the signal: with a limit of 5000 and an interrupt at 200, poll at 50 ms
      // waits 150.
      wait = std::min(wait, untilInterrupt);
    }
    if (poll(streams, 2, static_cast<int>(wait)) <= 0) continue;
    for (int s = 0; s < 2; ++s) {
      if (streams[s].fd < 0 || streams[s].revents == 0) continue;
      const ssize_t got = read(streams[s].fd, chunk, sizeof chunk);
      if (got <= 0) {
        // poll skips negative descriptors, so an ended stream no longer wakes it.
        streams[s].fd = -1;
        --open;
        continue;
      }
      texts[s]->append(chunk, static_cast<std::size_t>(got));
    }
  }
  close(out[0]);
  close(err[0]);

  int status = 0;
  // A child can close its output and run on, so a blocking wait could outlast the limit.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return run;
    if (run.timedOut || MsSince(start) > timeoutMs) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
  }
  run.elapsedMs = MsSince(start);
  // Death by a signal, SIGINT included, leaves exitStatus at -1.
  if (!run.timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace kv::test
