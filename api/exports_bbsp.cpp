// Export of the baseband sweep.
#include "api/guarded.h"
#include "api/sweep/baseband_sweep.h"
#include "kv_api.h"

extern "C" {

int KVAPI_BBSPSweep(double* dbmOut, int startMHz, int stopMHz, int stepMode) {
  return kv::GuardedStatus([&] { return kv::BasebandSweep(dbmOut, startMHz, stopMHz, stepMode); });
}

}  // extern "C"
