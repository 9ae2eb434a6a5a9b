// Sweep outputs, independent of the library: csv (frequency_hz,dbm), rtl_power
// lines (one per hop) and json. A sweep arrives as hops, contiguous pieces of
// the range on one grid of points, so that lines can be written as they are
// measured and an interrupted run leaves only whole lines behind.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace kvtool {

// A hop: points lowHz + k x stepHz, k = 0..dbm.size()-1.
struct SweepHop {
  double lowHz = 0;
  double stepHz = 0;
  std::vector<double> dbm;
  double highHz() const { return lowHz + stepHz * static_cast<double>(dbm.size()); }
};

struct SweepInfo {
  double startHz = 0;
  double stopHz = 0;
  int samplesPerPoint = 0;  // I/Q pairs behind each value (FFT size x blocks)
  std::string settings;     // e.g. "slow, FFT 1024, 1 block, image rejection on, 10 dB"
};

enum class Format { Csv, RtlPower, Json };

// "csv", "rtl_power", "json"; false for anything else.
bool ParseFormat(const std::string& text, Format* format);

// csv lines of a hop: "frequency_hz,dbm", or "sweep,frequency_hz,dbm" when
// sweepIndex >= 0 (repeated sweeps).
std::string CsvHeader(bool withSweep);
std::string CsvLines(const SweepHop& hop, int sweepIndex);

// One rtl_power line: date, time (local), Hz low, Hz high, Hz step, samples,
// then one dB value per point, all separated by ", ".
std::string RtlPowerLine(const SweepHop& hop, std::time_t when, int samples);

// Writes sweeps to a file as they come. Errors are sticky: ok() turns false
// at the first failed write.
class SweepSink {
 public:
  virtual ~SweepSink() = default;
  virtual void BeginSweep(int index, std::time_t when) = 0;
  virtual void Hop(const SweepHop& hop) = 0;
  // Completes the file (json is written here, the others are already whole).
  virtual void Finish() = 0;
  bool ok() const { return ok_; }

 protected:
  void Put(std::FILE* out, const std::string& text);
  bool ok_ = true;
};

// `out` stays the caller's; `repeated` tells whether more than one sweep may come.
std::unique_ptr<SweepSink> MakeSink(Format format, std::FILE* out, const SweepInfo& info,
                                    bool repeated);

}  // namespace kvtool
