#include "tools/kvtool/receiver.h"

#include <algorithm>
#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kv_api.h"
#include "kv_host.h"
#include "platform/process.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/output_files.h"
#include "tools/kvtool/progress.h"

namespace kvtool {
extern const char* const kHardwareHint =
    "Check the USB cable, that the udev rules are installed (see README.md) and that you are in "
    "the plugdev group. Without hardware, try --sim.";

namespace {

constexpr char kPumpName[] = "KVDATAPUMP";

// What a start takes: about 1.3 s of link set-up, plus about 6.6 s when the
// calibration table is read from the receiver.
constexpr double kStartWithTableSeconds = 1.4;
constexpr double kStartReadingTableSeconds = 8.0;
// How the host layer's refusals of --device begin.
constexpr char kNoSuchSerial[] = "no receiver with that serial";
constexpr char kNoSuchPosition[] = "no receiver at position";
// How often a start in progress looks for Ctrl-C.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);

// The start runs on a thread of its own with SIGINT and SIGTERM blocked, so
// that they are taken by the calling thread, which stays free to see Ctrl-C
// while the start goes on. The helper process is out of the terminal's reach
// (the library starts it in a process group of its own): kvtool ends it.
class InterruptibleStart {
 public:
  explicit InterruptibleStart(std::function<int()> start) : thread_([this, start] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    result_ = start();
    done_ = true;
  }) {}
  ~InterruptibleStart() {
    if (thread_.joinable()) thread_.join();
  }
  InterruptibleStart(const InterruptibleStart&) = delete;
  InterruptibleStart& operator=(const InterruptibleStart&) = delete;

  // The start's result, or nothing when Ctrl-C came first.
  std::optional<int> Wait() {
    while (!done_) {
      if (Interrupted()) return std::nullopt;
      std::this_thread::sleep_for(kInterruptPoll);
    }
    thread_.join();
    return result_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> result_{KVAPI_ERR_LINK};
  std::thread thread_;
};

// Ends the helper processes this process started. The library is in the
// middle of a start and cannot be asked: kvtool leaves at once afterwards.
void EndOwnHelpers() {
  for (pid_t pid : kv::platform::FindOwnProcesses(kPumpName)) {
    if (kv::platform::ProcessParent(pid) == getpid()) kv::platform::EndProcess(pid);
  }
}

}  // namespace

void ChooseBus(const GlobalOptions& options) {
  if (options.sim || !options.scene.empty()) setenv("KV_USB", "sim", 1);
  if (!options.scene.empty()) setenv("KV_SIM_SCENE", options.scene.c_str(), 1);
}

int CheckScene(const GlobalOptions& options) {
  const char* chosen = std::getenv("KV_USB");
  const char* scene = std::getenv("KV_SIM_SCENE");
  if (chosen == nullptr || std::string(chosen) != "sim" || scene == nullptr || scene[0] == '\0') {
    return kExitOk;
  }
  if (const std::string problem = CheckReadable(scene); !problem.empty()) {
    std::fprintf(stderr, "kvtool: %s: %s\n",
                 options.scene.empty() ? "KV_SIM_SCENE" : "--scene", problem.c_str());
    return kExitFile;
  }
  return kExitOk;
}

Session::~Session() { Close(); }

void Session::Close() {
  if (record_ >= 0) KvHost_Close(record_);
  record_ = -1;
}

int Session::Open(const GlobalOptions& options) {
  ChooseBus(options);
  if (const int scene = CheckScene(options); scene != kExitOk) return scene;
  const char* chosen = std::getenv("KV_USB");
  const bool sim = chosen != nullptr && std::string(chosen) == "sim";

  KvHostOpened opened{};
  char message[kHostMessageSize] = {};
  int result;
  {
    TimedProgress progress(options.rereadTable ? "starting the receiver (reading its calibration)"
                                               : "starting the receiver",
                           options.rereadTable ? kStartReadingTableSeconds
                                               : kStartWithTableSeconds);
    const std::string wanted = options.device;
    const int flags = options.rereadTable ? KVHOST_REREAD_TABLE : 0;
    InterruptibleStart start([&wanted, flags, &opened, &message] {
      return KvHost_Open(wanted.c_str(), flags, &opened, message, sizeof message);
    });
    const std::optional<int> finished = start.Wait();
    if (!finished) {
      progress.Stop();
      EndOwnHelpers();
      std::fprintf(stderr, "kvtool: interrupted during the start of the receiver\n");
      std::fflush(nullptr);
      // The start's thread is still inside the library: leave without unwinding.
      std::_Exit(kExitInterrupted);
    }
    result = *finished;
  }
  switch (result) {
    case KVHOST_OK: break;
    case KVHOST_NO_RECEIVER: {
      const std::string text = message;
      if (text.rfind(kNoSuchSerial, 0) == 0 || text.rfind(kNoSuchPosition, 0) == 0) {
        std::fprintf(stderr, "kvtool: --device %s: %s\n", options.device.c_str(), message);
      } else if (sim) {
        std::fprintf(stderr, "kvtool: %s\n", message);
      } else {
        std::fprintf(stderr, "kvtool: %s. %s\n", message, kHardwareHint);
      }
      return kExitNoReceiver;
    }
    case KVHOST_IN_USE:
      std::fprintf(stderr, "kvtool: %s; end that program first\n", message);
      return kExitInUse;
    default:
      std::fprintf(stderr, "kvtool: %s\n", message);
      return kExitStartFailed;
  }
  if (message[0] != '\0' && !Quiet()) std::fprintf(stderr, "kvtool: note: %s\n", message);
  record_ = opened.record;
  if (Interrupted()) {
    Close();
    std::fprintf(stderr, "kvtool: interrupted\n");
    return kExitInterrupted;
  }
  serial_ = opened.serial;
  hasGenerator_ = opened.has_generator != 0;
  startSeconds_ = opened.start_seconds;
  fromCache_ = opened.from_cache != 0;
  KVAPI_SelectDevice(record_);
  return kExitOk;
}

}  // namespace kvtool
