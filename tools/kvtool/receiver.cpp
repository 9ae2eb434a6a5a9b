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
#include "platform/usb/usb.h"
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
// Results of the capture exports beside the library's named codes.
constexpr int kCaptureIncomplete = 5;
constexpr int kCaptureWithoutHeader = 6;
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

int ListBus(kv::usb::BusListing* listing) {
  const char* chosen = std::getenv("KV_USB");
  const bool sim = chosen != nullptr && std::string(chosen) == "sim";
  std::string error;
  std::unique_ptr<kv::usb::Bus> bus = kv::usb::OpenBus(&error);
  if (!bus) {
    if (sim) {
      std::fprintf(stderr, "kvtool: the virtual receiver cannot start: %s\n", error.c_str());
    } else {
      std::fprintf(stderr, "kvtool: USB cannot be used: %s\n", error.c_str());
    }
    return kExitStartFailed;
  }
  std::vector<kv::usb::DeviceInfo> entries;
  if (bus->ListDevices(&entries) != kv::usb::Status::Ok) {
    std::fprintf(stderr, "kvtool: the USB devices cannot be listed\n");
    return kExitStartFailed;
  }
  *listing = kv::usb::PairReceivers(entries);
  return kExitOk;
}

std::string ResultText(int result) {
  switch (result) {
    case KVAPI_OK: return "success";
    case KVAPI_ALREADY_OPEN: return "the receiver's record was already started";
    case KVAPI_ERR_NO_DEVICES: return "no USB devices found";
    case KVAPI_ERR_PACKET_INCOMPLETE: return "a stream packet did not arrive complete";
    case KVAPI_ERR_LINK:
      return "the link to the receiver is not open (helper process not started, its pipe not "
             "opened, or no receiver behind it)";
    case KVAPI_ERR_NO_DATA: return "a data block did not arrive";
    case KVAPI_ERR_NO_TG: return "no tracking generator";
    case KVAPI_ERR_ILLEGAL_MODE: return "a setting the receiver does not have";
    case KVAPI_ERR_NO_EXT_REF: return "the external 10 MHz reference is not available";
    case KVAPI_ERR_DEVICE_INDEX: return "a receiver index outside 0 to 7";
    case KVAPI_ERR_FREQUENCY: return "a frequency the receiver's LO cannot reach in this band";
    case KVAPI_ERR_ARGUMENT: return "a size, count or value outside what the library takes";
    case KVAPI_ERR_PACKET_LOST: return "stream data were lost before this packet";
    // The capture exports' own results.
    case kCaptureIncomplete: return "a capture did not arrive whole";
    case kCaptureWithoutHeader: return "a capture did not begin with its header";
    default: return "result " + std::to_string(result) + " (not one the library documents)";
  }
}

std::string RunResultText(int result, const std::string& serial) {
  if (result == KVAPI_ERR_LINK) {
    return "the receiver went away (it left the USB bus, or its helper process ended)";
  }
  // A capture cut short may be the first sign of a receiver that was unplugged.
  kv::usb::BusListing listing;
  if (result != KVAPI_OK && !serial.empty() && ListBus(&listing) == kExitOk) {
    const bool listed = std::any_of(listing.receivers.begin(), listing.receivers.end(),
                                    [&](const kv::usb::ReceiverEntry& r) { return r.serial == serial; });
    if (!listed) return "the receiver went away (it is no longer on the USB bus)";
  }
  return ResultText(result);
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
