// `kvtool serve`'s measurement process: started by the server with the
// server's own options and a socket on descriptor kMeasureChannelFd, it starts
// the receiver, sweeps it without pause and sends every hop, whole sweep and
// change of status to the server, which sends it the settings. A receiver that
// fails is cycled; when that cannot cure it (the helper process ended with the
// receiver, which the library does not start again in this process) the
// process says why and ends, and the server starts a new one.
#include <fcntl.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/serve.h"
#include "tools/kvtool/serve_channel.h"

namespace kvtool {
namespace {

using Clock = std::chrono::steady_clock;

// The server sends the settings at once; a process that hears nothing for
// this long was not started by a server.
constexpr auto kFirstSettingsBound = std::chrono::seconds(10);
// A failed receiver is cycled this often, this many times, before the process
// leaves the receiver to a new one.
constexpr auto kCycleInterval = std::chrono::seconds(2);
constexpr int kCycleAttempts = 3;
// How often a wait looks for Ctrl-C, a change and the server's end.
constexpr std::chrono::milliseconds kPoll{100};
// How long a held measurement waits before it looks again (a change ends it sooner).
constexpr auto kHoldWait = std::chrono::seconds(1);

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03ldZ", text, ms);
  return out;
}

struct Snapshot {
  ServeSettings settings;
  SweepRequest request;
  long version = -1;
};

// The server's end of the socket: settings arrive on a thread of their own,
// so that a change is seen between two hops.
class ServerLink {
 public:
  explicit ServerLink(int fd) : channel_(fd), reader_([this] { Read(); }) {}
  ~ServerLink() {
    stop_ = true;
    reader_.join();
  }
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The first settings, within the bound; false when none came.
  bool WaitForSettings() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFirstSettingsBound,
                             [&] { return closing_ || now_.version >= 0; }) &&
           !closing_;
  }

  Snapshot Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  long version() const { return version_.load(); }
  long sweepsBefore() const { return sweepsBefore_.load(); }
  bool closing() const { return closing_.load() || Interrupted(); }

  // Waits up to `wait`, less when the settings change away from `version`
  // (any version when negative does not count) or the measurement is to end.
  void Sleep(Clock::duration wait, long version) {
    const auto until = Clock::now() + wait;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closing() && (version < 0 || version_.load() == version) && Clock::now() < until) {
      changed_.wait_for(lock, std::min<Clock::duration>(kPoll, until - Clock::now()));
    }
  }

  // The preamplifier stays off here at once; the server changes the settings for all.
  void NoPreamp() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_.settings.frontEnd.preamp = false;
      now_.request.frontEnd.preamp = false;
    }
    Send("nopreamp", "{}");
  }

  void Send(const char* kind, const std::string& json) {
    if (!channel_.Send(kind, json)) closing_ = true;
  }
  void Status(const nlohmann::json& fields) { Send("status", fields.dump()); }

 private:
  void Read() {
    std::vector<ServeMessage> messages;
    while (!stop_) {
      const bool open = channel_.Receive(&messages, kPoll);
      for (const ServeMessage& message : messages) {
        if (message.kind == "settings") Take(message.json);
      }
      messages.clear();
      if (!open) {
        // The server has gone: the measurement ends.
        closing_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

  // {"version": V, "sweeps": N, "settings": {...}} as the server sends it.
  void Take(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("settings")) return;
    Snapshot next;
    if (!ChangeSettings(message["settings"].dump(), ServeSettings{}, &next.settings,
                        &next.request)
             .empty()) {
      return;
    }
    next.version = message.value("version", 0L);
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_.version < 0) sweepsBefore_ = message.value("sweeps", 0L);
    now_ = next;
    version_ = next.version;
    changed_.notify_all();
  }

  ServeChannel channel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot now_;
  std::atomic<long> version_{-1};
  std::atomic<long> sweepsBefore_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

std::string OpenFailureText(int exitCode) {
  switch (exitCode) {
    case kExitNoReceiver: return "no receiver found: is it plugged in?";
    case kExitInUse: return "the receiver is in use by another program";
    case kExitFile: return "the virtual receiver's scene file cannot be read";
    default: return "the receiver did not start";
  }
}

// False when the settings ask for the preamplifier and the receiver has none.
bool PreampServes(const SweepRequest& request) {
  return !request.frontEnd.preamp || KVAPI_IsPreampAvailable() != 0;
}

// Takes each hop of a sweep: sent to the server at once, kept for the
// sweep's trace; the stop asked for when the settings change or the
// measurement is to end.
struct HopSender {
  ServerLink* link = nullptr;
  long version = 0;
  long sweep = 0;
  std::vector<double> frequencies, levels;
  int hops = 0;

  static int Take(void* context, int hop, int hops, double lowHz, double binHz, const double* dbm,
                  int points) {
    HopSender& s = *static_cast<HopSender*>(context);
    std::string text = "{\"sweep\":" + std::to_string(s.sweep) +
                       ",\"version\":" + std::to_string(s.version) +
                       ",\"hop\":" + std::to_string(hop) + ",\"hops\":" + std::to_string(hops) +
                       ",\"offset\":" + std::to_string(s.levels.size()) + ",\"dbm\":";
    AppendNumbers(&text, dbm, static_cast<std::size_t>(points), 2);
    text += "}";
    s.link->Send("hop", text);
    for (int k = 0; k < points; ++k) s.frequencies.push_back(lowHz + k * binHz);
    s.levels.insert(s.levels.end(), dbm, dbm + points);
    ++s.hops;
    return s.link->closing() || s.link->version() != s.version ? 1 : 0;
  }
};

// After a failed measurement: the receiver's port is cycled until it answers
// again. False when that does not cure it.
bool CycleReceiver(ServerLink* link) {
  for (int attempt = 0; attempt < kCycleAttempts && !link->closing(); ++attempt) {
    link->Sleep(kCycleInterval, -1);
    if (link->closing()) return false;
    const int cycled = KVAPI_CyclePort();
    if (cycled == KVAPI_OK) return true;
    // The helper process has ended: only a new process can start the receiver.
    if (cycled == KVAPI_ERR_LINK) {
      link->Status({{"state", "error"}, {"error", KvHost_LibraryResultText(cycled)}});
      return false;
    }
  }
  return false;
}

// Sweeps until the server ends it or the receiver fails beyond cure: the exit code.
int Measure(const GlobalOptions& options, ServerLink* link) {
  link->Status({{"state", "starting"}});
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) {
    link->Status({{"state", "error"}, {"error", OpenFailureText(opened)}});
    return opened;
  }
  link->Status({{"state", "measuring"},
                  {"serial", session.serial()},
                  {"temperature_c", KVAPI_GetTemperature()},
                  {"error", nullptr}});
  long sweeps = link->sweepsBefore();
  while (!link->closing()) {
    const Snapshot now = link->Settings();
    if (now.settings.hold) {
      link->Status({{"state", "holding"}});
      link->Sleep(kHoldWait, now.version);
      continue;
    }
    if (!PreampServes(now.request)) {
      link->NoPreamp();
      link->Status({{"error", "the preamplifier cannot be switched on: it is left off"}});
      continue;
    }
    const HostSweep host(now.request);
    KvHostSweepPlan plan{};
    if (!host.Plan(&plan).empty()) {
      // The server checked the settings: wait for others.
      link->Sleep(kHoldWait, now.version);
      continue;
    }
    const auto began = Clock::now();
    HopSender sender;
    sender.link = link;
    sender.version = now.version;
    sender.sweep = sweeps + 1;
    char message[kHostMessageSize] = {};
    const int result = KvHost_Sweep(session.record(), &host.settings(), nullptr, 0,
                                    HopSender::Take, &sender, nullptr, message, sizeof message);
    if (result == KVHOST_CANCELLED) continue;
    if (result != KVHOST_OK) {
      link->Status({{"state", "error"}, {"error", std::string(message)}});
      if (!CycleReceiver(link)) return kExitFailed;
      link->Status({{"state", "starting"}});
      continue;
    }
    if (sender.hops != plan.hops || plan.hops == 0) continue;
    const std::vector<double>& frequencies = sender.frequencies;
    const std::vector<double>& levels = sender.levels;
    ++sweeps;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    nlohmann::json settings = SettingsJson(now.settings, now.request);
    settings["version"] = now.version;
    settings["text"] = SweepSettingsText(now.request);
    std::string trace = "{\"sweep\":" + std::to_string(sweeps) + ",\"time\":\"" + UtcNow() +
                        "\",\"seconds\":" + std::to_string(seconds) +
                        ",\"settings\":" + settings.dump() + ",\"frequency_hz\":";
    AppendNumbers(&trace, frequencies.data(), frequencies.size(), 1);
    trace += ",\"dbm\":";
    AppendNumbers(&trace, levels.data(), levels.size(), 2);
    trace += "}";
    link->Send("trace", trace);
    link->Status({{"state", "measuring"},
                    {"sweeps", sweeps},
                    {"sweep_seconds", seconds},
                    {"temperature_c", KVAPI_GetTemperature()},
                    {"error", nullptr}});
  }
  return Interrupted() ? kExitInterrupted : kExitOk;
}

}  // namespace

int RunServeMeasurement(const GlobalOptions& options) {
  // The socket is this process's alone: the helper process must not hold it
  // open, or the server would not see this process end.
  if (fcntl(kMeasureChannelFd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvtool: the measurement process is started by kvtool serve only\n");
    return kExitUsage;
  }
  // Ended with the server, even while inside a long library call.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Started through /proc/self/exe: named as what it is in process lists.
  prctl(PR_SET_NAME, "kvtool");
  ServerLink link(kMeasureChannelFd);
  if (!link.WaitForSettings()) return kExitFailed;
  return Measure(options, &link);
}

}  // namespace kvtool
