// `kvtool serve`: a measurement thread sweeps the receiver without pause and
// hands each hop and each whole sweep to a hub; the HTTP server's threads
// serve the page, the latest sweep and the settings from the hub, and stream
// the hub's frames to each viewer. Viewers only ever read what the hub keeps,
// so none of them can hold up the measurement.
#include "tools/kvtool/serve.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "kv_api.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/measure_settings.h"
#include "tools/kvtool/serve_assets.h"

extern char** environ;

namespace kvtool {

const char* const kServeHelp =
    "The page at http://127.0.0.1:PORT/ shows the trace, a waterfall, markers and the\n"
    "receiver's status; a change of settings from one viewer reaches all of them.\n"
    "For scripts:\n"
    "  GET  /api/trace     the latest whole sweep: {\"frequency_hz\": [...], \"dbm\": [...],\n"
    "                      \"sweep\": N, \"settings\": {...}, \"time\": \"...Z\", \"seconds\": S}\n"
    "  GET  /api/settings  the settings in use\n"
    "  POST /api/settings  JSON with any of start_hz, stop_hz, rbw_hz or fft, mode\n"
    "                      (\"fast\", \"slow\", \"auto\"), image, atten_db, preamp,\n"
    "                      sensitivity, hold; a bad value gives 400 and the reason, and\n"
    "                      changes nothing\n"
    "  GET  /api/status    serial, temperature, sweep time and count, errors in words\n"
    "  GET  /api/events    Server-Sent Events: settings, status, hop (each hop as it is\n"
    "                      measured) and trace (each whole sweep, as /api/trace)\n"
    "Requests must name the server by an address or localhost (Host), and changes must\n"
    "come from the page itself (Origin) or from a program that sends no Origin.\n";

namespace {

using Clock = std::chrono::steady_clock;

// A viewer that is behind loses its oldest frames beyond this many, and is
// dropped once it has lost this many more in a row without taking one.
constexpr std::size_t kViewerQueueFrames = 64;
constexpr long kViewerMissedLimit = 256;
// Each open event stream holds one of the server's threads; the rest serve
// the page and the API.
constexpr int kMaxViewers = 16;
constexpr std::size_t kServerThreads = kMaxViewers + 8;
// An idle event stream gets a comment this often, so that a viewer that has
// gone is noticed; a viewer that takes no data for the write time-out is cut.
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr auto kViewerWriteTimeout = std::chrono::seconds(5);
// A receiver that is missing, in use or failed is tried again this often.
constexpr auto kReopenInterval = std::chrono::seconds(2);
// How often a held measurement, and the main thread, look for a change or Ctrl-C.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// Request bodies (settings) are small; anything larger is refused.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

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

std::string Frame(const char* event, const std::string& data) {
  std::string frame = "event: ";
  frame.append(event).append("\ndata: ").append(data).append("\n\n");
  return frame;
}

struct Viewer {
  std::deque<std::shared_ptr<const std::string>> frames;
  long missedInARow = 0;
  bool dropped = false;
};

struct Snapshot {
  ServeSettings settings;
  SweepRequest request;
  long version = 0;
};

class Hub {
 public:
  Hub(const ServeSettings& settings, const SweepRequest& request) {
    now_.settings = settings;
    now_.request = request;
    status_ = {{"state", "starting"}, {"serial", nullptr}, {"temperature_c", nullptr},
               {"sweeps", 0}, {"sweep_seconds", nullptr}, {"error", nullptr}};
  }

  Snapshot Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  long version() const { return version_.load(); }

  std::string SettingsText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SettingsJsonLocked().dump();
  }

  // Applies a change from a viewer or script: empty, or the reason it was refused.
  std::string Change(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    ServeSettings next;
    SweepRequest request;
    if (std::string problem = ChangeSettings(body, now_.settings, &next, &request);
        !problem.empty()) {
      return problem;
    }
    if (next.frontEnd.preamp && preampAvailable_ == 0) {
      return "preamp: this receiver has no preamplifier";
    }
    now_.settings = next;
    now_.request = request;
    now_.version = ++version_;
    PublishLocked("settings", SettingsJsonLocked().dump(), false);
    changed_.notify_all();
    return {};
  }

