/*
 * Turns command-line texts into frequencies, ranges and settings, writes frequencies for people to
 * read, and fits a range to the generator's steps. ParseRange gives each side of the colon to
 * ParseFrequency, which looks only at the form. Whether the receiver takes the values is asked of
 * the host layer by CheckRange, so a parsed range should pass through it before use. Parsers
 * answer with an empty optional or false, checks with a message that is empty when nothing is
 * wrong.
 */
#include "tools/kvtool/values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kv_host.h"

namespace kvtool {

std::optional<double> ParseFrequency(const std::string& text) {
  // strtod would skip leading blanks, so they are refused first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // `end == begin` means no number was found; strtod also accepts "inf" and "nan", which the
  // second test turns away.
  if (end == begin || !std::isfinite(value)) return std::nullopt;
  std::string rest(end);
  double scale = 1.0;
  if (!rest.empty()) {
    // The prefix is taken off and what is left must be empty or Hz: "88.5MHz" gives 88.5, scale
    // 1e6 and "Hz", so 88500000. A small m means mega too, and a blank before the unit is refused.
    switch (rest[0]) {
      case 'k': case 'K': scale = 1e3; rest.erase(0, 1); break;
      case 'M': case 'm': scale = 1e6; rest.erase(0, 1); break;
      case 'G': case 'g': scale = 1e9; rest.erase(0, 1); break;
      default: break;
    }
  }
  if (!rest.empty() && rest != "Hz" && rest != "hz" && rest != "HZ") return std::nullopt;
  return value * scale;
}

std::optional<FrequencyRange> ParseRange(const std::string& text) {
  const std::size_t colon = text.find(':');
  // Exactly one colon is allowed; an empty side, as in "88M:", fails in ParseFrequency.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<double> start = ParseFrequency(text.substr(0, colon));
  const std::optional<double> stop = ParseFrequency(text.substr(colon + 1));
  if (!start || !stop) return std::nullopt;
  return FrequencyRange{*start, *stop};
}

std::string FormatFrequency(double hz) {
  struct Unit {
    double scale;
    const char* name;
  };
  const Unit unit = std::fabs(hz) >= 1e9 ? Unit{1e9, "GHz"}
                    : std::fabs(hz) >= 1e6 ? Unit{1e6, "MHz"}
                    : std::fabs(hz) >= 1e3 ? Unit{1e3, "kHz"}
                                           : Unit{1.0, "Hz"};
  char text[64];
  // Nine significant digits without trailing zeros: 100100000 becomes "100.1 MHz".
  std::snprintf(text, sizeof text, "%.9g %s", hz / unit.scale, unit.name);
  return text;
}

bool IsAttenuatorStep(double db) { return db == 0 || db == 5 || db == 10 || db == 15; }

std::string CheckFrequency(const std::string& argument, double hz) {
  char problem[200];
  // One frequency is checked as a range whose two ends are the same.
  if (KvHost_CheckRange(hz, hz, problem, sizeof problem) == KVHOST_OK) return {};
  return argument + ": " + problem;
}

std::string CheckRange(const std::string& argument, const FrequencyRange& range) {
  std::string problem = CheckFrequency(argument + " (start)", range.startHz);
  if (problem.empty()) problem = CheckFrequency(argument + " (stop)", range.stopHz);
  if (problem.empty() && !(range.stopHz > range.startHz)) {
    problem = argument + ": the stop frequency must lie above the start (" +
              FormatFrequency(range.startHz) + ":" + FormatFrequency(range.stopHz) + ")";
  }
  return problem;
}

TgSweepAxis PlanTgAxis(const FrequencyRange& range, int points) {
  TgSweepAxis axis;
  // Start and step are both rounded down to whole generator units, so the last point does not pass
  // the stop. From 100 to 110.5 units with 5 points, 10.5 / 4 = 2.625 becomes a step of 2, and the
  // points run from 100 to 108.
  axis.startHz = std::floor(range.startHz / kGeneratorUnitHz) * kGeneratorUnitHz;
  const double wanted = points > 1 ? (range.stopHz - axis.startHz) / (points - 1) : 0.0;
  axis.stepHz = std::floor(wanted / kGeneratorUnitHz) * kGeneratorUnitHz;
  if (!(axis.stepHz >= kGeneratorUnitHz)) {
    // The number of points at a step of one unit: 10.5 units of range hold 10 steps and so 11
    // points.
    const double most = std::floor((range.stopHz - axis.startHz) / kGeneratorUnitHz) + 1;
    char text[200];
    std::snprintf(text, sizeof text,
                  "--points: %d points over this range is a step of %.1f Hz; the generator steps "
                  "in units of %.0f Hz (at most %.0f points here)",
                  points, wanted, kGeneratorUnitHz, most);
    axis.problem = text;
  }
  return axis;
}

// Accepts words or digits in upper or lower case; an unknown text returns false and leaves
// `*sensitivity` as it was.
bool ParseSensitivity(const std::string& given, int* sensitivity) {
  std::string text = given;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "reduced" || text == "low" || text == "0") *sensitivity = 0;
  else if (text == "nominal" || text == "normal" || text == "1") *sensitivity = 1;
  else if (text == "raised" || text == "high" || text == "2") *sensitivity = 2;
  else return false;
  return true;
}

}  // namespace kvtool
