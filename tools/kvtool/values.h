// Command-line values of kvtool: frequencies with k/M/G suffixes, ranges such
// as 88M:108M, and the receiver's setting steps. Independent of the receiver
// (the range comes from the host layer), so that the parsing can be tested on
// its own.
#pragma once

#include <optional>
#include <string>

#include "kv_host.h"

namespace kvtool {

// "100.3M", "433.92e6", "7100k", "1.2G", "89300000", "100.3MHz": Hz, or nothing
// when the text is not a number with an optional k/M/G suffix (either case)
// and an optional "Hz".
std::optional<double> ParseFrequency(const std::string& text);

struct FrequencyRange {
  double startHz = 0;
  double stopHz = 0;
};

// "88M:108M": start and stop, or nothing when either side is not a frequency
// or the colon is missing. Order and bounds are checked by CheckRange.
std::optional<FrequencyRange> ParseRange(const std::string& text);

// Frequencies shown back to a person: "100.3 MHz", "7.1 MHz", "1.2 GHz", "500 kHz".
std::string FormatFrequency(double hz);

// The attenuator's steps, dB. Anything else is refused rather than rounded.
bool IsAttenuatorStep(double db);

// Empty when `hz` lies within the receiver's range, else a message naming
// `argument` and the allowed range, in the host layer's words.
std::string CheckFrequency(const std::string& argument, double hz);

// As CheckFrequency for both ends, plus stop above start.
std::string CheckRange(const std::string& argument, const FrequencyRange& range);

// The tracking generator takes its start and step in whole units of 10 Hz.
constexpr double kGeneratorUnitHz = KVHOST_GENERATOR_UNIT_HZ;

// The points a generator sweep really visits: startHz + k x stepHz, with the
// start and step in the generator's units (the step of an even spread of
// `points` over the range, rounded down, so the last point stays within it). `problem` names --points when the step
// would be below one unit.
struct TgSweepAxis {
  double startHz = 0;
  double stepHz = 0;
  std::string problem;
};
TgSweepAxis PlanTgAxis(const FrequencyRange& range, int points);

// A front end's sensitivity from "reduced", "nominal", "raised" (also
// low/normal/high and 0/1/2; any case): 0, 1 or 2.
bool ParseSensitivity(const std::string& text, int* sensitivity);

}  // namespace kvtool
