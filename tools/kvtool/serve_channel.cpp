#include "tools/kvtool/serve_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kvtool {
namespace {

// A whole sweep of the most points served is a few MiB of JSON; a line past
// this bound is not one of ours.
constexpr std::size_t kMaxMessageBytes = 64u << 20;
// The other end reads all the time; a send that waits this long is to a
// process that has stopped.
constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr std::size_t kReadChunkBytes = 1 << 16;

}  // namespace

ServeChannel::ServeChannel(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  timeval timeout{};
  timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count();
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

ServeChannel::~ServeChannel() {
  if (fd_ >= 0) close(fd_);
}

bool ServeChannel::Send(const std::string& kind, const std::string& json) {
  if (fd_ < 0) return false;
  std::string line;
  line.reserve(kind.size() + json.size() + 2);
  line.append(kind).append(" ").append(json).append("\n");
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ServeChannel::Receive(std::vector<ServeMessage>* messages, std::chrono::milliseconds wait) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[kReadChunkBytes];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Every whole line was taken before: only the new bytes can end one (a
  // sweep of megabytes comes in many reads).
  std::size_t from = pending_.size();
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t begin = 0;
  for (std::size_t end; (end = pending_.find('\n', from)) != std::string::npos;
       begin = from = end + 1) {
    const std::size_t space = pending_.find(' ', begin);
    ServeMessage message;
    if (space == std::string::npos || space > end) {
      message.kind = pending_.substr(begin, end - begin);
    } else {
      message.kind = pending_.substr(begin, space - begin);
      message.json = pending_.substr(space + 1, end - space - 1);
    }
    messages->push_back(std::move(message));
  }
  pending_.erase(0, begin);
  return pending_.size() <= kMaxMessageBytes;
}

void ServeChannel::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

}  // namespace kvtool
