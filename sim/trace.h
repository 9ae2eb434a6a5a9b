// The command trace (KV_SIM_TRACE=path): one line per command received, each
// written whole with one append so that several processes can share one file.
//   1532 10001234 cmd 41 02          a command, un-framed
//   1533 10001234 cmd ? 41           a frame or command that was ignored
//   1534 10001234 data dropped 16384 data the full queue could not take
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv::sim {

class Trace {
 public:
  // The trace KV_SIM_TRACE names, or null when it is unset or cannot be opened.
  static std::shared_ptr<Trace> FromEnvironment();
  explicit Trace(int fd) : fd_(fd) {}
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // `iface` is "cmd" or "tg"; `rejected` puts "?" before the bytes.
  void Command(std::uint64_t ms, const std::string& serial, const char* iface,
               const std::uint8_t* bytes, std::size_t count, bool rejected);
  void Dropped(std::uint64_t ms, const std::string& serial, std::uint64_t bytes);

 private:
  void Line(const std::string& text);
  int fd_;
};

}  // namespace kv::sim
