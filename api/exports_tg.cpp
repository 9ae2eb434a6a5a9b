// Exports of the tracking generator.
#include "api/control/tracking_generator.h"
#include "api/guarded.h"
#include "kv_api.h"

extern "C" {

// Passes each tracking-generator call through GuardedStatus, so the callee's own result is
// returned as it stands and an exception becomes an error code instead of reaching the C caller.
int KVAPI_SetTGFreqAtten(double frequency, int attenuation) {
  return kv::GuardedStatus([&] { return kv::SetTgFrequencyAttenuation(frequency, attenuation); });
}

int KVAPI_TGSyncOff(void) {
  return kv::GuardedStatus([] { return kv::TgSyncOff(); });
}

int KVAPI_ProcTGSweep(double* levels, double start, double step, int n, int attenuation) {
  return kv::GuardedStatus([&] { return kv::ProcTgSweep(levels, start, step, n, attenuation); });
}

}  // extern "C"
