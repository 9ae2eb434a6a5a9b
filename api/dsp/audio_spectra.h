// What the audio analysis of the slow sweep leaves behind, for the audio
// exports to read: the switch, the FM and AM spectra of the last analysed
// capture and the frequencies of their strongest lines. Library-wide, zero at
// load; nothing here touches a receiver.
#pragma once

namespace kv {

// Entries of each audio spectrum: enough for the bins below a quarter of the
// sample rate of the longest capture analysed (65,536 pairs).
constexpr int kAudioSpectrumEntries = 16384;

// library.fmAudioSpectrum[index], or 0.0 for an index outside the spectrum.
double AudioFftSample(int index);

}  // namespace kv
