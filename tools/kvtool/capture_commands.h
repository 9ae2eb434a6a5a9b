// What `kvtool iq` and `kvtool measure` share: a capture in the measuring
// setting at a centre frequency, in the mixer band whose LO reaches it.
#pragma once

#include <string>

#include "kv_api.h"
#include "tools/kvtool/commands.h"
#include "tools/kvtool/measure_settings.h"

namespace kvtool {

// The divided LO band serves captures whose LO stays below this.
constexpr double kDividedLoTopHz = 250e6;

// Configures for a capture at `frequencyHz`: the mixer band whose LO reaches
// it. `capture` runs the capture; on KVAPI_ERR_FREQUENCY the other band is tried.
template <typename Capture>
int InBandFor(double frequencyHz, const FrontEnd& frontEnd, Capture capture) {
  const int preferred = frequencyHz + kIfHz < kDividedLoTopHz ? 0 : 1;
  int result = KVAPI_ERR_FREQUENCY;
  for (int band : {preferred, 1 - preferred}) {
    result = KVAPI_Configure(frontEnd.attenuationDb, band, frontEnd.sensitivity, kDecimation,
                             kIfPath, kClockFamily);
    if (result != KVAPI_OK) return result;
    if (frontEnd.preamp) {
      if (!KVAPI_IsPreampAvailable()) return KVAPI_ERR_ILLEGAL_MODE;
      KVAPI_SetPreamp(1);
    }
    result = capture();
    if (result != KVAPI_ERR_FREQUENCY) return result;
  }
  return result;
}

// Words for a capture's result.
std::string CaptureError(int result);

}  // namespace kvtool
