// Starting a receiver's pump and link, and ending or restarting it.
#pragma once

#include "api/link/device_table.h"

namespace kv {

// Name of the pump executable, started from the library's own folder.
constexpr char kPumpExecutable[] = "KVDATAPUMP";

// Starts the pump for record `index` and opens its pipe, resets the receiver and
// reads its identity. 0, 1 (already open: nothing done) or 105.
int StartLink(DeviceContext& record, int index);

// Ends every pump of this user that serves this library's runtime folder.
void KillStalePumps();

// The digitizer's reset: five register writes with pauses.
void RunResetSequence(DeviceContext& record);

// The export bodies.
int Initialize();
int InitializeNext();
int InitializeEx(const unsigned char* calTable, int index);
int CyclePort();
int CyclePowerOnExit();

}  // namespace kv
