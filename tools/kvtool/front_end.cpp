/*
 * Turns one FrontEnd into a line of words for the outputs or into the struct the host layer takes.
 */
#include "tools/kvtool/front_end.h"

#include <cstdio>

namespace kvtool {
namespace {

const char* const kSensitivityNames[] = {"reduced", "nominal", "raised"};

}  // namespace

std::string FrontEndText(const FrontEnd& frontEnd) {
  char text[120];
  // Sensitivity indexes the names directly, so it must already be 0, 1 or 2; 1 gives "nominal".
  std::snprintf(text, sizeof text, "attenuation %.0f dB, preamp %s, sensitivity %s",
                frontEnd.attenuationDb, frontEnd.preamp ? "on" : "off",
                kSensitivityNames[frontEnd.sensitivity]);
  return text;
}

KvHostFrontEnd HostFrontEnd(const FrontEnd& frontEnd) {
  KvHostFrontEnd host{};
  host.attenuation_db = frontEnd.attenuationDb;
  host.preamp = frontEnd.preamp ? 1 : 0;
  host.sensitivity = frontEnd.sensitivity;
  return host;
}

}  // namespace kvtool
