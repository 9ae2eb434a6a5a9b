// kvtool serve on the virtual receiver with the default scene: its tone in
// /api/trace, settings taken and refused, and requests from elsewhere refused.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve_client.h"

namespace kv {
namespace {

using nlohmann::json;

// Starts one kvtool serve process for the whole suite and drives it over loopback HTTP: settings
// are posted, traces and status are polled, and event streams are read on a second thread. The
// server and its settings are shared, so the order of the tests matters: the first trace check
// expects the start-up range 99.5M:101M, later tests post ranges of their own, and the last one
// stops the server. A settings version links a posted change to the sweeps made with it. Polling
// loops run against a steady-clock deadline, so a missing result ends in a failed expectation and
// not in a hang.
constexpr int kStartBoundMs = 60000;
constexpr int kSweepBoundMs = 90000;
constexpr auto kPoll = std::chrono::milliseconds(200);
// The default scene's strongest station: an unmodulated carrier.
constexpr double kToneHz = 100.3e6;
constexpr double kToneDbm = -30.0;

struct ChildProcess {
  pid_t pid;
  char state;  // as /proc shows it: 'Z' for one that has ended and not been reaped
};

// The processes whose parent is `parent`, from /proc.
std::vector<ChildProcess> ChildrenOf(pid_t parent) {
  std::vector<ChildProcess> children;
  DIR* proc = opendir("/proc");
  // An unreadable /proc gives an empty list, which the killed-process test reports through its
  // check for exactly one child.
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    // Names that aren't numbers, such as "meminfo", come out of atoi as 0 and are skipped below.
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // A process may end between readdir and this open; the text is then empty, no parenthesis is
    // found and the entry is skipped.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // pid (name) state ppid ...; the name may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    // The shortest useful tail is " S 7", four characters after the last parenthesis. For "42 (a)
    // b) S 7 ..." the search from the end stops at index 8, where searching from the front would
    // have stopped at 5, inside the name.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    int ppid = 0;
    // The leading blank in the format skips the space before the state letter; without it %c would
    // take that space and %d would fail on the letter.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back({pid, state});
    }
  }
  closedir(proc);
  return children;
}

// The server is a static member, made once before the first test and released after the last.
// Settings posted by one test therefore stay in force for the next, and a test that needs
// particular ones has to post them or read the current version first.
class KvtoolServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // --open with a "browser" that notes the address it was given.
    const std::string browser = test::RuntimeDir() + "/browser.sh";
    const std::string opened = OpenedFile();
    // The script writes to a .part file and renames it, so a reader sees either no file or the
    // whole line. The stream is a temporary, closed at the end of this statement, so the script is
    // complete before it can be run.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << opened << ".part && mv "
                           << opened << ".part " << opened << "\n";
    chmod(browser.c_str(), 0700);
    // Has to be set before the server is made, since a child process inherits the environment as
    // it stands at its start; it is removed again once the constructor returns.
    setenv("BROWSER", browser.c_str(), 1);
    server_ = std::make_unique<test::ServeProcess>(
        std::vector<std::string>{"--scene", std::string(KV_SCENES_DIR) + "/default.json"},
        std::vector<std::string>{"99.5M:101M", "--fft", "1024", "--open"}, kStartBoundMs);
    unsetenv("BROWSER");
  }
  static std::string OpenedFile() { return test::RuntimeDir() + "/opened.txt"; }
  static void TearDownTestSuite() { server_.reset(); }

  // Each test asserts that this is above zero before it sends a request.
  static int port() { return server_->port(); }

  // The latest whole sweep whose settings have `version`, within the bound.
  static json TraceOfVersion(long version) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepBoundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const test::HttpReply reply = test::Http(port(), "GET", "/api/trace");
      if (reply.status == 200) {
        // Parsing with exceptions off turns a malformed body into a discarded value, so a bad
        // reply only costs another poll.
        json trace = json::parse(reply.body, nullptr, false);
        // The version must match exactly: sweeps of earlier settings are passed over, and if the
        // settings change again meanwhile, the wait runs to its bound.
        if (!trace.is_discarded() && trace["settings"]["version"] == version) return trace;
      }
      std::this_thread::sleep_for(kPoll);
    }
    // A null value stands for "timed out"; callers tell it from a trace with is_object().
    return json();
  }

  static json Settings() {
    return json::parse(test::Http(port(), "GET", "/api/settings").body, nullptr, false);
  }

  static std::unique_ptr<test::ServeProcess> server_;
};
std::unique_ptr<test::ServeProcess> KvtoolServe::server_;

