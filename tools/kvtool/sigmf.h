// SigMF recordings: NAME.sigmf-data with ci16_le samples (I then Q, 16-bit
// little-endian) and NAME.sigmf-meta. The meta file is rewritten in one step
// (a new file renamed over the old) whenever a capture or gap is added, and at
// least every few seconds while samples are appended, so a recording that is
// cut short at any moment (even by SIGKILL or a power loss) has a valid meta
// that announces the data written up to a few seconds before.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtool {

struct SigmfDescription {
  double sampleRateHz = 0;
  std::string hardware;     // core:hw
  std::string description;  // core:description
  // Our own extension: the level correction in dB that turns a sample's power
  // (relative to full scale, |I + jQ|^2 / 32768^2) into dBm at the centre.
  double levelCorrectionDb = 0;
  std::string settings;  // free text of the receiver's settings
};

// The two files of the recording NAME: its data, then its meta.
std::vector<std::string> SigmfPaths(const std::string& name);

// kExitOk when NAME can name a recording: not a folder (with or without a
// trailing '/', which would give hidden or misplaced files) and both files
// writable. Otherwise says why and returns kExitFile.
int CheckRecordingName(const std::string& name);

class SigmfWriter {
 public:
  SigmfWriter() = default;
  ~SigmfWriter();
  SigmfWriter(const SigmfWriter&) = delete;
  SigmfWriter& operator=(const SigmfWriter&) = delete;

  // Creates (empties) NAME.sigmf-data and writes NAME.sigmf-meta with no
  // captures yet. Returns false with a reason when either cannot be written.
  bool Open(const std::string& name, const SigmfDescription& description, std::string* error);

  // Starts a capture segment at the next sample: the centre reached and the
  // time (ISO 8601 UTC) of its first sample.
  bool BeginCapture(double centreHz, const std::string& datetime, std::string* error);

  // Appends n pairs (raw 16-bit values in ints). Returns false on a write error.
  bool Append(const int* i, const int* q, int n, std::string* error);

  // Marks samples lost before the next sample: an annotation at that point
  // (and a count in the global record). `what` describes the loss.
  bool MarkGap(const std::string& what, std::string* error);

  // Flushes the data and writes the final meta.
  bool Close(std::string* error);

  std::uint64_t samples() const { return samples_; }
  int gaps() const { return static_cast<int>(gaps_.size()); }
  const std::string& dataPath() const { return dataPath_; }
  const std::string& metaPath() const { return metaPath_; }

 private:
  struct Capture {
    std::uint64_t start;
    double centreHz;
    std::string datetime;
  };
  struct Gap {
    std::uint64_t at;
    std::string what;
  };
  bool WriteMeta(std::string* error);

  std::FILE* data_ = nullptr;
  std::string dataPath_, metaPath_;
  SigmfDescription description_;
  std::vector<Capture> captures_;
  std::vector<Gap> gaps_;
  std::uint64_t samples_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::chrono::steady_clock::time_point metaWritten_{};
};

// The current time as ISO 8601 UTC with microseconds, e.g. 2026-12-16T12:00:00.123456Z.
std::string UtcNow();

}  // namespace kvtool
