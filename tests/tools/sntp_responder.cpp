/*
 * Runs a loopback UDP server on one background thread, which stores each datagram it receives and
 * then answers it from a script the test can change at any time. The script, the request log and
 * the stop flag are shared under one mutex, while the socket is set before the thread starts and
 * closed only after it is joined. Requests are handled one at a time, so a delayed answer also
 * holds up those queued behind it.
 */
#include "sntp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kv::test {
namespace {

// How often the serving thread looks at its stop flag while idle.
constexpr int kStopPollMs = 20;
constexpr std::size_t kMaxDatagram = 65536;

void PutBigEndian(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

// Decoys wrap modulo 2^32 for small inputs: with seconds 0, byte 16 onwards holds 4294880896.
Bytes SntpReply(std::uint32_t seconds, std::uint32_t fraction) {
  Bytes reply(48, 0);
  reply[0] = 0x24;  // no leap warning, version 4, mode 4 (server)
  reply[1] = 2;     // stratum
  reply[2] = 6;
  reply[3] = 0xEC;
  // reference, originate and receive timestamps: decoys a day, an hour and a
  // second before the transmit time
  PutBigEndian(reply, 16, seconds - 86400);
  PutBigEndian(reply, 24, seconds - 3600);
  PutBigEndian(reply, 32, seconds - 1);
  PutBigEndian(reply, 40, seconds);
  PutBigEndian(reply, 44, fraction);
  return reply;
}

SntpResponder::SntpResponder() {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // The zero port in `local` lets the system choose one; getsockname then reads back which.
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(socket_);
    socket_ = -1;
    return;
  }
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SntpResponder::~SntpResponder() {
  {
    // Setting the flag under the mutex keeps Serve() from missing the wakeup between testing it
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
}

void SntpResponder::Answer(const Bytes& reply, int delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = true;
  reply_ = reply;
  delayMs_ = delayMs;
}

void SntpResponder::Ignore() {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = false;
}

std::vector<Bytes> SntpResponder::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void SntpResponder::Serve() {
  Bytes datagram(kMaxDatagram);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd readable{socket_, POLLIN, 0};
    if (poll(&readable, 1, kStopPollMs) <= 0) continue;
    sockaddr_in client{};
    socklen_t clientLength = sizeof client;
    const ssize_t got = recvfrom(socket_, datagram.data(), datagram.size(), 0,
                                 reinterpret_cast<sockaddr*>(&client), &clientLength);
    if (got < 0) continue;

    std::unique_lock<std::mutex> lock(mutex_);
    // Logged before the answer check, so ignored requests are recorded too.
    requests_.emplace_back(datagram.begin(), datagram.begin() + got);
    if (!answer_) continue;
    // Copied because the wait below releases the mutex, and Answer() may replace reply_ meanwhile.
    const Bytes reply = reply_;
    // True only when stopping, so destruction cuts a long delay short.
    if (stopped_.wait_for(lock, std::chrono::milliseconds(delayMs_), [this] { return stop_; })) {
      return;
    }
    lock.unlock();
    sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client),
           clientLength);
  }
}

}  // namespace kv::test
