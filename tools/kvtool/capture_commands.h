// Subcommands built on the I/Q capture, the measurement receiver and the
// tracking generator: `iq`, `measure`, `tg-sweep`.
#pragma once

#include <string>

#include "tools/kvtool/commands.h"
#include "tools/kvtool/values.h"

namespace kvtool {

struct IqRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  int count = 65536;  // pairs, a multiple of 512 from 512 to 130560
  std::string output;
  bool fineTune = true;  // shift the samples from the LO's centre onto frequencyHz
};
int RunIq(const GlobalOptions& options, const IqRequest& request);

struct MeasureRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  double lowpassHz = 15e3;  // 0: off
  double bandpassHz = 0;    // 0: off
  bool json = false;
};
int RunMeasure(const GlobalOptions& options, const MeasureRequest& request);

struct TgSweepRequest {
  FrequencyRange range;
  FrontEnd frontEnd;
  int points = 201;
  int generatorAttenuation = 0;  // the generator's code
  std::string output;            // csv; empty: standard output
  std::string plot;
  std::string through;           // csv of a through measurement to normalise to
};
int RunTgSweep(const GlobalOptions& options, const TgSweepRequest& request);

}  // namespace kvtool