TEST_F(KvtoolServe, TraceHoldsTheSceneToneAtItsFrequencyAndLevel) {
  ASSERT_GT(port(), 0);
  const json trace = TraceOfVersion(Settings()["version"].get<long>());
  ASSERT_TRUE(trace.is_object()) << "no whole sweep within the bound";
  const auto& hz = trace["frequency_hz"];
  const auto& dbm = trace["dbm"];
  ASSERT_EQ(hz.size(), dbm.size());
  const double binHz = trace["settings"]["rbw_hz"].get<double>();
  EXPECT_NEAR(binHz, 486111.111 / 1024, 0.01);
  // 1.5 MHz at about 474.72 Hz a bin is close to 3160 points; the margin of 2 leaves room for how
  // the ends fall on the grid.
  EXPECT_NEAR(static_cast<double>(hz.size()), 1.5e6 / binHz, 2);
  EXPECT_NEAR(hz.front().get<double>(), 99.5e6, 0.1);
  std::size_t best = 0;
  for (std::size_t k = 0; k < dbm.size(); ++k) {
    // Entries that are not numbers are skipped before their value is read, and the strict
    // comparison keeps the first of equal bins.
    if (dbm[k].is_number() && dbm[k].get<double>() > dbm[best].get<double>()) best = k;
  }
  // The carrier need not lie on a grid point, so the strongest bin may stand up to one bin away
  // from it.
  EXPECT_NEAR(hz[best].get<double>(), kToneHz, binHz);
  EXPECT_NEAR(dbm[best].get<double>(), kToneDbm, 0.5);
  EXPECT_GE(trace["sweep"].get<int>(), 1);
  const std::string time = trace["time"];
  EXPECT_EQ(time.back(), 'Z') << time;
}

TEST_F(KvtoolServe, OpenGivesTheBrowserInBrowserThePrintedAddress) {
  ASSERT_GT(port(), 0);
  std::string opened;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until the renamed file exists, getline fails and leaves the string empty, which keeps the loop
  // going.
  while (opened.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(OpenedFile());
    std::getline(file, opened);
    if (opened.empty()) std::this_thread::sleep_for(kPoll);
  }
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port()) + "/");
}

TEST_F(KvtoolServe, SettingsChangeReachesTheTraceAndEveryViewer) {
  ASSERT_GT(port(), 0);
  const std::string change = R"({"start_hz": 100e6, "stop_hz": 100.6e6, "fft": 2048})";
  // A viewer already watching sees the change.
  std::string events;
  // ReadEvents is given the new start frequency as its text to look for and 20 s as its limit. The
  // thread writes `events`, so the test reads it only after the join.
  std::thread viewer([&] { events = test::ReadEvents(port(), "\"start_hz\":100000000.0", 20000); });
  // The change goes once the server counts the viewer, not after a pause.
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (json::parse(test::Http(port(), "GET", "/api/status").body, nullptr, false)["viewers"] != 1 &&
         std::chrono::steady_clock::now() < joined) {
    std::this_thread::sleep_for(kPoll);
  }
  const test::HttpReply reply =
      test::Http(port(), "POST", "/api/settings", {{"Content-Type", "application/json"}}, change);
  // The join comes before the next ASSERT: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  viewer.join();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json settings = json::parse(reply.body);
  EXPECT_EQ(settings["fft"], 2048);
  EXPECT_NE(events.find("event: settings"), std::string::npos);
  EXPECT_NE(events.find("\"start_hz\":100000000.0"), std::string::npos) << events.substr(0, 400);

  const json trace = TraceOfVersion(settings["version"].get<long>());
  ASSERT_TRUE(trace.is_object()) << "no sweep of the new settings within the bound";
  EXPECT_NEAR(trace["frequency_hz"].front().get<double>(), 100e6, 0.1);
  // Neighbouring points must lie about 237.4 Hz apart, half the spacing of the start-up FFT of
  // 1024, which shows that the new FFT size reached the sweep.
  EXPECT_NEAR(trace["frequency_hz"][1].get<double>() - trace["frequency_hz"][0].get<double>(),
              486111.111 / 2048, 0.1);
  std::size_t best = 0;
  const auto& dbm = trace["dbm"];
  for (std::size_t k = 0; k < dbm.size(); ++k) {
    if (dbm[k].is_number() && dbm[k].get<double>() > dbm[best].get<double>()) best = k;
  }
  EXPECT_NEAR(trace["frequency_hz"][best].get<double>(), kToneHz, 486111.111 / 2048);
}

