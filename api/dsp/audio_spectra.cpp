/*
 * Reads one bin of the shared FM audio spectrum behind a bounds check.
 */
#include "api/dsp/audio_spectra.h"
#include "api/library_state.h"

namespace kv {

double AudioFftSample(int index) {
  if (index < 0 || index >= kAudioSpectrumEntries) return 0.0;
  return library.fmAudioSpectrum[index];
}

}  // namespace kv
