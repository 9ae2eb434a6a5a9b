// The receiver's front-end settings as kvtool's subcommands take them, in
// words for the outputs, and as the host layer takes them.
#pragma once

#include <string>

#include "kv_host.h"

namespace kvtool {

// Settings of the receiver's front end that every measuring subcommand takes.
struct FrontEnd {
  double attenuationDb = KVHOST_DEFAULT_ATTENUATION_DB;  // 0, 5, 10 or 15
  bool preamp = false;
  int sensitivity = 1;  // 0 reduced, 1 nominal, 2 raised
};

// "attenuation 10 dB, preamp off, sensitivity nominal".
std::string FrontEndText(const FrontEnd& frontEnd);

KvHostFrontEnd HostFrontEnd(const FrontEnd& frontEnd);

}  // namespace kvtool
