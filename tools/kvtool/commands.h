// What kvtool's subcommands share: the front end, notes on standard error
// that --quiet silences, and the host layer's plan in words.
#pragma once

#include <string>

#include "kv_host.h"
#include "tools/kvtool/front_end.h"
#include "tools/kvtool/output_files.h"
#include "tools/kvtool/receiver.h"
#include "tools/kvtool/values.h"  // ParseSensitivity

namespace kvtool {

// Prints `format` with `text` on standard error unless --quiet.
void Say(const char* format, const std::string& text);

// "tuned to 100.299 MHz (asked 100.300 MHz)".
std::string Describe(double reached, double wanted);

// "IF path 0, clock family 0": the receiver's setting of a plan, as the
// recordings name it.
std::string SettingText(const KvHostTunePlan& plan);

// The host layer's plan for a capture at `frequencyHz` (its setting and
// nominal sample rate), made without a receiver.
KvHostTunePlan CapturePlan(double frequencyHz);

}  // namespace kvtool
