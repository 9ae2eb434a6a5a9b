/*
 * Writes a recording as raw I/Q samples plus a JSON description that is renewed while the data
 * grows. Open comes first, BeginCapture goes before the samples it describes, and Append then
 * advances samples_, the position at which captures and gaps are placed. WriteMeta builds the
 * whole description anew from that shared state, so a change to captures_ or gaps_ reaches the
 * disk only through it. Close, called directly or by the destructor, syncs the data and writes the
 * description a last time.
 */
#include "tools/kvtool/sigmf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/output_files.h"

namespace kvtool {
namespace {

constexpr char kSigmfVersion[] = "1.0.0";
// The same prefix is spelled out in the "kvapi:" keys of WriteMeta; the two must change together,
// or the meta declares an extension that its keys do not use.
constexpr char kExtension[] = "kvapi";
constexpr char kExtensionVersion[] = "1.0.0";
constexpr char kRecorder[] = "kvtool";
// The longest the meta may lag the data while a recording runs.
constexpr auto kMetaRefresh = std::chrono::seconds(2);

std::string Reason(const std::string& path) { return path + ": " + std::strerror(errno); }

}  // namespace

// Seconds and microseconds come from one clock reading, so they cannot straddle a second. The
// fraction is padded to six digits: 42 microseconds become ".000042Z".
std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", micros);
  return text;
}

// A destructor cannot report failure, so the reason is dropped here. A caller that must know
// whether the recording is complete calls Close itself, after which data_ is null and this does
// nothing.
SigmfWriter::~SigmfWriter() {
  if (data_ != nullptr) {
    std::string ignored;
    Close(&ignored);
  }
}

std::vector<std::string> SigmfPaths(const std::string& name) {
  return {name + ".sigmf-data", name + ".sigmf-meta"};
}

int CheckRecordingName(const std::string& name) {
  struct stat status {};
  if ((!name.empty() && name.back() == '/') ||
      (stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    // The example name gets a '/' only where one is lacking: both "dir" and "dir/" suggest
    // "dir/capture".
    std::fprintf(stderr, "kvtool: %s is a folder; name the recording, e.g. %s%scapture\n",
                 name.c_str(), name.c_str(), !name.empty() && name.back() == '/' ? "" : "/");
    return kExitFile;
  }
  return CheckOutputs(SigmfPaths(name));
}

// One writer serves one recording: the sample count, captures and gaps are not reset here.
bool SigmfWriter::Open(const std::string& name, const SigmfDescription& description,
                       std::string* error) {
  const std::vector<std::string> paths = SigmfPaths(name);
  dataPath_ = paths[0];
  metaPath_ = paths[1];
  description_ = description;
  data_ = std::fopen(dataPath_.c_str(), "wb");
  if (data_ == nullptr) {
    *error = "cannot write " + Reason(dataPath_);
    return false;
  }
  return WriteMeta(error);
}

bool SigmfWriter::BeginCapture(double centreHz, const std::string& datetime, std::string* error) {
  // A capture that received no samples is replaced, so no two captures share a start. Two calls at
  // sample 0 leave only the second centre and time.
  if (!captures_.empty() && captures_.back().start == samples_) captures_.pop_back();
  captures_.push_back({samples_, centreHz, datetime});
  return WriteMeta(error);
}

bool SigmfWriter::Append(const int* i, const int* q, int n, std::string* error) {
  buffer_.resize(static_cast<std::size_t>(n) * 4);
  for (int k = 0; k < n; ++k) {
    // Values beyond 16 bits saturate instead of wrapping. The unsigned copy lets the bytes be
    // split by shifting whatever the host's byte order: -2 becomes 0xFFFE, stored as FE FF.
    const auto iv = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(i[k], -32768, 32767)));
    const auto qv = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(q[k], -32768, 32767)));
    std::uint8_t* p = &buffer_[static_cast<std::size_t>(k) * 4];
    p[0] = static_cast<std::uint8_t>(iv);
    p[1] = static_cast<std::uint8_t>(iv >> 8);
    p[2] = static_cast<std::uint8_t>(qv);
    p[3] = static_cast<std::uint8_t>(qv >> 8);
  }
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), data_) != buffer_.size()) {
    *error = "cannot write " + Reason(dataPath_);
    return false;
  }
  // Counted in I/Q pairs, not bytes, and only after the whole write succeeded, so a failed Append
  // is never announced in the meta.
  samples_ += static_cast<std::uint64_t>(n);
  if (std::chrono::steady_clock::now() - metaWritten_ >= kMetaRefresh) return WriteMeta(error);
  return true;
}

