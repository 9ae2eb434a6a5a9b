// kvsim-usb: runs a program with the scene's virtual receivers on an emulated
// USB bus, so that the program and the pumps it starts take the real USB path
// (libftdi1, libusb, usbdevfs) with the default backend.
//
//   kvsim-usb [--scene FILE] [--unplug-after S] [--replug-after S] [--device-mode MODE]
//             [--no-serial-driver] [--driver-holds] -- COMMAND [ARGS...]
//
// Exit status: the command's (128 + the signal that ended it); 125 when the
// bus cannot be set up, 126 when the command cannot be run, 127 when it is not found.
#include <CLI/CLI.hpp>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime_dir.h"
#include "sim/scene.h"
#include "sim/trace.h"
#include "sim/usb_emu/emulated_bus.h"

namespace {

constexpr int kSetupFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
constexpr int kSignalBase = 128;

// Pumps end by themselves once their host has gone; after this long the
// stragglers are asked to end, and after as long again they are killed.
constexpr auto kStragglerGrace = std::chrono::seconds(3);
constexpr auto kStragglerPoll = std::chrono::milliseconds(20);
// A killed process is gone at once; its orphans show here within this time.
constexpr auto kKilledGrace = std::chrono::milliseconds(200);
constexpr int kStragglerRounds = 50;

volatile sig_atomic_t g_child = 0;

// SIGTERM and SIGHUP go on to the command; the terminal's SIGINT and SIGQUIT
// reach it by themselves (same process group), so this process ignores them.
void Forward(int signal) {
  if (g_child > 0) {
    kill(static_cast<pid_t>(g_child), signal);
    return;
  }
  // No command running (before it starts, or while the bus is taken down): end.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
}

// The processes whose parent is this one: the command's descendants that were
// orphaned come here, since this process is their subreaper.
std::vector<pid_t> Children() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* stat = std::fopen(path.c_str(), "r");
    if (stat == nullptr) continue;
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 &&
        parent == self && state != 'Z') {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

void Reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Waits for the command's leftover descendants; ends those that stay. Ending
// one hands its own children to this process, so the rounds go on until none
// is left, or kStragglerRounds have passed.
void EndStragglers() {
  const auto waitFor = [](std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Reap();
      if (Children().empty()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(kStragglerPoll);
    }
  };
  if (waitFor(kStragglerGrace)) return;
  for (pid_t pid : Children()) kill(pid, SIGTERM);
  if (waitFor(kStragglerGrace)) return;
  for (int round = 0; round < kStragglerRounds; ++round) {
    for (pid_t pid : Children()) kill(pid, SIGKILL);
    if (waitFor(kKilledGrace)) return;
  }
  std::fprintf(stderr, "kvsim-usb: %zu of the command's processes would not end\n",
               Children().size());
}

}  // namespace

