// A scripted SNTP server on 127.0.0.1 for clockpeek's tests: a thread that
// records every request and answers it as told (a given reply, late, or not).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;

// A well-formed 48-byte server reply whose transmit timestamp (bytes 40-47) is
// `seconds` since 1900 and `fraction` in units of 2^-32 s. The other timestamps
// hold different values, so a reader of the wrong field shows.
Bytes SntpReply(std::uint32_t seconds, std::uint32_t fraction);

class SntpResponder {
 public:
  // Binds an ephemeral port on 127.0.0.1 and starts answering; silent until told.
  SntpResponder();
  ~SntpResponder();
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  bool ok() const { return socket_ >= 0; }
  int port() const { return port_; }

  // Answers each following request with `reply` (any length, 0 included),
  // `delayMs` after it came.
  void Answer(const Bytes& reply, int delayMs = 0);
  // Leaves the following requests unanswered.
  void Ignore();

  // The requests received so far.
  std::vector<Bytes> Requests();

 private:
  void Serve();

  int socket_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  bool answer_ = false;
  Bytes reply_;
  int delayMs_ = 0;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace kv::test
