// Runs a program as a child process and collects its standard output, with a
// bound on the whole run.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv::test {

struct ProgramRun {
  bool started = false;
  bool timedOut = false;    // killed when the bound passed
  int exitStatus = -1;      // exit status, or -1 when it did not exit normally
  std::string output;       // everything it wrote on standard output
  std::string errorOutput;  // everything it wrote on standard error
  long long elapsedMs = 0;  // from start until it ended
};

// Runs `path` with `args` in this process's environment changed by `env`
// (each value replaces or adds the variable), killing it after `timeoutMs`.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, int timeoutMs);

// As RunProgram, and sends SIGINT (as Ctrl-C would) once `interruptAfterMs`
// have passed, if the program still runs.
ProgramRun RunProgramInterrupted(const std::string& path, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, int timeoutMs,
                                 int interruptAfterMs);

}  // namespace kv::test
