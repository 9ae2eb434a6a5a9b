// Exports of the slow sweep.
#include "api/guarded.h"
#include "api/sweep/slow_sweep.h"
#include "api/sweep/sweep_plan.h"
#include "kv_api.h"

extern "C" {

// Hands each call to the slow sweep with its arguments unchanged. A count that throws comes back
// as 0, while a sweep that throws comes back as an error code.
int KVAPI_GetSlowSweepCount(double startHz, double stopHz, int fftSize) {
  return kv::GuardedZero([&] { return kv::SlowSweepCount(startHz, stopHz, fftSize); });
}

int KVAPI_GetSlowSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut,
                       int fftSize, int blockCount, int imageMode) {
  return kv::GuardedStatus([&] {
    return kv::SlowSweep(dbmOut, startHz, stopHz, pointCountOut, fftSize, blockCount, imageMode);
  });
}

}  // extern "C"