  // The receiver turned out to have no preamplifier: it is switched off for all.
  void NoPreamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    preampAvailable_ = 0;
    if (!now_.settings.frontEnd.preamp) return;
    now_.settings.frontEnd.preamp = false;
    now_.request.frontEnd.preamp = false;
    now_.version = ++version_;
    PublishLocked("settings", SettingsJsonLocked().dump(), false);
  }

  void Hop(const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    PublishLocked("hop", json, true);
  }

  void Trace(std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    PublishLocked("trace", json, true);
    trace_ = std::move(json);
  }

  std::string LatestTrace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }

  // Merges `fields` into the status and sends it to every viewer.
  void Status(const nlohmann::json& fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.update(fields);
    status_["viewers"] = viewers_.size();
    PublishLocked("status", status_.dump(), false);
  }

  std::string StatusText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json status = status_;
    status["viewers"] = viewers_.size();
    return status.dump();
  }

  // A new viewer, given the settings, the status and the latest sweep at
  // once; null when there are as many as the server takes.
  std::shared_ptr<Viewer> Join() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || viewers_.size() >= static_cast<std::size_t>(kMaxViewers)) return nullptr;
    auto viewer = std::make_shared<Viewer>();
    viewer->frames.push_back(std::make_shared<const std::string>(
        Frame("settings", SettingsJsonLocked().dump())));
    viewer->frames.push_back(std::make_shared<const std::string>(Frame("status", status_.dump())));
    if (!trace_.empty()) {
      viewer->frames.push_back(std::make_shared<const std::string>(Frame("trace", trace_)));
    }
    viewers_.push_back(viewer);
    return viewer;
  }

  void Leave(const std::shared_ptr<Viewer>& viewer) {
    std::lock_guard<std::mutex> lock(mutex_);
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), viewer), viewers_.end());
  }

  // The viewer's next frame, waiting up to `wait`: true with the frame (empty
  // when none came), false when the viewer is to be ended.
  bool Next(Viewer& viewer, std::string* frame, Clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait,
                      [&] { return closing_ || viewer.dropped || !viewer.frames.empty(); });
    if (closing_ || viewer.dropped) return false;
    frame->clear();
    if (!viewer.frames.empty()) {
      *frame = *viewer.frames.front();
      viewer.frames.pop_front();
      viewer.missedInARow = 0;
    }
    return true;
  }

  // Waits up to `wait`, less when the settings change or the server closes.
  void Sleep(Clock::duration wait, long version) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return closing_ || version_.load() != version; });
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  bool closing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }

 private:
  nlohmann::json SettingsJsonLocked() const {
    nlohmann::json json = SettingsJson(now_.settings, now_.request);
    json["version"] = now_.version;
    json["text"] = SweepSettingsText(now_.request);
    return json;
  }

  // Hops and traces may be lost by a viewer that is behind; settings and
  // status are never, so that every page ends in the same state.
  void PublishLocked(const char* event, const std::string& data, bool droppable) {
    const auto frame = std::make_shared<const std::string>(Frame(event, data));
    for (const auto& viewer : viewers_) {
      if (viewer->dropped) continue;
      if (droppable && viewer->frames.size() >= kViewerQueueFrames) {
        // Lose the oldest frame that may be lost.
        for (auto it = viewer->frames.begin(); it != viewer->frames.end(); ++it) {
          if ((*it)->rfind("event: hop", 0) == 0 || (*it)->rfind("event: trace", 0) == 0) {
            viewer->frames.erase(it);
            break;
          }
        }
        if (++viewer->missedInARow > kViewerMissedLimit) {
          viewer->dropped = true;
          viewer->frames.clear();
          continue;
        }
      }
      viewer->frames.push_back(frame);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot now_;
  std::atomic<long> version_{0};
  int preampAvailable_ = -1;  // unknown until a receiver is started
  std::string trace_;
  nlohmann::json status_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  bool closing_ = false;
};

std::string OpenFailureText(int exitCode) {
  switch (exitCode) {
    case kExitNoReceiver: return "no receiver found: is it plugged in?";
    case kExitInUse: return "the receiver is in use by another program";
    case kExitFile: return "the virtual receiver's scene file cannot be read";
    default: return "the receiver did not start";
  }
}

// Switches the preamplifier to what the settings ask. False when it is asked
// for and the receiver has none.
bool ApplyPreamp(const SweepRequest& request, int* applied) {
  const int wanted = request.frontEnd.preamp ? 1 : 0;
  if (*applied == wanted) return true;
  if (KVAPI_ConfigureFast(request.frontEnd.attenuationDb, 0, request.frontEnd.sensitivity,
                          kDecimation, kIfPath, kClockFamily) != KVAPI_OK) {
    return false;
  }
  if (wanted == 1 && !KVAPI_IsPreampAvailable()) return false;
  KVAPI_SetPreamp(wanted);
  *applied = wanted;
  return true;
}

// The measurement: sweeps for as long as the server runs, starting the
// receiver again whenever it fails, and starting a sweep afresh whenever the
// settings change.
void MeasureLoop(const GlobalOptions& options, Hub* hub) {
  std::unique_ptr<Session> session;
  long sweeps = 0;
  int preamp = -1;
  while (!hub->closing()) {
    if (!session) {
      hub->Status({{"state", "starting"}});
      session = std::make_unique<Session>();
      const int opened = session->Open(options);
      if (opened != kExitOk) {
        session.reset();
        hub->Status({{"state", "error"}, {"error", OpenFailureText(opened)}});
        hub->Sleep(kReopenInterval, -1);
        continue;
      }
      preamp = -1;
      hub->Status({{"state", "measuring"},
                   {"serial", session->serial()},
                   {"temperature_c", KVAPI_GetTemperature()},
                   {"error", nullptr}});
    }
    const Snapshot now = hub->Settings();
    if (now.settings.hold) {
      hub->Status({{"state", "holding"}});
      hub->Sleep(kIdlePoll * 10, now.version);
      continue;
    }
    if (!ApplyPreamp(now.request, &preamp)) {
      hub->NoPreamp();
      hub->Status({{"error", "the preamplifier cannot be switched on: it is left off"}});
      continue;
    }
    const std::vector<HopPlan> hops = PlanSweep(now.request);
    const double binHz = SweepBinHz(now.request);
    std::vector<double> frequencies, levels;
    const auto began = Clock::now();
    int result = KVAPI_OK;
    std::size_t measured = 0;
    for (std::size_t h = 0; h < hops.size(); ++h) {
      if (hub->closing() || Interrupted() || hub->version() != now.version) break;
      std::vector<double> dbm;
      result = MeasureHop(now.request, hops[h], binHz, &dbm);
      if (result != KVAPI_OK) break;
      std::string hop = "{\"sweep\":" + std::to_string(sweeps + 1) +
                        ",\"version\":" + std::to_string(now.version) +
                        ",\"hop\":" + std::to_string(h) + ",\"hops\":" +
                        std::to_string(hops.size()) + ",\"offset\":" +
                        std::to_string(levels.size()) + ",\"dbm\":";
      AppendNumbers(&hop, dbm.data(), dbm.size(), 2);
      hop += "}";
      hub->Hop(hop);
      for (int k = 0; k < hops[h].points; ++k) frequencies.push_back(hops[h].lowHz + k * binHz);
      levels.insert(levels.end(), dbm.begin(), dbm.end());
      ++measured;
    }
    if (result != KVAPI_OK) {
      // A started record cannot be started again in this process: the pump
      // is asked to cycle the receiver's port until the receiver answers again.
      const std::string why = RunResultText(result, session->serial());
      hub->Status({{"state", "error"}, {"error", why}});
      while (!hub->closing() && !Interrupted()) {
        hub->Sleep(kReopenInterval, -1);
        const int cycled = KVAPI_CyclePort();
        if (cycled == KVAPI_OK) break;
        if (cycled == KVAPI_ERR_LINK) {
          hub->Status({{"error", why + "; the helper process has ended, so the receiver can "
                                       "only be started again by a new kvtool serve"}});
          hub->Sleep(std::chrono::hours(24 * 365), -1);
        }
      }
      preamp = -1;
      hub->Status({{"state", "starting"}});
      continue;
    }
    if (measured != hops.size() || hops.empty()) continue;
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
    hub->Trace(std::move(trace));
    hub->Status({{"state", "measuring"},
                 {"sweeps", sweeps},
                 {"sweep_seconds", seconds},
                 {"temperature_c", KVAPI_GetTemperature()},
                 {"error", nullptr}});
  }
  if (session) session->Close();
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump() + "\n", "application/json");
}

