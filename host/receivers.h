// Receivers for a host program: the bus listed without a helper process, the
// holder of a receiver in use, and the start of a chosen receiver as the
// lowest library record this process has free, from the shared table cache
// when the receiver's own table still matches it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kv_host.h"

namespace kv::host {

// A result of the host layer with its one-line reason.
struct Outcome {
  int result = KVHOST_OK;
  std::string message;  // on KVHOST_OK a note, or empty
};

// The process a receiver in use serves.
struct Holder {
  pid_t pid = 0;        // 0: not known
  std::string program;  // its program name, e.g. "kvtool"; empty when not known
};

// "in use by process 123 (kvtool)", or "in use by another program" when the
// holder is not known.
std::string InUseText(const Holder& holder);

// One receiver as the library lists the bus.
struct BusReceiver {
  std::string serial;  // e.g. "10001234"
  bool inUse = false;  // held by another process
};

struct BusListing {
  std::vector<BusReceiver> receivers;  // in the bus's order
  int generators = 0;                  // tracking generators on the bus
};

// The bus as the library lists it (its copy of the USB layer is the process's
// only one); KVHOST_START_FAILED when it cannot be listed.
Outcome ListBus(BusListing* listing);

// The program served by the helper process that holds receiver `serial` in the
// runtime folder `runtimeDir`. A helper names the program it serves in its pipe
// claim; it serves the receiver its environment names (KV_DEVICE_SERIAL, set
// by every start of this layer), or whose lock file it holds open.
Holder FindHolder(const std::string& runtimeDir, const std::string& serial);

// The library record serving `serial` when this process opened it and has not
// closed it since, else -1.
int RecordOpenedHere(const std::string& serial);

// KvHost_Open and KvHost_Close.
Outcome Open(const char* wanted, int flags, KvHostOpened* opened);
bool Close(int record);

}  // namespace kv::host
