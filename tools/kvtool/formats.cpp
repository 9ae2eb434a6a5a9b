/*
 * Turns the hops of a sweep into text in one of three layouts: CSV rows, rtl_power lines or a
 * single JSON document. ParseFormat picks the layout by name and MakeSink builds its sink, which
 * takes BeginSweep, then that sweep's hops, and Finish at the end. The CSV and rtl_power sinks
 * write and flush hop by hop, while the JSON sink collects the sweeps and writes only in Finish.
 * Output goes through SweepSink::Put, whose ok_ flag stays false after the first failure and stops
 * later writes.
 */
#include "tools/kvtool/formats.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kvtool {
namespace {

// Frequencies print to the hertz, levels to a hundredth of a dB (as rtl_power).
std::string Level(double dbm) {
  // printf may give a NaN a sign ("-nan"), so the special values get one fixed spelling here.
  if (std::isnan(dbm)) return "nan";
  if (std::isinf(dbm)) return dbm < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", dbm);
  return text;
}

class CsvSink final : public SweepSink {
 public:
  CsvSink(std::FILE* out, bool repeated) : out_(out), repeated_(repeated) {
    Put(out_, CsvHeader(repeated_));
  }
  void BeginSweep(int index, std::time_t) override { index_ = index; }
  void Hop(const SweepHop& hop) override {
    // -1 leaves out the sweep column, so the rows match the header the constructor wrote.
    Put(out_, CsvLines(hop, repeated_ ? index_ : -1));
    // Testing ok_ first keeps a later good flush from hiding an earlier failure.
    ok_ = ok_ && std::fflush(out_) == 0;
  }
  void Finish() override { ok_ = ok_ && std::fflush(out_) == 0; }

 private:
  std::FILE* out_;
  bool repeated_;
  int index_ = 0;
};

class RtlPowerSink final : public SweepSink {
 public:
  RtlPowerSink(std::FILE* out, int samples) : out_(out), samples_(samples) {}
  void BeginSweep(int, std::time_t when) override { when_ = when; }
  void Hop(const SweepHop& hop) override {
    // when_ is set once per sweep, so the lines of its hops share one time stamp.
    Put(out_, RtlPowerLine(hop, when_, samples_));
    ok_ = ok_ && std::fflush(out_) == 0;
  }
  void Finish() override { ok_ = ok_ && std::fflush(out_) == 0; }

 private:
  std::FILE* out_;
  int samples_;
  std::time_t when_ = 0;
};

class JsonSink final : public SweepSink {
 public:
  JsonSink(std::FILE* out, const SweepInfo& info) : out_(out), info_(info) {}
  void BeginSweep(int, std::time_t when) override {
    char text[32];
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    sweeps_.push_back({{"time", text},
                       {"frequency_hz", nlohmann::json::array()},
                       {"dbm", nlohmann::json::array()}});
  }
  void Hop(const SweepHop& hop) override {
    // Needs a BeginSweep before it: back() on an empty array is undefined.
    nlohmann::json& sweep = sweeps_.back();
    for (std::size_t k = 0; k < hop.dbm.size(); ++k) {
      sweep["frequency_hz"].push_back(std::round(hop.lowHz + hop.stepHz * static_cast<double>(k)));
      // JSON has no infinity: a point without power is null.
      sweep["dbm"].push_back(std::isfinite(hop.dbm[k]) ? nlohmann::json(std::round(hop.dbm[k] * 100) / 100)
                                                       : nlohmann::json(nullptr));
    }
  }
  void Finish() override {
    const nlohmann::json document = {{"start_hz", info_.startHz},
                                     {"stop_hz", info_.stopHz},
                                     {"samples_per_point", info_.samplesPerPoint},
                                     {"settings", info_.settings},
                                     {"sweeps", sweeps_}};
    Put(out_, document.dump(1) + "\n");
    ok_ = ok_ && std::fflush(out_) == 0;
  }

 private:
  std::FILE* out_;
  SweepInfo info_;
  nlohmann::json sweeps_ = nlohmann::json::array();
};

}  // namespace

// Matches exact lower-case names; on false *format is left as it was.
bool ParseFormat(const std::string& text, Format* format) {
  if (text == "csv") *format = Format::Csv;
  else if (text == "rtl_power") *format = Format::RtlPower;
  else if (text == "json") *format = Format::Json;
  else return false;
  return true;
}

std::string CsvHeader(bool withSweep) {
  return withSweep ? "sweep,frequency_hz,dbm\n" : "frequency_hz,dbm\n";
}

std::string CsvLines(const SweepHop& hop, int sweepIndex) {
  std::string text;
  char line[96];
  for (std::size_t k = 0; k < hop.dbm.size(); ++k) {
    // Computed from the index, so rounding errors do not add up: lowHz 100000000 and stepHz 2500
    // give 100007500 at k = 3.
    const double hz = hop.lowHz + hop.stepHz * static_cast<double>(k);
    if (sweepIndex >= 0) {
      std::snprintf(line, sizeof line, "%d,%.0f,%s\n", sweepIndex, hz, Level(hop.dbm[k]).c_str());
    } else {
      std::snprintf(line, sizeof line, "%.0f,%s\n", hz, Level(hop.dbm[k]).c_str());
    }
    text += line;
  }
  return text;
}

std::string RtlPowerLine(const SweepHop& hop, std::time_t when, int samples) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // Local time, unlike the UTC stamps of the JSON sink.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d, %H:%M:%S", &local);
  char head[160];
  std::snprintf(head, sizeof head, "%s, %.0f, %.0f, %.2f, %d", stamp, std::round(hop.lowHz),
                std::round(hop.highHz()), hop.stepHz, samples);
  std::string line = head;
  // Levels -80.123 and minus infinity append ", -80.12, -inf".
  for (double dbm : hop.dbm) line += ", " + Level(dbm);
  return line + "\n";
}

void SweepSink::Put(std::FILE* out, const std::string& text) {
  if (!ok_) return;
  // A full count only means stdio took the text; the sinks' fflush reports what fails after that.
  ok_ = std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

std::unique_ptr<SweepSink> MakeSink(Format format, std::FILE* out, const SweepInfo& info,
                                    bool repeated) {
  switch (format) {
    case Format::Csv: return std::make_unique<CsvSink>(out, repeated);
    case Format::RtlPower: return std::make_unique<RtlPowerSink>(out, info.samplesPerPoint);
    case Format::Json: return std::make_unique<JsonSink>(out, info);
  }
  // Reached only by a value outside the three enumerators.
  return nullptr;
}

}  // namespace kvtool
