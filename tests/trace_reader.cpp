#include "trace_reader.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kv::test {
namespace {

// A line is "<ms> <serial> <iface> ...": what follows the serial's field.
std::vector<std::string> Select(const std::vector<std::string>& lines, std::size_t from,
                                const std::string& serial, const std::string& iface) {
  const std::string tag = " " + serial + " " + (iface.empty() ? "" : iface + " ");
  std::vector<std::string> picked;
  for (std::size_t k = from; k < lines.size(); ++k) {
    const std::size_t at = lines[k].find(tag);
    if (at != std::string::npos) picked.push_back(lines[k].substr(at + tag.size()));
  }
  return picked;
}

}  // namespace

void AwaitSettled(const std::string& path) {
  // The pump passes a command on within a few milliseconds of its arrival; a
  // trace unchanged for kQuietMs has taken all that was sent.
  constexpr int kQuietMs = 100;
  constexpr int kLongestMs = 3000;
  constexpr int kLookMs = 10;
  std::error_code ignored;
  auto size = std::filesystem::file_size(path, ignored);
  int quiet = 0;
  for (int waited = 0; waited < kLongestMs && quiet < kQuietMs; waited += kLookMs) {
    usleep(kLookMs * 1000);
    const auto now = std::filesystem::file_size(path, ignored);
    quiet = now == size ? quiet + kLookMs : 0;
    size = now;
  }
}

std::vector<std::string> TraceReader::Lines() const {
  AwaitSettled(path_);
  std::ifstream in(path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> TraceReader::Commands(const std::string& serial,
                                               const std::string& iface) const {
  return Select(Lines(), 0, serial, iface);
}

std::vector<std::string> TraceReader::NewCommands(const std::string& serial,
                                                  const std::string& iface) {
  const std::vector<std::string> lines = Lines();
  // A trace begun anew (a fresh file) starts from its first line.
  const std::size_t from = seen_ <= lines.size() ? seen_ : 0;
  seen_ = lines.size();
  return Select(lines, from, serial, iface);
}

}  // namespace kv::test
