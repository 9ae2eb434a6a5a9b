/*
 * Appends text lines about commands and dropped data to a file named by the environment; both
 * kinds of line are built as strings and leave through Line().
 */
#include "sim/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace kv::sim {

std::shared_ptr<Trace> Trace::FromEnvironment() {
  const char* path = std::getenv("KV_SIM_TRACE");
  if (path == nullptr || *path == '\0') return nullptr;
  // Append mode lets several processes share the file, and close-on-exec keeps the descriptor out
  // of programs started from here.
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_shared<Trace>(fd);
}

// The object owns the descriptor, so it closes when the last shared owner lets go.
Trace::~Trace() { close(fd_); }

void Trace::Command(std::uint64_t ms, const std::string& serial, const char* iface,
                    const std::uint8_t* bytes, std::size_t count, bool rejected) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = std::to_string(ms) + " " + serial + " " + iface;
  if (rejected) line += " ?";
  for (std::size_t i = 0; i < count; ++i) {
    line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0xF];
  }
  Line(line);
}

void Trace::Dropped(std::uint64_t ms, const std::string& serial, std::uint64_t bytes) {
  Line(std::to_string(ms) + " " + serial + " data dropped " + std::to_string(bytes));
}

void Trace::Line(const std::string& text) {
  // The newline joins the text before the write, so no other writer can come between them.
  const std::string line = text + "\n";
  // One write per line: O_APPEND keeps lines of several writers whole.
  const ssize_t ignored = write(fd_, line.data(), line.size());
  (void)ignored;
}

}  // namespace kv::sim
