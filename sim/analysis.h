// Measuring tones in captured pairs: a windowed FFT to find them and a DFT at
// one exact frequency to read their level. Used by kvsim-probe and the tests of
// the virtual receiver; the library has its own signal processing.
#pragma once

#include <cstddef>
#include <vector>

namespace kv::sim::analysis {

// Complex samples in sample units (a full-scale complex tone has amplitude 32768).
struct Capture {
  std::vector<double> i;
  std::vector<double> q;
  double sampleRate = 0;
};

// Level in dBFS of the complex tone at `freqHz` (Hz, may be negative), read
// with a 4-term Blackman-Harris window over the whole capture.
double ToneLevelDbfs(const Capture& c, double freqHz);

struct Peak {
  double freqHz = 0;
  double levelDbfs = 0;
};

// Tones at least `minLevelDbfs` strong, strongest first, at most `maxPeaks`.
// Frequencies are refined between bins; levels are read with ToneLevelDbfs.
std::vector<Peak> FindPeaks(const Capture& c, double minLevelDbfs, std::size_t maxPeaks);

// Bin spacing of the FFT that FindPeaks uses (the largest power of two that fits).
double BinWidthHz(const Capture& c);

}  // namespace kv::sim::analysis
