// Processes: start a program, find our own by name, end one, raise our priority.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::platform {

// How SpawnProgram starts a program; the defaults are what a helper of the
// library wants.
struct SpawnOptions {
  // The name it runs under (its argv[0]); empty: the file name of its path.
  std::string name;
  // A `program` without a slash is looked up in PATH; otherwise, and always
  // when this is false, `program` is the file itself.
  bool searchPath = false;
  // "NAME=value" entries put in place of (or beside) those of the same name
  // in this process's environment, which it otherwise inherits.
  std::vector<std::string> variables;
  // A process group of its own, so the terminal's signals (Ctrl-C) reach
  // only our group.
  bool ownProcessGroup = true;
  // Its standard output goes where our standard error goes (when our own
  // output carries something that nothing else may write into).
  bool outputToError = false;
  // Our descriptor `passFd` reaches it as descriptor `passAs` (above 2);
  // -1: none.
  int passFd = -1;
  int passAs = -1;
  // It starts with no signal blocked, whatever the calling thread blocks.
  bool unblockSignals = false;
};

// Starts `program` with `args` after its name. It gets only our standard
// input, output and error and the one descriptor passed: no other
// descriptor of ours reaches it, close-on-exec or not. Returns 0 with its
// process id in *pid, or the errno value that says why it did not start.
int SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, pid_t* pid);

// Starts the program at `absolutePath` (must be absolute) with `args` after its
// name, inheriting this process's environment with the "NAME=value" entries of
// `variables` put in place of (or beside) those of the same name. The program
// gets only our standard input, output and error: no other descriptor of ours
// reaches it. It runs in a process group of its own, so the terminal's
// signals (Ctrl-C) reach only our group. Stores its process id in *pid. On
// failure returns false with a one-line reason in `error`.
bool StartProgram(const std::string& absolutePath, const std::vector<std::string>& args,
                  pid_t* pid, std::string* error,
                  const std::vector<std::string>& variables = {});

// Ids of the running processes of this user whose executable's file name is
// `name`. Processes of other users and ended (zombie) processes are never listed.
std::vector<pid_t> FindOwnProcesses(const std::string& name);

// Value of variable `name` in the environment the process was started with,
// or empty when it has none (or cannot be read: another user's).
std::string ProcessEnvironmentValue(pid_t pid, const std::string& name);

// Ends process `pid` at once (it gets no chance to clean up) and, if it is our
// child, collects its exit status. True when it is gone.
bool EndProcess(pid_t pid);

// True while `pid` runs; collects the exit status of an ended child of ours.
bool ProcessRunning(pid_t pid);

// Waits up to timeoutMs for `pid` to end, collecting it if it is our child.
// True when it is gone.
bool WaitForProcessEnd(pid_t pid, int timeoutMs);

// A process is named by its id and its start time (clock ticks after boot):
// an id alone may already belong to a later process. 0 when `pid` is not
// running (ended, a zombie, or never there).
unsigned long long ProcessStartTime(pid_t pid);

// The process that `pid` was last a child of; 0 when `pid` is gone.
pid_t ProcessParent(pid_t pid);

// The folder `pid` works in, resolved; empty when it cannot be read.
std::string ProcessWorkingFolder(pid_t pid);

// The program name of `pid` as the kernel keeps it (at most 15 characters,
// e.g. "kvtool"); empty when it cannot be read.
std::string ProcessName(pid_t pid);

// The paths of the files `pid` holds open; empty when they cannot be read
// (another user's process, or gone).
std::vector<std::string> ProcessOpenFiles(pid_t pid);

// Raises this process's scheduling priority a bounded step (a lower nice value)
// where the system permits it; does nothing otherwise. Never a real-time class,
// which could starve a small machine.
void RaiseOwnPriority();

// The folder that holds the loaded code containing this function: the
// library's own folder when linked into libKV_API.so, the program's otherwise.
std::string OwnCodeFolder();

// The private folder beneath the library's folder that an install puts the
// library's helper programs in (<libdir>/kvapi/), as executables do not
// belong straight in a library folder.
constexpr char kHelperSubfolder[] = "kvapi";

// The path of the helper program `name` that belongs to the code in the
// absolute folder `codeFolder`: the file beside it (the build tree), else the
// one in kHelperSubfolder beneath it (an install). Only these two places are
// looked at, never PATH or the working folder. Empty when neither holds an
// executable regular file, or `codeFolder` is not absolute.
std::string FindHelperProgram(const std::string& codeFolder, const std::string& name);

}  // namespace kv::platform
