// The pipe on an AF_UNIX sequenced-packet socket: messages keep their
// boundaries on the way to the pump, and the client end re-reads the pump's
// messages as a byte stream. All sockets are non-blocking; waits sleep in
// poll() with time-outs, so that a waiting end wakes when its peer writes or
// leaves, not on a timer.
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace kv::platform {
namespace {

// Largest message the server puts on the socket; the client always keeps this
// much room, so no message is ever cut.
constexpr std::size_t kMaxRecord = 65536;
constexpr std::size_t kClientStash = 2 * kMaxRecord;
constexpr std::size_t kLengthPrefix = 4;
// How long a client write may wait for room before it gives up.
constexpr int kClientWriteTimeoutMs = 1500;
// Poll interval of the flush waits: the socket has no signal for "the peer
// has read everything", and flushes are short.
constexpr int kFlushPollMs = 1;
// The same for a wait for room when the socket itself holds all that is unread.
constexpr int kRoomPollMs = 1;
// Message lengths the client keeps track of; it stops taking messages off the
// socket while this many wait in its stash.
constexpr std::size_t kMaxStashMessages = 4096;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == geteuid();
}

// Remaining milliseconds of a wait that started at `start`; -1 waits for ever.
int Remaining(std::uint64_t start, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  const std::uint64_t elapsed = TickCountMs() - start;
  return elapsed >= static_cast<std::uint64_t>(timeoutMs) ? 0
                                                          : timeoutMs - static_cast<int>(elapsed);
}

// Bytes the peer has not yet taken off the socket.
std::size_t SocketUnread(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

short PollOnce(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const int n = poll(&p, 1, timeoutMs);
  return n > 0 ? p.revents : 0;
}

// After recv() returned 0: true when the peer has closed its end, false when
// that was an empty message (the peer is still there).
bool PeerClosed(int fd) {
  return (PollOnce(fd, POLLRDHUP, 0) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// ---- server ----

PipeServer::~PipeServer() { Close(); }

std::unique_ptr<PipeServer> PipeServer::Create(const std::string& path, std::string* error,
                                               std::size_t socketBytes) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    *error = "pipe path too long: " + path;
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  unlink(path.c_str());  // a pipe left by an ended pump
  const mode_t oldMask = umask(077);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(oldMask);
  if (bound != 0 || listen(fd, 1) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<PipeServer> server(new PipeServer);
  server->path_ = path;
  server->socketBytes_ = socketBytes;
  server->listenFd_ = fd;
  server->pending_.resize(kOutBufferBytes + kLengthPrefix * 64);
  return server;
}

PipeStatus PipeServer::Accept(int timeoutMs) {
  if (fd_ >= 0) return PipeStatus::Ok;
  if (listenFd_ < 0) return PipeStatus::Failed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    const int wait = Remaining(start, timeoutMs);
    if (PollOnce(listenFd_, POLLIN, wait) & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (!PeerIsSameUser(fd)) {
          close(fd);  // only our own user may talk to the receiver
          continue;
        }
        // Ask for room for the whole reply buffer; the kernel may grant less
        // (then pending_ holds the rest). The forced form works where permitted.
        const int want = static_cast<int>(socketBytes_);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
          (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        }
        fd_ = fd;
        close(listenFd_);  // one client, never a second
        listenFd_ = -1;
        return PipeStatus::Ok;
      }
    }
    if (wait == 0) return PipeStatus::TimedOut;
  }
}

PipeStatus PipeServer::ReadMessage(std::uint8_t* buffer, std::size_t capacity,
                                   std::size_t* length, int timeoutMs) {
  *length = 0;
  if (fd_ < 0) return PipeStatus::Closed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    PushPending();
    const ssize_t n = recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      *length = static_cast<std::size_t>(n);
      return PipeStatus::Ok;
    }
    if (n == 0) return PeerClosed(fd_) ? PipeStatus::Closed : PipeStatus::Ok;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return PipeStatus::Closed;
    int wait = Remaining(start, timeoutMs);
    if (wait == 0) return PipeStatus::TimedOut;
    // While replies wait in our own buffer, wake up when the socket takes more.
    const short events = pendingBytes_ ? static_cast<short>(POLLIN | POLLOUT) : POLLIN;
    if (pendingBytes_ && (wait < 0 || wait > 10)) wait = 10;
    PollOnce(fd_, events, wait);
  }
}

