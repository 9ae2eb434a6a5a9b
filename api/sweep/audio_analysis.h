// The audio analysis of a slow-sweep step: the step's capture demodulated as FM
// and as AM, and the power spectrum of each, into the state the audio exports
// read.
#pragma once

#include <cstdint>

namespace kv {

// Longest capture analysed: its bins below a quarter of the sample rate fill
// the 16,384 entries of each audio spectrum exactly.
constexpr int kMaxAudioAnalysisPairs = 65536;
// The lowest bins hold residual DC and the slowest drift, not modulation.
constexpr int kFirstAudioBin = 4;

// Demodulates count raw pairs (16-bit values, before any scaling or mixing)
// as FM (negated phase step per sample, radians) and AM (instantaneous power,
// full scale 1.0), removes each signal's mean, and writes the power of bins
// 4 to count/4 - 1 of each spectrum, with the frequency of the strongest
// (first of equal maxima, only a power above 0 counts) at GetSampleRate()
// times bin / count. Other entries and the peaks of a spectrum that is zero
// throughout keep their values. A count that is not a power of two, or above
// kMaxAudioAnalysisPairs, null arrays, or working memory that cannot be had:
// nothing is analysed or changed.
void UpdateAudioSpectra(const std::int32_t* rawI, const std::int32_t* rawQ, int count);

}  // namespace kv
