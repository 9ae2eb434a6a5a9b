// kvtool serve on the virtual receiver with the default scene: its tone in
// /api/trace, settings taken and refused, and requests from elsewhere refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve_client.h"

namespace kv {
namespace {

using nlohmann::json;

constexpr int kStartBoundMs = 60000;
constexpr int kSweepBoundMs = 90000;
constexpr auto kPoll = std::chrono::milliseconds(200);
// The default scene's strongest station: an unmodulated carrier.
constexpr double kToneHz = 100.3e6;
constexpr double kToneDbm = -30.0;

class KvtoolServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<test::ServeProcess>(
        std::vector<std::string>{"--scene", std::string(KV_SCENES_DIR) + "/default.json"},
        std::vector<std::string>{"99.5M:101M", "--fft", "1024"}, kStartBoundMs);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static int port() { return server_->port(); }

  // The latest whole sweep whose settings have `version`, within the bound.
  static json TraceOfVersion(long version) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepBoundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const test::HttpReply reply = test::Http(port(), "GET", "/api/trace");
      if (reply.status == 200) {
        json trace = json::parse(reply.body, nullptr, false);
        if (!trace.is_discarded() && trace["settings"]["version"] == version) return trace;
      }
      std::this_thread::sleep_for(kPoll);
    }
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
  EXPECT_NEAR(static_cast<double>(hz.size()), 1.5e6 / binHz, 2);
  EXPECT_NEAR(hz.front().get<double>(), 99.5e6, 0.1);
  std::size_t best = 0;
  for (std::size_t k = 0; k < dbm.size(); ++k) {
    if (dbm[k].is_number() && dbm[k].get<double>() > dbm[best].get<double>()) best = k;
  }
  EXPECT_NEAR(hz[best].get<double>(), kToneHz, binHz);
  EXPECT_NEAR(dbm[best].get<double>(), kToneDbm, 0.5);
  EXPECT_GE(trace["sweep"].get<int>(), 1);
  const std::string time = trace["time"];
  EXPECT_EQ(time.back(), 'Z') << time;
}

TEST_F(KvtoolServe, SettingsChangeReachesTheTraceAndEveryViewer) {
  ASSERT_GT(port(), 0);
  const std::string change = R"({"start_hz": 100e6, "stop_hz": 100.6e6, "fft": 2048})";
  // A viewer already watching sees the change.
  std::string events;
  std::thread viewer([&] { events = test::ReadEvents(port(), "\"start_hz\":100000000.0", 20000); });
  // The change goes once the server counts the viewer, not after a pause.
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (json::parse(test::Http(port(), "GET", "/api/status").body, nullptr, false)["viewers"] != 1 &&
         std::chrono::steady_clock::now() < joined) {
    std::this_thread::sleep_for(kPoll);
  }
  const test::HttpReply reply =
      test::Http(port(), "POST", "/api/settings", {{"Content-Type", "application/json"}}, change);
  viewer.join();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json settings = json::parse(reply.body);
  EXPECT_EQ(settings["fft"], 2048);
  EXPECT_NE(events.find("event: settings"), std::string::npos);
  EXPECT_NE(events.find("\"start_hz\":100000000.0"), std::string::npos) << events.substr(0, 400);

  const json trace = TraceOfVersion(settings["version"].get<long>());
  ASSERT_TRUE(trace.is_object()) << "no sweep of the new settings within the bound";
  EXPECT_NEAR(trace["frequency_hz"].front().get<double>(), 100e6, 0.1);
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
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto status = [] {
    return json::parse(test::Http(port(), "GET", "/api/status").body, nullptr, false);
  };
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
  close(fd);
  EXPECT_EQ(now["viewers"], 0) << now.dump();
  EXPECT_GE(now["sweeps"].get<long>(), first["sweeps"].get<long>() + 3) << now.dump();
  EXPECT_EQ(now["error"], nullptr) << now.dump();
}

// Last: Ctrl-C ends the server, the sweep and the helper process.
TEST_F(KvtoolServe, CtrlCEndsTheServerCleanly) {
  ASSERT_GT(port(), 0);
  EXPECT_EQ(server_->Stop(20000), 0);
  EXPECT_EQ(test::Http(port(), "GET", "/api/status", {}, "", 2000).status, 0);
}

}  // namespace
}  // namespace kv