bool PipeServer::MessageWaiting() {
  if (fd_ < 0) return false;
  PushPending();
  return (PollOnce(fd_, POLLIN, 0) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

PipeStatus PipeServer::Write(const std::uint8_t* data, std::size_t count) {
  if (fd_ < 0) return PipeStatus::Closed;
  if (!PushPending()) return PipeStatus::Closed;
  while (count > 0) {
    const std::size_t piece = count < kMaxRecord ? count : kMaxRecord;
    if (pendingBytes_ == 0) {
      const ssize_t n = send(fd_, data, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(piece)) {
        sentSinceLook_ += piece;
        data += piece;
        count -= piece;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS &&
          errno != EMSGSIZE) {
        return PipeStatus::Closed;
      }
    }
    // Keep the piece, whole and in order, behind what is already waiting.
    if (pendingBytes_ + kLengthPrefix + piece > pending_.size()) return PipeStatus::Failed;
    const std::uint32_t size = static_cast<std::uint32_t>(piece);
    std::uint8_t prefix[kLengthPrefix];
    std::memcpy(prefix, &size, kLengthPrefix);
    auto put = [this](const std::uint8_t* bytes, std::size_t n) {
      std::size_t tail = (pendingHead_ + pendingBytes_) % pending_.size();
      for (std::size_t done = 0; done < n;) {
        const std::size_t run = std::min(n - done, pending_.size() - tail);
        std::memcpy(pending_.data() + tail, bytes + done, run);
        done += run;
        pendingBytes_ += run;
        tail = (tail + run) % pending_.size();
      }
    };
    put(prefix, kLengthPrefix);
    put(data, piece);
    data += piece;
    count -= piece;
  }
  return PipeStatus::Ok;
}

bool PipeServer::PushPending() {
  while (pendingBytes_ > 0) {
    std::uint8_t prefix[kLengthPrefix];
    for (std::size_t i = 0; i < kLengthPrefix; ++i) {
      prefix[i] = pending_[(pendingHead_ + i) % pending_.size()];
    }
    std::uint32_t size = 0;
    std::memcpy(&size, prefix, kLengthPrefix);
    const std::size_t start = (pendingHead_ + kLengthPrefix) % pending_.size();
    const std::size_t first = std::min<std::size_t>(size, pending_.size() - start);
    iovec parts[2] = {{pending_.data() + start, first}, {pending_.data(), size - first}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = first < size ? 2 : 1;
    const ssize_t n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    pendingHead_ = (pendingHead_ + kLengthPrefix + size) % pending_.size();
    pendingBytes_ -= kLengthPrefix + size;
    sentSinceLook_ += size;
  }
  pendingHead_ = 0;
  return true;
}

std::size_t PipeServer::Unread() {
  if (fd_ < 0) return 0;
  socketUnreadSeen_ = SocketUnread(fd_);
  sentSinceLook_ = 0;
  return pendingBytes_ + socketUnreadSeen_;
}

bool PipeServer::HasRoomFor(std::size_t count) {
  if (fd_ < 0) return false;
  PushPending();
  if (pendingBytes_ + socketUnreadSeen_ + sentSinceLook_ + count <= kOutBufferBytes) return true;
  return Unread() + count <= kOutBufferBytes;
}

PipeStatus PipeServer::Flush(int timeoutMs) {
  if (fd_ < 0) return PipeStatus::Closed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    if (!PushPending()) return PipeStatus::Closed;
    if (pendingBytes_ == 0 && SocketUnread(fd_) == 0) return PipeStatus::Ok;
    // A client that has gone reads nothing more: stop waiting for it.
    if (PollOnce(fd_, 0, 0) & (POLLHUP | POLLERR)) return PipeStatus::Closed;
    const int wait = Remaining(start, timeoutMs);
    if (wait == 0) return PipeStatus::TimedOut;
    SleepMs(kFlushPollMs);
  }
}

PipeStatus PipeServer::WaitForRoom(std::size_t count, int timeoutMs, bool messageEndsWait) {
  if (fd_ < 0) return PipeStatus::Closed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    if (!PushPending()) return PipeStatus::Closed;
    if (Unread() + count <= kOutBufferBytes) return PipeStatus::Ok;
    const int wait = Remaining(start, timeoutMs);
    if (wait == 0) return PipeStatus::TimedOut;
    // Replies held back here go out when the socket signals room; without
    // any, the socket holds all that is unread and only a look shows progress.
    const short message = messageEndsWait ? POLLIN : 0;
    const short events = pendingBytes_ ? static_cast<short>(message | POLLOUT) : message;
    const int slice = pendingBytes_ || wait < 0 ? wait : std::min(wait, kRoomPollMs);
    const short seen = PollOnce(fd_, events, slice);
    if (seen & (POLLHUP | POLLERR)) return PipeStatus::Closed;
    if (seen & message) return PipeStatus::Ok;  // a message: the caller looks at it
  }
}

void PipeServer::Close() {
  if (fd_ >= 0) close(fd_);
  if (listenFd_ >= 0) close(listenFd_);
  fd_ = listenFd_ = -1;
  pendingBytes_ = pendingHead_ = 0;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

pid_t PipeServer::ClientProcess() const {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return 0;
  return cred.pid;
}

// ---- client ----

PipeClient::~PipeClient() { Close(); }

std::unique_ptr<PipeClient> PipeClient::Connect(const std::string& path, PipeStatus* status) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    *status = PipeStatus::Failed;
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *status = PipeStatus::Failed;
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !PeerIsSameUser(fd)) {
    close(fd);
    *status = PipeStatus::Refused;
    return nullptr;
  }
  std::unique_ptr<PipeClient> client(new PipeClient);
  client->fd_ = fd;
  client->stash_.resize(kClientStash);
  client->lengths_.resize(kMaxStashMessages);
  *status = PipeStatus::Ok;
  return client;
}

