#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace kv::platform {
namespace {

// How far RaiseOwnPriority lowers the nice value: enough to be served ahead of
// ordinary work, not enough to matter against the rest of the system.
constexpr int kPriorityStep = 10;
constexpr int kEndWaitMs = 2000;
constexpr int kEndPollMs = 1;
constexpr int kFirstNonStandardFd = 3;
// Field 22 of /proc/PID/stat, counted from the state letter (field 3).
constexpr std::size_t kStartTimeField = 22 - 3;
constexpr std::size_t kParentField = 4 - 3;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's state letter from /proc/PID/stat ('Z' for a zombie), 0 when gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the name may itself hold ')' or spaces
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// The fields of /proc/PID/stat after the name, split at spaces; empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

int SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, pid_t* pid) {
  if (options.passFd >= 0 && options.passAs < kFirstNonStandardFd) return EINVAL;
  std::vector<char*> argv;
  std::string name = options.name.empty() ? BaseName(program) : options.name;
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    const std::string prefix = equals == std::string::npos ? text : text.substr(0, equals + 1);
    bool replaced = false;
    for (const std::string& v : options.variables) {
      replaced = replaced || v.compare(0, prefix.size(), prefix) == 0;
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), options.variables.begin(), options.variables.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  int firstClosed = kFirstNonStandardFd;
  if (options.passFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, options.passFd, options.passAs);
    // Below the passed one, nothing of ours either (a close of a descriptor
    // that is not open is no failure).
    for (int fd = kFirstNonStandardFd; rc == 0 && fd < options.passAs; ++fd) {
      rc = posix_spawn_file_actions_addclose(&actions, fd);
    }
    firstClosed = options.passAs + 1;
  }
  if (rc == 0 && options.outputToError) {
    rc = posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  // Descriptors the host opened without close-on-exec (its own files, pipes,
  // locks, sockets) must not be held open by a child that outlives its use of them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

  posix_spawnattr_t attributes;
  const bool haveAttributes = rc == 0 && (rc = posix_spawnattr_init(&attributes)) == 0;
  short flags = 0;
  // A process group of its own: the terminal sends Ctrl-C (SIGINT) and its
  // kin to the whole foreground group, and a helper must end when its host
  // decides, not when the host is merely told to stop.
  if (haveAttributes && options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (haveAttributes && rc == 0 && options.unblockSignals) {
    sigset_t none;
    sigemptyset(&none);
    flags |= POSIX_SPAWN_SETSIGMASK;
    rc = posix_spawnattr_setsigmask(&attributes, &none);
  }
  if (haveAttributes && rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  if (rc == 0) {
    rc = options.searchPath
             ? posix_spawnp(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
             : posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  if (haveAttributes) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

bool StartProgram(const std::string& absolutePath, const std::vector<std::string>& args,
                  pid_t* pid, std::string* error, const std::vector<std::string>& variables) {
  if (absolutePath.empty() || absolutePath[0] != '/') {
    *error = "not an absolute path: " + absolutePath;
    return false;
  }
  SpawnOptions options;
  options.variables = variables;
  const int rc = SpawnProgram(absolutePath, args, options, pid);
  if (rc != 0) {
    *error = absolutePath + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

std::vector<pid_t> FindOwnProcesses(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const uid_t me = geteuid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id <= 0) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;  // zombies and kernel threads have no executable
    target[n] = '\0';
    std::string exe = BaseName(target);
    const std::string deleted = " (deleted)";  // a rebuilt program still counts as itself
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    if (exe != name) continue;
    const pid_t pid = static_cast<pid_t>(id);
    if (ProcessState(pid) == 'Z') continue;
    found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::string ProcessEnvironmentValue(pid_t pid, const std::string& name) {
  const std::string env = ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (env.compare(start, prefix.size(), prefix) == 0) {
      return env.substr(start + prefix.size(), end - start - prefix.size());
    }
    start = end + 1;
  }
  return {};
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return false;  // our child, now collected
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const char state = ProcessState(pid);
  if (state == 'Z') {
    // It ended after the first look: collect it now, should it be our child,
    // or it stays a zombie for the life of the host. A child of ours that
    // cannot be collected yet has ended its first thread while others still
    // end (a killed process with threads does this for a while): it runs.
    const pid_t collected = waitpid(pid, &status, WNOHANG);
    return collected == 0;
  }
  return state != 0;
}

bool WaitForProcessEnd(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += kEndPollMs) {
    if (!ProcessRunning(pid)) return true;
    usleep(kEndPollMs * 1000);
  }
  return !ProcessRunning(pid);
}

unsigned long long ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  const std::vector<std::string> fields = StatFields(pid);
  if (fields.size() <= kStartTimeField || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::strtoull(fields[kStartTimeField].c_str(), nullptr, 10);
}

pid_t ProcessParent(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  if (fields.size() <= kParentField) return 0;
  return static_cast<pid_t>(std::strtol(fields[kParentField].c_str(), nullptr, 10));
}

std::string ProcessWorkingFolder(pid_t pid) {
  char resolved[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  if (realpath(link.c_str(), resolved) == nullptr) return {};
  return resolved;
}

std::string ProcessName(pid_t pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> ProcessOpenFiles(pid_t pid) {
  std::vector<std::string> files;
  if (pid <= 0) return files;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t length =
        readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) files.emplace_back(target, static_cast<std::size_t>(length));
  }
  closedir(dir);
  return files;
}

bool EndProcess(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, SIGKILL) != 0 && errno == ESRCH) {
    (void)ProcessRunning(pid);  // collects it, should it be an ended child of ours
    return true;
  }
  // SIGKILL takes effect quickly; wait a bounded time so the caller sees it gone
  // (and its USB interfaces released).
  return WaitForProcessEnd(pid, kEndWaitMs);
}

void RaiseOwnPriority() {
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return;
  const int wanted = current - kPriorityStep < -kPriorityStep ? -kPriorityStep
                                                              : current - kPriorityStep;
  if (setpriority(PRIO_PROCESS, 0, wanted) != 0) {
    // Without the privilege we can still not go below our limit: try that much.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const int floor = 20 - static_cast<int>(limit.rlim_cur);
      if (floor < current) (void)setpriority(PRIO_PROCESS, 0, floor);
    }
  }
}

std::string OwnCodeFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnCodeFolder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  std::string path = info.dli_fname;
  if (path.find('/') == std::string::npos) {
    // dladdr names the main program without a folder: ask the kernel instead.
    const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return {};
    resolved[n] = '\0';
    path = resolved;
  } else if (realpath(path.c_str(), resolved) != nullptr) {
    path = resolved;
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FindHelperProgram(const std::string& codeFolder, const std::string& name) {
  if (codeFolder.empty() || codeFolder[0] != '/' || name.empty() ||
      name.find('/') != std::string::npos) {
    return {};
  }
  for (const std::string& path : {codeFolder + "/" + name,
                                  codeFolder + "/" + kHelperSubfolder + "/" + name}) {
    if (IsExecutableFile(path)) return path;
  }
  return {};
}

}  // namespace kv::platform
