// clockpeek against a real NTP server: chronyd serving this machine's clock on
// 127.0.0.1, started and ended by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "test_support.h"
#include "tools/clockpeek/clockpeek_settings.h"

extern char** environ;

namespace kv::test {
namespace {

// Bound on chronyd's start until it answers.
constexpr int kServerStartBoundMs = 10000;
// Between the probes while it starts.
constexpr int kProbeIntervalMs = 100;
// Bound on its exit after SIGTERM before it is killed.
constexpr int kServerStopBoundMs = 3000;
constexpr int kExitPollMs = 10;
constexpr int kRunBoundMs = tools::kReplyTimeoutMs + 7000;
// Fresh ports to try when chronyd cannot bind the one picked (taken meanwhile).
constexpr int kPortAttempts = 3;
// The printed time may differ from the machine's clock by the whole seconds
// it is cut to plus scheduling.
constexpr long kAgreementSeconds = 2;

using Clock = std::chrono::steady_clock;

std::string FindChronyd() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    std::string folder;
    while (std::getline(list, folder, ':')) folders.push_back(folder);
  }
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) folders.push_back(folder);
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/chronyd";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A UDP socket on 127.0.0.1 and its port, or -1.
int LoopbackSocket(int* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(local.sin_port);
  return fd;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
  int port = 0;
  const int fd = LoopbackSocket(&port);
  if (fd >= 0) close(fd);
  return port;
}

// True when an SNTP server on 127.0.0.1:port answers a request sent from
// `probe` within `waitMs`. The probe socket is bound before the server's port
// is picked: a socket bound only on its first send could be given that very
// port while the server is not up yet and then hear its own request.
bool ServerAnswers(int probe, int port, int waitMs) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  std::uint8_t request[48] = {0xE3, 0, 6, 0xEC};
  if (sendto(probe, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server) != sizeof request) {
    return false;
  }
  constexpr std::uint8_t kModeMask = 0x07;
  constexpr std::uint8_t kServerMode = 4;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto left = std::chrono::milliseconds(waitMs) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    pollfd readable{probe, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    std::uint8_t reply[1024];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(probe, reply, sizeof reply, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got >= 48 && from.sin_port == server.sin_port && (reply[0] & kModeMask) == kServerMode) {
      return true;
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// chronyd in the foreground, serving its local clock; ended when destroyed,
// whatever happened in between.
class ChronydServer {
 public:
  ChronydServer(const std::string& program, const std::string& folder) : folder_(folder) {
    int probePort = 0;
    probe_ = LoopbackSocket(&probePort);
    port_ = FreeUdpPort();
    const std::string config = folder + "/chrony.conf";
    std::ofstream(config) << "local stratum 8\n"
                          << "allow 127.0.0.1\n"
                          << "port " << port_ << "\n"
                          << "bindaddress 127.0.0.1\n"
                          << "cmdport 0\n"
                          << "bindcmdaddress /\n"  // no command socket in /run
                          << "pidfile " << folder << "/chronyd.pid\n";
    chmod(config.c_str(), 0644);

    // -d: foreground, log on stderr; -x: never adjust the system clock.
    std::vector<std::string> args = {program, "-d", "-x", "-f", config};
    if (geteuid() != 0) args.push_back("-U");  // run as the invoking user
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, LogPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ChronydServer() {
    Stop();
    if (probe_ >= 0) close(probe_);
  }
  ChronydServer(const ChronydServer&) = delete;
  ChronydServer& operator=(const ChronydServer&) = delete;

  int port() const { return port_; }
  std::string LogPath() const { return folder_ + "/chronyd.log"; }

  // Waits until it answers; false if it ends or stays silent past the bound.
  bool WaitUntilServing() {
    const Clock::time_point start = Clock::now();
    while (pid_ > 0 && probe_ >= 0 &&
           Clock::now() - start < std::chrono::milliseconds(kServerStartBoundMs)) {
      if (ServerAnswers(probe_, port_, kProbeIntervalMs)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // ended by itself
        return false;
      }
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const Clock::time_point start = Clock::now();
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() - start > std::chrono::milliseconds(kServerStopBoundMs)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
    }
    pid_ = -1;
  }

 private:
  std::string folder_;
  int probe_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The machine-clock seconds of "Result: MM/DD/YY HH:MM:SS" printed under
// TZ=UTC and the C locale, or -1.
time_t PrintedSeconds(const std::string& output) {
  const auto at = output.rfind("Result: ");
  if (at == std::string::npos) return -1;
  tm when{};
  if (strptime(output.c_str() + at + 8, "%m/%d/%y %H:%M:%S", &when) == nullptr) return -1;
  return timegm(&when);
}

TEST(ClockpeekChrony, PrintedTimeAgreesWithTheMachineClock) {
  const std::string chronyd = FindChronyd();
  ASSERT_FALSE(chronyd.empty())
      << "chronyd not found: install the chrony package (scripts/setup.sh does)";

  // chronyd may read its folder after leaving root for its own user, so the
  // folder is open to read and the runtime folder above it to pass through.
  const std::string folder = RuntimeDir() + "/chrony";
  ASSERT_EQ(chmod(RuntimeDir().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // whatever the umask

  std::string failures;
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    ChronydServer server(chronyd, folder);
    if (!server.WaitUntilServing()) {
      server.Stop();
      failures += "chronyd did not answer on 127.0.0.1:" + std::to_string(server.port()) +
                  "; its log:\n" + ReadFile(server.LogPath());
      continue;
    }

    const time_t before = time(nullptr);
    const ProgramRun run =
        RunProgram(CLOCKPEEK_PATH, {"127.0.0.1:" + std::to_string(server.port())},
                   {{"TZ", "UTC"}, {"LC_ALL", "C"}}, kRunBoundMs);
    const time_t after = time(nullptr);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const time_t printed = PrintedSeconds(run.output);
    ASSERT_NE(printed, -1) << run.output;
    EXPECT_GE(printed, before - kAgreementSeconds) << run.output;
    EXPECT_LE(printed, after + kAgreementSeconds) << run.output;
    return;
  }
  FAIL() << failures;
}

}  // namespace
}  // namespace kv::test