int main(int argc, char** argv) {
  // umockdev's device events reach the bus's programs only when this process
  // too sees the emulated /sys: run again with the preload library.
  if (!kv::usbemu::PreloadActive()) {
    setenv("LD_PRELOAD", kv::usbemu::PreloadValue(std::getenv("LD_PRELOAD")).c_str(), 1);
    setenv("ASAN_OPTIONS", kv::usbemu::AsanOptionsValue(std::getenv("ASAN_OPTIONS")).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("kvsim-usb: cannot run again with the preload library");
    return kSetupFailed;
  }
  CLI::App app{"Runs COMMAND with the scene's virtual receivers on an emulated USB bus: the\n"
               "program and the helper processes it starts reach them through libftdi1 and\n"
               "libusb, the path a receiver on a real bus takes.",
               "kvsim-usb"};
  std::string scenePath;
  double unplugAfterS = -1;
  double replugAfterS = -1;
  bool noSerialDriver = false;
  app.add_option("--scene", scenePath, "scene file (default: KV_SIM_SCENE, else the built-in scene)")
      ->check(CLI::ExistingFile);
  app.add_option("--unplug-after", unplugAfterS,
                 "the receivers leave the bus this many seconds after their first data "
                 "request (a capture, stream or sweep)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--replug-after", replugAfterS,
                 "a receiver that left the bus comes back this many seconds later")
      ->check(CLI::Range(0.0, 1e6));
  app.add_flag("--no-serial-driver", noSerialDriver,
               "the kernel's serial driver does not hold the interfaces at plug-in");
  std::string deviceMode;
  app.add_option("--device-mode", deviceMode,
                 "access mode of the emulated device nodes, in octal (e.g. 0600: only root "
                 "may open them, as on a machine without the udev rules)")
      ->check([](const std::string& text) {
        char* end = nullptr;
        const long mode = std::strtol(text.c_str(), &end, 8);
        return (end != text.c_str() && *end == '\0' && mode >= 0 && mode <= 0777)
                   ? std::string()
                   : std::string("an octal mode from 0000 to 0777");
      });
  bool refuseDetach = false;
  app.add_flag("--driver-holds", refuseDetach,
               "the kernel's serial driver will not let go of the interfaces");
  app.prefix_command();
  app.footer("Everything after -- is the command, e.g.\n"
             "  kvsim-usb --scene scenes/default.json -- kvtool sweep 88M:108M\n"
             "Exit status: the command's; 125 the bus could not be set up; 126 the command\n"
             "could not be run; 127 it was not found.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::vector<std::string> command = app.remaining();
  // Past the options comes the command, after "--" or as the first word that
  // is not an option: a word that looks like an option is a mistake.
  if (!command.empty() && command.front() != "--" && command.front().size() > 1 &&
      command.front()[0] == '-') {
    std::fprintf(stderr, "kvsim-usb: unknown option %s (see kvsim-usb --help; the command "
                 "goes after --)\n", command.front().c_str());
    return 2;
  }
  if (!command.empty() && command.front() == "--") command.erase(command.begin());
  if (command.empty()) {
    std::fprintf(stderr, "kvsim-usb: no command given (kvsim-usb [options] -- COMMAND [ARGS...])\n");
    return 2;
  }

  kv::sim::Scene scene;
  std::string error;
  const bool loaded = scenePath.empty() ? kv::sim::LoadSceneFromEnvironment(&scene, &error)
                                        : kv::sim::LoadSceneFile(scenePath, &scene, &error);
  if (!loaded) {
    std::fprintf(stderr, "kvsim-usb: %s\n", error.c_str());
    return kSetupFailed;
  }
  if (unplugAfterS >= 0) scene.faults.unplugAfterMs = unplugAfterS * 1000.0;
  kv::usbemu::EmulationOptions options;
  options.serialDriverBound = !noSerialDriver;
  options.refuseDetach = refuseDetach;
  if (replugAfterS >= 0) options.replugAfterMs = replugAfterS * 1000.0;
  // Says when a receiver leaves, so that whoever watches can tell how long
  // the command took to notice.
  std::atomic<std::int64_t> leftAtUs{0};
  options.onUnplug = [&](const std::string& serial, std::int64_t at) {
    std::int64_t none = 0;
    leftAtUs.compare_exchange_strong(none, at);
    std::fprintf(stderr, "kvsim-usb: receiver %s left the bus\n", serial.c_str());
  };

  std::string runtimeDir;
  if (!kv::platform::EnsureRuntimeDir(&runtimeDir, &error)) {
    std::fprintf(stderr, "kvsim-usb: %s\n", error.c_str());
    return kSetupFailed;
  }
  // Orphaned pumps come to this process, which waits for them before the bus goes.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto bus = kv::usbemu::EmulatedBus::Start(scene, runtimeDir, kv::sim::Trace::FromEnvironment(),
                                            options, &error);
  if (!bus) {
    std::fprintf(stderr, "kvsim-usb: %s\n", error.c_str());
    return kSetupFailed;
  }

  if (!deviceMode.empty()) {
    // Other users must reach the nodes to be refused by their mode, and make
    // the sockets through which umockdev tells them of device events.
    const std::string root = bus->root();
    chmod(root.c_str(), 01777);
    const auto mode = static_cast<mode_t>(std::strtol(deviceMode.c_str(), nullptr, 8));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/dev/bus/usb", ignored)) {
      if (!entry.is_directory(ignored)) chmod(entry.path().c_str(), mode);
    }
  }

  // The command and everything it starts take the default (real) backend on
  // the emulated bus.
  unsetenv("KV_USB");

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGQUIT, &ignore, nullptr);
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);

  std::vector<char*> args;
  for (std::string& word : command) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("kvsim-usb: fork");
    return kSetupFailed;
  }
  if (child == 0) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGINT, &byDefault, nullptr);
    sigaction(SIGQUIT, &byDefault, nullptr);
    execvp(args[0], args.data());
    const int err = errno;
    std::fprintf(stderr, "kvsim-usb: %s: %s\n", args[0], std::strerror(err));
    _exit(err == ENOENT ? kNotFound : kCannotRun);
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  const std::int64_t endedUs = g_get_monotonic_time();
  bus->Poll();  // a receiver the command noticed leaving before the bus's own look
  if (leftAtUs.load() > 0) {
    std::fprintf(stderr, "kvsim-usb: the command ended %.3f s after the receiver left the bus\n",
                 static_cast<double>(endedUs - leftAtUs.load()) / 1e6);
  }
  EndStragglers();
  bus.reset();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalBase + WTERMSIG(status);
  return kSetupFailed;
}
