// `kvtool serve`: a measurement process (serve_measure.cpp) sweeps the
// receiver without pause; a thread of the server hands each hop, each whole
// sweep and each change of status it sends to a hub, and sends it the
// settings. The HTTP server's threads serve the page, the latest sweep and the
// settings from the hub, and stream the hub's frames to each viewer. Viewers
// only ever read what the hub keeps, so none of them can hold up the
// measurement. The library starts a receiver's record once per process, so a
// receiver that went away with its helper process is started again by a new
// measurement process; the server, its viewers and the settings stay.
#include "tools/kvtool/serve.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/serve_assets.h"
#include "tools/kvtool/serve_channel.h"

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
    "--open starts the browser named in $BROWSER, or else xdg-open.\n"
    "Requests must name the server by an address or localhost (Host), and changes must\n"
    "come from the page itself (Origin) or from a program that sends no Origin.\n"
    "When the receiver goes away (unplugged, in use, its helper process ended) the status\n"
    "says so in words, and the receiver is started again every 2 s until it answers.\n";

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
// A measurement process that has ended is followed by a new one this much later.
constexpr auto kRestartInterval = std::chrono::seconds(2);
// A measurement process asked to end (or whose socket has closed) has this
// long to end its receiver's helper process and itself before it is killed.
constexpr auto kMeasurementEndBound = std::chrono::seconds(15);
constexpr auto kReapPoll = std::chrono::milliseconds(20);
// How often the server looks for a change of settings to hand on, and the
// main thread for Ctrl-C.
constexpr auto kMessagePoll = std::chrono::milliseconds(100);
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// Request bodies (settings) are small; anything larger is refused.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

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

  // Waits up to `wait`, less when the server closes.
  void Pause(Clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return closing_; });
  }

  // The settings as the measurement process takes them, with the sweeps
  // counted so far (a new process counts on from there); `version` is set to theirs.
  std::string SettingsMessage(long* version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *version = now_.version;
    return nlohmann::json{{"version", now_.version},
                          {"sweeps", status_.value("sweeps", 0L)},
                          {"settings", SettingsChange(now_.settings)}}
        .dump();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  // The server closes, or Ctrl-C came and it is about to.
  bool Ending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_ || Interrupted();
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

// The measurement process: kvtool itself with the server's global options and
// the hidden option, its end of a socket pair on kMeasureChannelFd.
class MeasurementProcess {
 public:
  MeasurementProcess() = default;
  ~MeasurementProcess() { End(true); }
  MeasurementProcess(const MeasurementProcess&) = delete;
  MeasurementProcess& operator=(const MeasurementProcess&) = delete;

  // False with the reason in words when it cannot be started.
  bool Start(const GlobalOptions& options, bool rereadTable, std::string* problem) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      *problem = std::string("the measurement process cannot be started: ") + std::strerror(errno);
      return false;
    }
    std::vector<std::string> args;
    if (options.sim) args.emplace_back("--sim");
    if (!options.scene.empty()) args.insert(args.end(), {"--scene", options.scene});
    args.insert(args.end(), {"--device", options.device});
    if (options.quiet) args.emplace_back("--quiet");
    if (rereadTable) args.emplace_back("--reread-table");
    args.insert(args.end(), {"serve", kMeasurementOption});

    kv::platform::SpawnOptions spawn;
    spawn.name = "kvtool";
    spawn.ownProcessGroup = false;
    // The server's standard output carries its address and nothing else, and
    // the process inherits neither its listening socket nor its viewers'.
    spawn.outputToError = true;
    spawn.passFd = ends[1];
    spawn.passAs = kMeasureChannelFd;
    spawn.unblockSignals = true;
    // The very program that runs, even when its file has since been replaced.
    const int spawned = kv::platform::SpawnProgram("/proc/self/exe", args, spawn, &pid_);
    close(ends[1]);
    if (spawned != 0) {
      close(ends[0]);
      pid_ = -1;
      *problem =
          std::string("the measurement process cannot be started: ") + std::strerror(spawned);
      return false;
    }
    channel_ = std::make_unique<ServeChannel>(ends[0]);
    return true;
  }

  ServeChannel& channel() { return *channel_; }

  // Waits for the process to end, first asking it to when `ask` (it has not
  // ended by itself), and kills it after the bound; reaps it. Its wait status.
  int End(bool ask) {
    if (pid_ <= 0) return 0;
    if (ask) {
      channel_->Shutdown();
      kill(pid_, SIGTERM);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = Clock::now() + kMeasurementEndBound;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(kReapPoll);
    }
    if (ended == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    channel_.reset();
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<ServeChannel> channel_;
};

std::string EndText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "the measurement process was ended by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "the measurement process ended (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
}

// For as long as the server runs: a measurement process that sends its hops,
// sweeps and status to the hub and is sent every change of the settings. When
// it ends (the receiver went away beyond cure in that process, or the process
// died) the status says why, and a new one is started after kRestartInterval,
// until one measures again.
void Supervise(const GlobalOptions& options, Hub* hub) {
  bool first = true;
  while (!hub->Ending()) {
    MeasurementProcess process;
    std::string problem;
    // The table is read from the receiver once; later processes take the cache.
    if (!process.Start(options, first && options.rereadTable, &problem)) {
      hub->Status({{"state", "error"}, {"error", problem}});
      hub->Pause(kRestartInterval);
      continue;
    }
    first = false;
    bool saidWhy = false;  // its last status was an error in its own words
    bool open = true;
    long sent = -1;
    std::vector<ServeMessage> messages;
    while (open && !hub->Ending()) {
      if (hub->version() != sent) {
        const std::string settings = hub->SettingsMessage(&sent);
        if (!process.channel().Send("settings", settings)) break;
      }
      open = process.channel().Receive(&messages, kMessagePoll);
      for (const ServeMessage& message : messages) {
        if (message.kind == "hop") {
          hub->Hop(message.json);
        } else if (message.kind == "trace") {
          hub->Trace(message.json);
        } else if (message.kind == "status") {
          const nlohmann::json fields = nlohmann::json::parse(message.json, nullptr, false);
          if (!fields.is_object()) continue;
          if (fields.contains("state")) saidWhy = fields["state"] == "error";
          hub->Status(fields);
        } else if (message.kind == "nopreamp") {
          hub->NoPreamp();
        }
      }
      messages.clear();
    }
    if (hub->Ending()) break;
    const int status = process.End(open);
    if (!saidWhy) hub->Status({{"state", "error"}, {"error", EndText(status)}});
    hub->Pause(kRestartInterval);
  }
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump() + "\n", "application/json");
}

