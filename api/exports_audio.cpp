// Exports of the audio spectra that slow-sweep steps leave behind.
#include "api/dsp/audio_spectra.h"
#include "api/guarded.h"
#include "kv_api.h"
#include "api/library_state.h"

extern "C" {

// Sets one library-wide flag and touches no peak value, so switching the spectra on or off leaves
// what KVAPI_GetFMFFTPK and KVAPI_GetAMFFTPK return as it was.
void KVAPI_ActivateAudioFFT(void) {
  kv::platform::GuardedVoid([] { kv::library.audioSpectraEnabled = true; });
}

void KVAPI_DeactivateAudioFFT(void) {
  kv::platform::GuardedVoid([] { kv::library.audioSpectraEnabled = false; });
}

// Hands 0.0 to the guard, where the two peak getters hand it kNoValue.
double KVAPI_GetAudioFFTSample(int index) {
  return kv::GuardedValue(0.0, [&] { return kv::AudioFftSample(index); });
}

double KVAPI_GetFMFFTPK(void) {
  return kv::GuardedValue(kv::kNoValue, [] { return kv::library.fmPeakFrequency; });
}

double KVAPI_GetAMFFTPK(void) {
  return kv::GuardedValue(kv::kNoValue, [] { return kv::library.amPeakFrequency; });
}

}  // extern "C"
