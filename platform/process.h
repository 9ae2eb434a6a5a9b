// Processes: start a program, find our own by name, end one, raise our priority.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::platform {

// Starts the program at `absolutePath` (must be absolute) with `args` after its
// name, inheriting this process's environment. Stores its process id in *pid.
// On failure returns false with a one-line reason in `error`.
bool StartProgram(const std::string& absolutePath, const std::vector<std::string>& args,
                  pid_t* pid, std::string* error);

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

// Raises this process's scheduling priority a bounded step (a lower nice value)
// where the system permits it; does nothing otherwise. Never a real-time class,
// which could starve a small machine.
void RaiseOwnPriority();

// The folder that holds the loaded code containing this function: the
// library's own folder when linked into libKV_API.so, the program's otherwise.
std::string OwnCodeFolder();

}  // namespace kv::platform
