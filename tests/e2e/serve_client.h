// A running `kvtool serve` on the virtual receiver, and a plain HTTP client
// for it that sends exactly the headers a test gives (a browser's client
// would put its own Host and Origin).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvtool_run.h"

// Starts a server as a child process and talks to it over loopback sockets. The ServeProcess
// constructor blocks until the child has printed its address or the time is up, port() then feeds
// Http and ReadEvents, and Stop or the destructor ends the child. The two client functions share
// no state: each opens and closes its own connection. Failures come back as values, namely port 0,
// status 0 or text that is cut short, so a test has to check these before it relies on the rest.
extern char** environ;

namespace kv::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  // Starts with the status line and ends before the blank line.
  std::string headers;
  // The bytes after the blank line as they arrived; a transfer encoding is not undone.
  std::string body;
};

// One request on a fresh connection; the whole answer is read within `boundMs`.
inline HttpReply Http(int port, const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& headers = {},
                      const std::string& body = "", int boundMs = 10000) {
  HttpReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return reply;
  }
  // Reading below ends when the server closes the connection, which is why close is asked for by
  // default.
  std::map<std::string, std::string> all = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                            {"Connection", "close"}};
  // A given header replaces the default of exactly the same spelling; an empty value leaves the
  // header out, so {"Host", ""} sends a request without Host.
  for (const auto& [name, value] : headers) all[name] = value;
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : all) {
    if (!value.empty()) request += name + ": " + value + "\r\n";
  }
  // Only POST announces a length, even when its body is empty (Content-Length: 0).
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  // send may take only part of the request, so the rest is offered again from where it stopped.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A timeout only ends the reading: what has arrived is still parsed, so a status can come with
    // an incomplete body.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // The number starts after the 9 characters of "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(raw.c_str() + 9);
  reply.headers = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

// Reads an event stream for up to `boundMs`, until `until` has been seen.
inline std::string ReadEvents(int port, const std::string& until, int boundMs) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return raw;
  }
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  char buffer[65536];
  // The whole text is searched after each read, so a match split over two reads is found. The
  // response headers are part of that text and of the result.
  while (raw.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return raw;
}

// `kvtool ARGS serve SERVE_ARGS --port 0` in the test's runtime folder; the
// port is read from its first line of output.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& globalArgs, const std::vector<std::string>& serveArgs,
               int boundMs) {
    std::vector<std::string> args = {KVTOOL_PATH};
    args.insert(args.end(), globalArgs.begin(), globalArgs.end());
    args.push_back("serve");
    args.insert(args.end(), serveArgs.begin(), serveArgs.end());
    args.insert(args.end(), {"--port", "0"});
    std::vector<char*> argv;
    // These pointers go into the strings of args, which must therefore be complete by now: a later
    // push_back could move them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This changes the test program's own environment, which the child inherits through environ
    // and which stays changed afterwards.
    for (const auto& [name, value] : KvtoolEnvironment()) setenv(name.c_str(), value.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, KVTOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the write end closed, a child that exits early gives end of file below
    // instead of a wait for the full time.
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    out_ = out[0];
    // The first line is the page's address: http://127.0.0.1:PORT/
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || read(out_, &c, 1) != 1) break;
      line += c;
    }
    const std::size_t colon = line.rfind(':');
    if (line.rfind("http://127.0.0.1:", 0) == 0 && colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  ~ServeProcess() { Stop(kStopBoundMs); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ctrl-C, then waits up to `boundMs`: the exit status, or -1 when it had to be killed.
  int Stop(int boundMs) {
    // Covers a failed start and a second call, such as the destructor's after an explicit Stop. It
    // also keeps -1 away from kill, which would signal every process we may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    pid_t ended = 0;
    // waitpid has no time limit of its own, so the child is polled every 50 ms.
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it collects the child so that no zombie
      // is left.
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    // A child ended by a signal has no exit status and also gives -1.
    return ended != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static constexpr int kStopBoundMs = 20000;
  pid_t pid_ = -1;
  // Read end of the child's standard output, kept open until Stop so that later output does not
  // meet a closed pipe.
  int out_ = -1;
  int port_ = 0;
};

}  // namespace kv::test
