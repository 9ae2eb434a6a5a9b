#include "tools/kvtool/receiver.h"

#include <algorithm>
#include <dlfcn.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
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
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/usb/usb.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/output_files.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/table_cache.h"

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
// How often a start in progress looks for Ctrl-C.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);


bool IsIndex(const std::string& text) {
  return text.size() == 1 && text[0] >= '0' && text[0] < '0' + KVAPI_MAX_DEVICES;
}

// The folder the library loads its helper process from: its own.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KVAPI_Initialize), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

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
  for (int index = 0; index < started_; ++index) {
    if (KVAPI_SelectDevice(index) == KVAPI_OK) KVAPI_CyclePowerOnExit();
  }
  started_ = 0;
}

int Session::Open(const GlobalOptions& options) {
  ChooseBus(options);
  if (const int scene = CheckScene(options); scene != kExitOk) return scene;
  const char* chosen = std::getenv("KV_USB");
  const bool sim = chosen != nullptr && std::string(chosen) == "sim";

  std::string runtimeDir, error;
  if (!kv::platform::EnsureRuntimeDir(&runtimeDir, &error)) {
    std::fprintf(stderr, "kvtool: the runtime folder cannot be used: %s\n", error.c_str());
    return kExitStartFailed;
  }
  const std::string folder = LibraryFolder();
  if (kv::platform::FindHelperProgram(folder, kPumpName).empty()) {
    std::fprintf(stderr, "kvtool: the helper program %s is missing from %s (it belongs beside "
                 "libKV_API.so or in its %s/ folder)\n", kPumpName,
                 folder.empty() ? "the library's folder" : folder.c_str(),
                 kv::platform::kHelperSubfolder);
    return kExitStartFailed;
  }

  kv::usb::BusListing listing;
  if (const int listed = ListBus(&listing); listed != kExitOk) return listed;
  if (listing.receivers.empty()) {
    if (sim) {
      std::fprintf(stderr, "kvtool: the virtual receiver's scene lists no receiver\n");
    } else {
      std::fprintf(stderr, "kvtool: no receiver found on USB. %s\n", kHardwareHint);
    }
    return kExitNoReceiver;
  }
  const int count = static_cast<int>(listing.receivers.size());
  int wanted = -1;
  if (IsIndex(options.device)) {
    wanted = options.device[0] - '0';
    if (wanted >= count) {
      std::fprintf(stderr, "kvtool: --device %d: %d receiver%s found (0 to %d)\n", wanted, count,
                   count == 1 ? "" : "s", count - 1);
      return kExitNoReceiver;
    }
  } else {
    for (int i = 0; i < count; ++i) {
      if (listing.receivers[i].serial == options.device) wanted = i;
    }
    if (wanted < 0) {
      std::string found;
      for (const kv::usb::ReceiverEntry& r : listing.receivers) found += " " + r.serial;
      std::fprintf(stderr, "kvtool: --device %s: no receiver with that serial (found:%s)\n",
                   options.device.c_str(), found.c_str());
      return kExitNoReceiver;
    }
  }
  const std::string serial = listing.receivers[wanted].serial;
  if (listing.receivers[wanted].inUse) {
    std::fprintf(stderr, "kvtool: receiver %s is in use by another program; end that program "
                 "first\n", serial.c_str());
    return kExitInUse;
  }
  // The helper process serves only this receiver, whatever else is attached.
  setenv("KV_DEVICE_SERIAL", serial.c_str(), 1);

  const std::string cache = CacheFolder();
  std::optional<CalTable> table;
  if (!options.rereadTable) table = LoadCachedTable(cache, serial);
  fromCache_ = table.has_value();
  const auto begin = std::chrono::steady_clock::now();
  int result;
  {
    TimedProgress progress("starting receiver " + serial +
                               (table ? "" : " (reading its calibration)"),
                           table ? kStartWithTableSeconds : kStartReadingTableSeconds);
    const CalTable* known = table ? &*table : nullptr;
    InterruptibleStart start([known] {
      return known != nullptr ? KVAPI_InitializeEx(known->data(), 0)
                              : KVAPI_InitializeNext();
    });
    const std::optional<int> finished = start.Wait();
    if (!finished) {
      progress.Stop();
      EndOwnHelpers();
      std::fprintf(stderr, "kvtool: interrupted during the start of receiver %s\n", serial.c_str());
      std::fflush(nullptr);
      // The start's thread is still inside the library: leave without unwinding.
      std::_Exit(kExitInterrupted);
    }
    result = *finished;
  }
  startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (result != KVAPI_OK) {
    std::fprintf(stderr, "kvtool: receiver %s did not start: %s\n", serial.c_str(),
                 ResultText(result).c_str());
    started_ = 1;
    Close();
    return kExitStartFailed;
  }
  started_ = 1;
  const int reported = KVAPI_GetSerNum();
  if (std::to_string(reported) != serial) {
    std::fprintf(stderr, "kvtool: receiver %d answered instead of %s; try again\n", reported,
                 serial.c_str());
    Close();
    return kExitInUse;
  }
  if (!table) {
    CalTable read;
    KVAPI_CopyCalTable(read.data(), 0);
    const std::string problem = TableProblem(read);
    if (!problem.empty()) {
      std::fprintf(stderr, "kvtool: warning: the calibration table of %s looks wrong (%s); it "
                   "is not kept\n", serial.c_str(), problem.c_str());
    } else if (!StoreCachedTable(cache, serial, read, &error) && !Quiet()) {
      std::fprintf(stderr, "kvtool: note: calibration not cached: %s\n", error.c_str());
    }
  }
  if (Interrupted()) {
    Close();
    std::fprintf(stderr, "kvtool: interrupted\n");
    return kExitInterrupted;
  }
  record_ = 0;
  serial_ = serial;
  hasGenerator_ = listing.generators > 0;
  KVAPI_SelectDevice(record_);
  return kExitOk;
}

}  // namespace kvtool