bool IsLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

void StartBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv),
                   environ) != 0) {
    std::fprintf(stderr, "kvtool: no browser started (xdg-open is missing); open %s\n",
                 url.c_str());
  }
}

}  // namespace

int RunServe(const GlobalOptions& options, const ServeRequest& request) {
  SweepRequest sweep;
  if (const std::string problem = ResolveSweep(request.settings, &sweep); !problem.empty()) {
    std::fprintf(stderr, "kvtool: %s\n", problem.c_str());
    return kExitUsage;
  }
  Hub hub(request.settings, sweep);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_write_timeout(kViewerWriteTimeout);
  int port = request.port;
  server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host, port)) {
      Refuse(res, 403, "the Host '" + host + "' is not this server's address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" &&
        !OriginAllowed(req.get_header_value("Origin"), host)) {
      Refuse(res, 403, "changes are taken from this server's own page only");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/api/trace", [&hub](const httplib::Request&, httplib::Response& res) {
    std::string trace = hub.LatestTrace();
    if (trace.empty()) return Refuse(res, 503, "no whole sweep yet");
    res.set_content(trace + "\n", "application/json");
  });
  server.Get("/api/settings", [&hub](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub.SettingsText() + "\n", "application/json");
  });
  server.Post("/api/settings", [&hub](const httplib::Request& req, httplib::Response& res) {
    if (const std::string problem = hub.Change(req.body); !problem.empty()) {
      return Refuse(res, 400, problem);
    }
    res.set_content(hub.SettingsText() + "\n", "application/json");
  });
  server.Get("/api/status", [&hub](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub.StatusText() + "\n", "application/json");
  });
  server.Get("/api/events", [&hub](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<Viewer> viewer = hub.Join();
    if (!viewer) return Refuse(res, 503, "too many viewers");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, viewer](std::size_t, httplib::DataSink& sink) {
          std::string frame;
          if (!hub.Next(*viewer, &frame, kKeepAliveInterval)) {
            sink.done();
            return true;
          }
          if (frame.empty()) frame = ": still here\n\n";
          return sink.write(frame.data(), frame.size());
        },
        [&hub, viewer](bool) { hub.Leave(viewer); });
  });
  // The page's own files and nothing else.
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    for (std::size_t k = 0; k < kWebAssetCount; ++k) {
      if (req.path != kWebAssets[k].path) continue;
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
      res.set_content(reinterpret_cast<const char*>(kWebAssets[k].data), kWebAssets[k].size,
                      kWebAssets[k].contentType);
      return;
    }
    Refuse(res, 404, "no such page");
  });

  if (!IsLoopback(request.listen)) {
    std::fprintf(stderr, "kvtool: warning: listening on %s: other machines can reach the "
                 "receiver's page and change its settings\n", request.listen.c_str());
  }
  if (port == 0) {
    port = server.bind_to_any_port(request.listen);
  } else if (!server.bind_to_port(request.listen, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "kvtool: cannot listen on %s port %d (in use, or not an address of "
                 "this machine)\n", request.listen.c_str(), request.port);
    return kExitFailed;
  }
  const bool v6 = request.listen.find(':') != std::string::npos;
  const std::string shown = request.listen == "0.0.0.0" ? "127.0.0.1"
                            : request.listen == "::"    ? "[::1]"
                            : v6                        ? "[" + request.listen + "]"
                                                        : request.listen;
  const std::string url = "http://" + shown + ":" + std::to_string(port) + "/";
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  if (!options.quiet) std::fprintf(stderr, "kvtool: serving %s (Ctrl-C ends)\n", url.c_str());
  if (request.open) StartBrowser(url);

  std::thread measuring(MeasureLoop, std::cref(options), &hub);
  std::atomic<bool> listened{false};
  std::thread listening([&server, &listened] {
    server.listen_after_bind();
    listened = true;
  });
  while (!Interrupted() && !listened) std::this_thread::sleep_for(kIdlePoll);
  hub.Close();
  server.stop();
  listening.join();
  measuring.join();
  return Interrupted() ? kExitOk : kExitFailed;
}

}  // namespace kvtool