bool SigmfWriter::MarkGap(const std::string& what, std::string* error) {
  gaps_.push_back({samples_, what});
  return WriteMeta(error);
}

bool SigmfWriter::Close(std::string* error) {
  if (data_ == nullptr) return true;
  const bool flushed = std::fflush(data_) == 0 && fsync(fileno(data_)) == 0;
  const bool closed = std::fclose(data_) == 0;
  // Cleared even after a failure, since the stream is gone once fclose has run. It also makes
  // WriteMeta below skip its flush and keeps the destructor from closing twice.
  data_ = nullptr;
  if (!flushed || !closed) {
    *error = "cannot write " + Reason(dataPath_);
    return false;
  }
  return WriteMeta(error);
}

bool SigmfWriter::WriteMeta(std::string* error) {
  using nlohmann::json;
  // The meta announces samples that are in the data file: on disk first.
  if (data_ != nullptr && (std::fflush(data_) != 0 || fdatasync(fileno(data_)) != 0)) {
    *error = "cannot write " + Reason(dataPath_);
    return false;
  }
  json global = {
      {"core:datatype", "ci16_le"},
      {"core:version", kSigmfVersion},
      {"core:sample_rate", description_.sampleRateHz},
      {"core:hw", description_.hardware},
      {"core:recorder", kRecorder},
      {"core:num_channels", 1},
      {"core:extensions",
       json::array({{{"name", kExtension}, {"version", kExtensionVersion}, {"optional", true}}})},
      {"kvapi:level_correction_db", description_.levelCorrectionDb},
      {"kvapi:sample_count", samples_},
      {"kvapi:lost_packet_gaps", gaps_.size()},
  };
  if (!description_.description.empty()) global["core:description"] = description_.description;
  if (!description_.settings.empty()) global["kvapi:settings"] = description_.settings;
  json captures = json::array();
  for (const Capture& c : captures_) {
    captures.push_back({{"core:sample_start", c.start},
                        {"core:frequency", c.centreHz},
                        {"core:datetime", c.datetime}});
  }
  json annotations = json::array();
  // A gap has a position but no length: its sample count is 0 because the lost samples are not in
  // the data file.
  for (const Gap& g : gaps_) {
    annotations.push_back({{"core:sample_start", g.at},
                           {"core:sample_count", 0},
                           {"core:label", "gap"},
                           {"core:comment", g.what}});
  }
  const json meta = {{"global", global}, {"captures", captures}, {"annotations", annotations}};
  // The temporary file lies beside the meta, hence on the same file system, which rename needs to
  // replace the old file in one step.
  const std::string temporary = metaPath_ + ".new";
  {
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    const std::string text = meta.dump(2) + '\n';
    // On disk before it replaces the old one: a power loss leaves one or the other.
    const bool written = out != nullptr &&
                         std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                         std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    // Closed even when writing failed, so that the stream does not leak; a file that never opened
    // is skipped.
    const bool closed = out != nullptr && std::fclose(out) == 0;
    if (!written || !closed) {
      *error = "cannot write " + Reason(temporary);
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), metaPath_.c_str()) != 0) {
    *error = "cannot write " + Reason(metaPath_);
    std::remove(temporary.c_str());
    return false;
  }
  // Set only after a successful rename. Captures and gaps also restart the refresh interval that
  // Append checks.
  metaWritten_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace kvtool
