/*
 * Supplies what the subcommands share when they join the command line: help texts, the front-end
 * options, and readers that turn typed text into checked values. The front-end options are kept as
 * typed and read only after the parse. A reader that refuses its text returns false with the
 * complaint in problem, which the caller can hand to Mistake to print and turn into the usage exit
 * code.
 */
#include "tools/kvtool/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/values.h"

namespace kvtool {

extern const char* const kGlobalOptionsHelp =
    "Options before the subcommand (kvtool [OPTIONS] SUBCOMMAND ...):\n"
    "  --sim                 use the virtual receiver instead of USB\n"
    "  --scene FILE          scene file of the virtual receiver (implies --sim)\n"
    "  -d, --device N|SERIAL receiver: index 0 to 7 in bus order, or its serial number\n"
    "  -q, --quiet           no progress or notes on standard error\n"
    "  --reread-table        read the calibration table from the receiver instead of the cache\n";

extern const char* const kNoFineTuneHelp =
    "Keep the LO's own centre, up to a few kHz off FREQ (by default the samples are shifted "
    "so that FREQ is their centre)";

int Mistake(const std::string& text) {
  std::fprintf(stderr, "kvtool: %s\n", text.c_str());
  return kExitUsage;
}

bool ReadFrequency(const std::string& argument, const std::string& text, double* hz,
                   std::string* problem) {
  const std::optional<double> value = ParseFrequency(text);
  if (!value) {
    *problem = argument + ": '" + text + "' is not a frequency (for example 100.3M, 433.92e6, 7100k)";
    return false;
  }
  *problem = CheckFrequency(argument, *value);
  *hz = *value;
  // CheckFrequency's answer decides the result, empty meaning in range; hz has been written by
  // then even when the range is refused.
  return problem->empty();
}

void AddFrontEnd(CLI::App* command, FrontEndArgs* text) {
  // CLI11 keeps references to these fields, so text must outlive the parse; the defaults in the
  // help are the values it holds here.
  command->add_option("-a,--atten", text->atten, "Attenuation, dB: 0, 5, 10 or 15")
      ->capture_default_str();
  command->add_flag("--preamp", text->preamp, "Switch the preamplifier on");
  command->add_option("--sensitivity", text->sensitivity,
                      "reduced, nominal or raised (also low, normal, high or 0, 1, 2; any case)")
      ->capture_default_str();
}

bool ReadFrontEnd(const FrontEndArgs& text, FrontEnd* frontEnd, std::string* problem) {
  char* end = nullptr;
  const double atten = std::strtod(text.atten.c_str(), &end);
  // The number must reach the last character: "10dB" stops strtod at the d and is refused, and
  // empty text leaves end at the start.
  if (end == text.atten.c_str() || *end != '\0' || !IsAttenuatorStep(atten)) {
    *problem = "--atten: '" + text.atten + "' is not a step of the attenuator (0, 5, 10 or 15 dB)";
    return false;
  }
  if (!ParseSensitivity(text.sensitivity, &frontEnd->sensitivity)) {
    *problem = "--sensitivity: '" + text.sensitivity +
               "' is not one of reduced, nominal, raised (or low, normal, high, or 0, 1, 2; any case)";
    return false;
  }
  frontEnd->attenuationDb = atten;
  frontEnd->preamp = text.preamp;
  return true;
}

}  // namespace kvtool
