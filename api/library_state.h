// The library's process-wide state, gathered in one record so that what a
// measurement leaves behind for the next call can be read in one place.
//
// The library runs one measurement at a time: the exports are called one by
// one (the export guard holds them apart), and every field below is written
// and read only inside such a call. Nothing here is per receiver except the
// device table itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/control/synthesizer.h"
#include "api/dsp/audio_spectra.h"
#include "api/link/device_table.h"

namespace kv {

struct LibraryState {
  // Owned by link/: one record per receiver index, the record the exports act
  // on (null until one is selected), and how many records are linked.
  DeviceContext deviceTable[kMaxDevices];
  DeviceContext* currentDevice = nullptr;
  std::int32_t devicesOpened = 0;

  // Owned by control/synthesizer: the LO plan of the last tune.
  LoPlanRecord loPlan;

  // Owned by control/channel_power, written by the slow sweep only: the last
  // channel power (dBm) and its centre frequency (Hz); zero at load.
  double lastChannelPower = 0.0;
  double lastChannelFreq = 0.0;

  // Owned by sweep/sweep_window: the window of the running sweep; null while
  // no sweep runs.
  double* sweepWindow = nullptr;

  // Owned by sweep/fast_sweep, filled by it and its capture loop:
  // slotSpectra holds slotSpectraSize doubles, or is null.
  double* slotSpectra = nullptr;
  std::size_t slotSpectraSize = 0;

  // Owned by dsp/audio_spectra, filled by the audio analysis: whether the
  // spectra are made, the FM and AM power spectra (bin i at i x rate / count;
  // the AM one is kept, not exported) and each one's peak (Hz).
  bool audioSpectraEnabled = false;
  double fmAudioSpectrum[kAudioSpectrumEntries] = {};
  double amAudioSpectrum[kAudioSpectrumEntries] = {};
  double fmPeakFrequency = 0.0;
  double amPeakFrequency = 0.0;

  // Owned by dsp/capture_loops: segments per averaged spectrum, the LO
  // indices of each band of the last multi-band setup, and the band the next
  // multi-band capture should be.
  int loopMaxSegments = 1;
  std::int32_t bandStepCounts[16] = {};
  std::int32_t expectedBand = 0;
};

// The one instance.
extern LibraryState library;

}  // namespace kv
