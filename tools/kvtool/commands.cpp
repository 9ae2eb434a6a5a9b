/*
 * Words a tuning result and a plan's setting for notes and recordings, and gets that plan from the
 * host layer.
 */
#include "tools/kvtool/commands.h"

#include <cstdio>

#include "tools/kvtool/progress.h"

namespace kvtool {

void Say(const char* format, const std::string& text) {
  // The text is an argument of format, so format needs one %s and no other conversion.
  if (!Quiet()) std::fprintf(stderr, format, text.c_str());
}

std::string Describe(double reached, double wanted) {
  char text[160];
  std::snprintf(text, sizeof text, "tuned to %.6f MHz (asked %.6f MHz)", reached / 1e6, wanted / 1e6);
  return text;
}

std::string SettingText(const KvHostTunePlan& plan) {
  return "IF path " + std::to_string(plan.if_path) + ", clock family " +
         std::to_string(plan.clock_family);
}

KvHostTunePlan CapturePlan(double frequencyHz) {
  KvHostTunePlan plan{};
  KvHost_PlanTune(KVHOST_USE_CAPTURE, frequencyHz, frequencyHz, 0, nullptr, &plan, nullptr, 0);
  return plan;
}

}  // namespace kvtool
