/*
 * Defines the shared audio analysis results, zero until something writes them, and bounds-checks
 * reads of the FM spectrum.
 */
#include "api/dsp/audio_spectra.h"

namespace kv {

bool audioSpectraEnabled = false;
double fmAudioSpectrum[kAudioSpectrumEntries] = {};
double amAudioSpectrum[kAudioSpectrumEntries] = {};
double fmPeakFrequency = 0.0;
double amPeakFrequency = 0.0;

double AudioFftSample(int index) {
  if (index < 0 || index >= kAudioSpectrumEntries) return 0.0;
  return fmAudioSpectrum[index];
}

}  // namespace kv