PipeStatus PipeClient::Write(const std::uint8_t* data, std::size_t count) {
  if (fd_ < 0 || peerGone_) return PipeStatus::Closed;
  if (count == 0 || count > PipeServer::kInMessageMax) return PipeStatus::Failed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    const ssize_t n = send(fd_, data, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(count)) return PipeStatus::Ok;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      peerGone_ = true;
      return PipeStatus::Closed;
    }
    const int wait = Remaining(start, kClientWriteTimeoutMs);
    if (wait == 0) return PipeStatus::TimedOut;
    PollOnce(fd_, POLLOUT, wait);
  }
}

bool PipeClient::Fill() {
  if (fd_ < 0) return false;
  if (stashHead_ > 0) {
    std::memmove(stash_.data(), stash_.data() + stashHead_, stashBytes_);
    stashHead_ = 0;
  }
  bool got = false;
  while (!peerGone_ && stash_.size() - stashBytes_ >= kMaxRecord &&
         lengthsCount_ < lengths_.size()) {
    const ssize_t n = recv(fd_, stash_.data() + stashBytes_, kMaxRecord, MSG_DONTWAIT);
    if (n > 0) {
      stashBytes_ += static_cast<std::size_t>(n);
      lengths_[(lengthsHead_ + lengthsCount_) % lengths_.size()] = static_cast<std::uint32_t>(n);
      ++lengthsCount_;
      got = true;
      continue;
    }
    if (n == 0) {
      if (PeerClosed(fd_)) {
        peerGone_ = true;
        break;
      }
      continue;  // an empty message: nothing to deliver
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) peerGone_ = true;
    break;
  }
  return got;
}

void PipeClient::Consume(std::size_t count) {
  stashHead_ += count;
  stashBytes_ -= count;
  while (count > 0 && lengthsCount_ > 0) {
    std::uint32_t& first = lengths_[lengthsHead_];
    const std::size_t take = std::min<std::size_t>(count, first);
    first -= static_cast<std::uint32_t>(take);
    count -= take;
    if (first == 0) {
      lengthsHead_ = (lengthsHead_ + 1) % lengths_.size();
      --lengthsCount_;
    }
  }
}

std::size_t PipeClient::Available() {
  Fill();
  return stashBytes_;
}

PipeStatus PipeClient::Wait(int timeoutMs) {
  if (fd_ < 0) return PipeStatus::Closed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    Fill();
    if (stashBytes_ > 0) return PipeStatus::Ok;
    if (peerGone_) return PipeStatus::Closed;
    const int wait = Remaining(start, timeoutMs);
    if (wait == 0) return PipeStatus::TimedOut;
    PollOnce(fd_, POLLIN, wait);
  }
}

PipeStatus PipeClient::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* read,
                            int timeoutMs) {
  *read = 0;
  const PipeStatus waited = Wait(timeoutMs);
  if (waited != PipeStatus::Ok) return waited;
  // One read takes all that is there, up to capacity, across message boundaries.
  while (*read < capacity && stashBytes_ > 0) {
    const std::size_t n = std::min(capacity - *read, stashBytes_);
    std::memcpy(buffer + *read, stash_.data() + stashHead_, n);
    *read += n;
    Consume(n);
    if (stashBytes_ == 0 && *read < capacity && !Fill()) break;
  }
  return PipeStatus::Ok;
}

std::size_t PipeClient::NextMessageBytes() {
  Fill();
  return lengthsCount_ > 0 ? lengths_[lengthsHead_] : 0;
}

std::size_t PipeClient::Peek(std::uint8_t* buffer, std::size_t capacity) {
  Fill();
  const std::size_t n = std::min(capacity, stashBytes_);
  std::memcpy(buffer, stash_.data() + stashHead_, n);
  return n;
}

PipeStatus PipeClient::Flush(int timeoutMs) {
  if (fd_ < 0) return PipeStatus::Closed;
  const std::uint64_t start = TickCountMs();
  for (;;) {
    if (SocketUnread(fd_) == 0) return PipeStatus::Ok;
    if (peerGone_ || (PollOnce(fd_, 0, 0) & (POLLHUP | POLLERR))) return PipeStatus::Closed;
    if (Remaining(start, timeoutMs) == 0) return PipeStatus::TimedOut;
    SleepMs(kFlushPollMs);
  }
}

bool PipeClient::PeerGone() {
  if (fd_ < 0) return true;
  if (Available() > 0) return false;
  return peerGone_ || (PollOnce(fd_, 0, 0) & (POLLHUP | POLLERR)) != 0;
}

void PipeClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  stashBytes_ = stashHead_ = 0;
  lengthsHead_ = lengthsCount_ = 0;
}

}  // namespace kv::platform