TEST_F(KvtoolServe, RefusedRequestsChangeNothing) {
  ASSERT_GT(port(), 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  const std::string change = R"({"atten_db": 0})";
  struct Case {
    const char* what;
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    const char* bodyHas;
  };
  // A bad value, name or syntax is answered with 400, a foreign Host or Origin with 403, an
  // unknown path with 404 and too large a body with 413. The same address on another port counts
  // as a foreign origin.
  const Case cases[] = {
      {"bad attenuation", "POST", "/api/settings", {}, R"({"atten_db": 7})", 400, "attenuator"},
      {"unknown setting", "POST", "/api/settings", {}, R"({"gain": 3})", 400, "unknown setting"},
      {"not JSON", "POST", "/api/settings", {}, "atten_db=0", 400, "not JSON"},
      {"foreign Host (DNS rebinding)", "GET", "/api/trace",
       {{"Host", "rebind.example:" + std::to_string(port())}}, "", 403, "Host"},
      {"foreign Host, a change", "POST", "/api/settings",
       {{"Host", "rebind.example:" + std::to_string(port())}}, change, 403, "Host"},
      {"cross-origin change", "POST", "/api/settings", {{"Origin", "http://other.example"}},
       change, 403, "own page"},
      {"another port's page", "POST", "/api/settings",
       {{"Origin", "http://127.0.0.1:" + std::to_string(port() + 1)}}, change, 403, "own page"},
      {"a file not of the page", "GET", "/../CMakeLists.txt", {}, "", 404, ""},
      {"no such page", "GET", "/etc/passwd", {}, "", 404, ""},
      {"oversized body", "POST", "/api/settings", {}, std::string(100000, ' '), 413, ""},
  };
  // The compared object includes the settings version, so a refused request that merely raised the
  // version would show as well.
  const json before = Settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::HttpReply reply = test::Http(port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Settings(), before);
  // The page itself may change settings, and gets its files.
  const test::HttpReply own_change =
      test::Http(port(), "POST", "/api/settings", {{"Origin", own}}, R"({"hold": false})");
  EXPECT_EQ(own_change.status, 200) << own_change.body;
  const test::HttpReply page = test::Http(port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<canvas id=\"trace\""), std::string::npos);
  EXPECT_EQ(test::Http(port(), "GET", "/app.js").status, 200);
}

// A viewer that takes nothing: the sweep goes on, and the viewer is dropped.
TEST_F(KvtoolServe, AStalledViewerNeitherHoldsUpTheSweepNorStays) {
  ASSERT_GT(port(), 0);
  // Whole sweeps of about 60 kB each, a few a second.
  ASSERT_EQ(test::Http(port(), "POST", "/api/settings", {},
                       R"({"start_hz": 99e6, "stop_hz": 101e6, "fft": 1024, "hold": false})")
                .status,
            200);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  // Set before connect, so the small buffer already applies when the connection is made; it fills
  // after little data and the server's writes back up soon.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The Host header names the server's own address, as a foreign one is refused; the empty line
  // ends the request. Nothing is ever read from this socket.
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  // With MSG_NOSIGNAL a connection closed by the server shows up as a failed send and not as a
  // SIGPIPE that would end the test program.
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto status = [] {
    return json::parse(test::Http(port(), "GET", "/api/status").body, nullptr, false);
  };
  // Kept beyond the wait: its sweep count is the base against which progress during the stall is
  // measured.
  json first = status();
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first["viewers"] != 1 && std::chrono::steady_clock::now() < joined) {
    std::this_thread::sleep_for(kPoll);
    first = status();
  }
  ASSERT_EQ(first["viewers"], 1);
  // Bounded: the stalled stream fills the socket buffers, its write times out.
  json now = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepBoundMs * 2);
  while (now["viewers"] != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = status();
  }
  // Closed only after the wait, because closing earlier would itself end the viewer and hide
  // whether the server drops it.
  close(fd);
  EXPECT_EQ(now["viewers"], 0) << now.dump();
  // At least three more sweeps than when the viewer joined show that measuring went on beside the
  // stalled stream.
  EXPECT_GE(now["sweeps"].get<long>(), first["sweeps"].get<long>() + 3) << now.dump();
  EXPECT_EQ(now["error"], nullptr) << now.dump();
}