bool IsLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

// The browser a person chose in $BROWSER (the first of its colon-separated
// commands, run by the shell; %s in it stands for the address, otherwise the
// address goes last), or else xdg-open.
void StartBrowser(const std::string& url) {
  const char* chosen = std::getenv("BROWSER");
  std::string command = chosen != nullptr ? chosen : "";
  command.erase(std::min(command.find(':'), command.size()));
  std::vector<std::string> args = {"xdg-open", url};
  if (!command.empty()) {
    // The address goes to the shell as an argument, never as text of the command.
    if (const std::size_t at = command.find("%s"); at != std::string::npos) {
      command.replace(at, 2, "\"$1\"");
    } else {
      command += " \"$1\"";
    }
    args = {"sh", "-c", command, "sh", url};
  }
  kv::platform::SpawnOptions spawn;
  spawn.name = args[0];
  spawn.searchPath = true;
  spawn.ownProcessGroup = false;
  // The server's standard output carries its address alone, and its sockets stay its own.
  spawn.outputToError = true;
  pid_t pid = 0;
  const int spawned =
      kv::platform::SpawnProgram(args[0], {args.begin() + 1, args.end()}, spawn, &pid);
  if (spawned != 0) {
    std::fprintf(stderr, "kvtool: no browser started (%s is missing); open %s\n",
                 args[0].c_str(), url.c_str());
    return;
  }
  // A browser may stay for as long as it is used: reaped whenever it ends.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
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
  server.set_pre_routing_handler([&port, &request](const httplib::Request& req,
                                                   httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host, port, request.listen)) {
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

  std::thread measuring(Supervise, std::cref(options), &hub);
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
