// What every result of the host layer and of the library means, in one
// table each, and the host result a library failure becomes.
#pragma once

#include <string>

#include "host/receivers.h"

namespace kv::host {

// The capture exports' own results beside the library's named codes.
constexpr int kCaptureIncomplete = 5;
constexpr int kCaptureWithoutHeader = 6;

const char* HostResultText(int result);
const char* LibraryResultText(int result);

// The host's outcome of a library call that returned `result` while doing
// `what` ("the capture at 100.3 MHz"): KVHOST_OK for KVAPI_OK, else the host
// code of that kind of failure, with "what: text (library result N)".
Outcome FromLibrary(int result, const std::string& what);

// An argument refused before anything is sent: KVHOST_ARGUMENT with `why`.
Outcome Refused(const std::string& why);

}  // namespace kv::host