// The measurement runs in a process of its own: killed, it is replaced, the
// page is told why, and new sweeps come, counted on from the last.
TEST_F(KvtoolServe, AKilledMeasurementProcessIsReplacedAndReaped) {
  ASSERT_GT(port(), 0);
  const auto status = [] {
    return json::parse(test::Http(port(), "GET", "/api/status").body, nullptr, false);
  };
  json before = status();
  const auto measuring =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepBoundMs);
  // Waiting for a finished sweep as well as the state ensures there is a sweep number to compare
  // with after the kill.
  while (!(before["state"] == "measuring" && before["sweeps"].get<long>() > 0) &&
         std::chrono::steady_clock::now() < measuring) {
    std::this_thread::sleep_for(kPoll);
    before = status();
  }
  ASSERT_EQ(before["state"], "measuring") << before.dump();
  const std::vector<ChildProcess> first = ChildrenOf(server_->pid());
  ASSERT_EQ(first.size(), 1u) << "one measurement process";
  // A viewer sees the reason in words; status frames are never dropped.
  std::string events;
  // The viewer is attached before the kill because the error state passes: once the replacement
  // measures, the status shows no error any more.
  std::thread viewer([&] { events = test::ReadEvents(port(), "SIGKILL", kSweepBoundMs); });
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status()["viewers"] != 1 && std::chrono::steady_clock::now() < joined) {
    std::this_thread::sleep_for(kPoll);
  }
  ASSERT_EQ(kill(first[0].pid, SIGKILL), 0);
  viewer.join();
  EXPECT_NE(events.find("\"state\":\"error\""), std::string::npos) << events.substr(0, 400);
  EXPECT_NE(events.find("the measurement process was ended by signal 9 (SIGKILL)"),
            std::string::npos);

  // The error is told once every message of the killed process is taken.
  json trace = json::parse(test::Http(port(), "GET", "/api/trace").body, nullptr, false);
  ASSERT_TRUE(trace.is_object());
  // Numbering continues across the replacement, so a number above this one can only come from a
  // sweep finished afterwards.
  const long last = trace["sweep"].get<long>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepBoundMs);
  while (std::chrono::steady_clock::now() < deadline) {
    trace = json::parse(test::Http(port(), "GET", "/api/trace").body, nullptr, false);
    if (trace.is_object() && trace["sweep"].get<long>() > last) break;
    std::this_thread::sleep_for(kPoll);
  }
  ASSERT_TRUE(trace.is_object());
  EXPECT_GT(trace["sweep"].get<long>(), last) << "no new sweep within the bound";
  const json after = status();
  EXPECT_EQ(after["state"], "measuring") << after.dump();
  EXPECT_EQ(after["error"], nullptr) << after.dump();
  const std::vector<ChildProcess> now = ChildrenOf(server_->pid());
  ASSERT_EQ(now.size(), 1u) << "the killed process is reaped, one measures";
  EXPECT_NE(now[0].pid, first[0].pid);
  // A killed child that had not been reaped would still be listed under the server, with state
  // 'Z'.
  EXPECT_NE(now[0].state, 'Z');
}

// Last: Ctrl-C ends the server, the sweep and the helper process.
TEST_F(KvtoolServe, CtrlCEndsTheServerCleanly) {
  ASSERT_GT(port(), 0);
  const pid_t pid = server_->pid();
  // Listed while the server still runs, since children can no longer be found by their parent once
  // it has gone.
  const std::vector<ChildProcess> children = ChildrenOf(pid);
  EXPECT_EQ(server_->Stop(20000), 0);
  // Status 0 is what the client is expected to give when no reply comes within its 2 s.
  EXPECT_EQ(test::Http(port(), "GET", "/api/status", {}, "", 2000).status, 0);
  // The measurement process went with it.
  for (const ChildProcess& child : children) {
    // Signal 0 delivers nothing and only asks whether the process exists; a result other than 0
    // here means it is gone.
    EXPECT_NE(kill(child.pid, 0), 0) << "process " << child.pid << " is left";
  }
}

}  // namespace
}  // namespace kv
