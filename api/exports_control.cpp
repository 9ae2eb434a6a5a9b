// Exports of receiver control: clocks and LO, front end and configuration,
// channel power.
#include "api/control/channel_power.h"
#include "api/control/clocks.h"
#include "api/control/configuration.h"
#include "api/control/front_end.h"
#include "api/control/synthesizer.h"
#include "api/guarded.h"
#include "api/link/device_table.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "api/library_state.h"

extern "C" {

double KVAPI_GetRBW(int fftLength, int decimation) {
  return kv::GuardedValue(kv::kNoValue,
                          [&] { return kv::ResolutionBandwidth(fftLength, decimation); });
}

// Acts on the current record only. Without one the ratio is dropped, and the void return gives the
// caller no sign of it.
void KVAPI_SetOscRatio(double ratio) {
  kv::platform::GuardedVoid([&] {
    if (kv::library.currentDevice != nullptr)
      kv::SetOscillatorRatio(*kv::library.currentDevice, ratio);
  });
}

double KVAPI_GetPhaseStep(void) {
  return kv::GuardedValue(kv::kNoValue, [] { return kv::PhaseStep(); });
}

// The record is named by `device` here, not taken from library.currentDevice as in the setters
// below. `frequency` goes on as a pointer, so SetupLO can write to the caller's variable.
int KVAPI_SetupLO(double* frequency, int alternate, int device) {
  return kv::GuardedStatus([&] { return kv::SetupLO(frequency, alternate, device); });
}

int KVAPI_SetAttenuator(double attenuation) {
  return kv::GuardedStatus([&]() -> int {
    kv::DeviceContext* record = kv::library.currentDevice;
    // The null test has to come first, because LinkUsable is given the dereferenced record. Both
    // cases return the same code.
    if (record == nullptr || !kv::LinkUsable(*record)) return KVAPI_ERR_LINK;
    return kv::SetAttenuatorDb(*record, attenuation);
  });
}

void KVAPI_SetPreamp(int state) {
  kv::platform::GuardedVoid([&] {
    if (kv::library.currentDevice != nullptr) kv::SetPreamp(*kv::library.currentDevice, state);
  });
}

int KVAPI_IsPreampAvailable(void) {
  // 0 also stands for having no current record, so it does not prove that a receiver was asked.
  return kv::GuardedZero([] {
    return kv::library.currentDevice != nullptr ? kv::IsPreampAvailable(*kv::library.currentDevice)
                                                : 0;
  });
}

int KVAPI_SelectExt10MHz(void) {
  return kv::GuardedStatus([]() -> int {
    if (kv::library.currentDevice == nullptr) return KVAPI_ERR_LINK;
    return kv::SelectExt10MHz(*kv::library.currentDevice);
  });
}

void KVAPI_SyncTriggerMode(int mode) {
  kv::platform::GuardedVoid([&] {
    if (kv::library.currentDevice != nullptr) kv::SyncTriggerMode(*kv::library.currentDevice, mode);
  });
}

int KVAPI_Configure(double attenuation, int mixerBand, int sensitivity, int decimation,
                    int ifPath, int clockMode) {
  return kv::GuardedStatus([&]() -> int {
    // The record goes on as a pointer with no test here, so a null one reaches Configure. The
    // braces fill the settings by position: five neighbouring values are ints, and two of them
    // swapped would still compile.
    return kv::Configure(kv::library.currentDevice,
                         {attenuation, mixerBand, sensitivity, decimation, ifPath, clockMode});
  });
}

int KVAPI_ConfigureFast(double attenuation, int mixerBand, int sensitivity, int decimation,
                        int ifPath, int clockMode) {
  return kv::GuardedStatus([&]() -> int {
    // Same order of settings as in KVAPI_Configure; a change to that structure has to be made in
    // both calls.
    return kv::ConfigureFast(kv::library.currentDevice,
                             {attenuation, mixerBand, sensitivity, decimation, ifPath, clockMode});
  });
}

double KVAPI_GetChannelPower(double rf, int* I, int* Q, int n) {
  return kv::GuardedValue(kv::kNoValue, [&] { return kv::ChannelPowerDbm(rf, I, Q, n); });
}

// The last power and frequency are held once for the library, not per record, so
// KVAPI_SelectDevice leaves both as they were.
double KVAPI_GetLastChannelPower(void) {
  return kv::GuardedValue(kv::kNoValue, [] { return kv::library.lastChannelPower; });
}

double KVAPI_GetLastChannelFreq(void) {
  return kv::GuardedValue(kv::kNoValue, [] { return kv::library.lastChannelFreq; });
}

}  // extern "C"
