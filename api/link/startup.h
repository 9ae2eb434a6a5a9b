// Starting a receiver's pump and link, and ending or restarting it.
#pragma once

#include <string>

#include "api/link/device_table.h"

namespace kv {

// Name of the pump executable, started from the library's own folder or the
// private folder beneath it (platform::FindHelperProgram).
constexpr char kPumpExecutable[] = "KVDATAPUMP";

// Starts the pump for record `index` and opens its pipe, resets the receiver and
// reads its identity. 0, 1 (already open: nothing done) or 105 (also when the
// pipe letter is held by a live pump of another program, or the pump went away
// during the start-up: the pump is then ended and collected).
int StartLink(DeviceContext& record, int index);

// Ends every pump of this user in the runtime folder `runtimeDir` (resolved)
// that serves nobody: one whose served process has ended, or one that this
// process started and no open record uses. A pump serving a live program is
// never ended.
void KillStalePumps(const std::string& runtimeDir);

// The digitizer's reset: five register writes with pauses. False as soon as a
// write finds the pump gone.
bool RunResetSequence(DeviceContext& record);

// The export bodies.
int Initialize();
int InitializeNext();
int InitializeEx(const unsigned char* calTable, int index);
int CyclePort();
int CyclePowerOnExit();

}  // namespace kv
