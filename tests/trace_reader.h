// The virtual receiver's command trace (KV_SIM_TRACE, written by sim/trace.h)
// as the tests read it. A pump writes it, and a command that needs no reply
// reaches the receiver after the call that sent it has returned, so every read
// first waits, bounded, for the trace to settle.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv::test {

class TraceReader {
 public:
  explicit TraceReader(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Every line of the trace, once it has settled; none when there is no file.
  std::vector<std::string> Lines() const;

  // What receiver `serial` received on `iface` ("cmd" or "tg"), in order, as
  // traced after the interface: "41 02", "? 53 01" for an ignored one. An
  // empty `iface` takes every line of the receiver from the interface on:
  // "cmd 41 02", "tg 46 ...", "data dropped 16384".
  std::vector<std::string> Commands(const std::string& serial,
                                    const std::string& iface = "cmd") const;

  // The same, from the lines that came since the last call (of any receiver):
  // what one step of a test sent.
  std::vector<std::string> NewCommands(const std::string& serial,
                                       const std::string& iface = "cmd");

 private:
  std::string path_;
  std::size_t seen_ = 0;  // lines NewCommands has passed
};

// Waits until the file at `path` has stopped growing (at most a few seconds).
void AwaitSettled(const std::string& path);

}  // namespace kv::test
