// `kvtool serve` measures in a process of its own, so that a receiver that
// went away can be started afresh by a new process. The server and that
// process talk over a socket pair, one message per line: a kind word, a
// space, and JSON on one line (hop, trace, status, nopreamp from the
// measurement; settings from the server).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kvtool {

struct ServeMessage {
  std::string kind;
  std::string json;
};

// One end of the socket pair. Send and Receive may run on different threads;
// each of them on one thread only.
class ServeChannel {
 public:
  explicit ServeChannel(int fd = -1);  // takes the descriptor over
  ~ServeChannel();
  ServeChannel(const ServeChannel&) = delete;
  ServeChannel& operator=(const ServeChannel&) = delete;

  bool open() const { return fd_ >= 0; }

  // Sends one message whole. False when the other end has gone, or has not
  // taken it within the send time-out (a process that no longer reads).
  bool Send(const std::string& kind, const std::string& json);

  // Waits up to `wait` for data and appends every whole message that came.
  // False once the other end has closed (the messages before the end are
  // still given) or has sent a line longer than any message can be.
  bool Receive(std::vector<ServeMessage>* messages, std::chrono::milliseconds wait);

  // No more messages from this end: the other end reads the end of the stream.
  void Shutdown();

 private:
  int fd_;
  std::string pending_;
};

}  // namespace kvtool
