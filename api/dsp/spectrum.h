// Power spectra of raw I/Q blocks, and the complex mixer.
#pragma once

#include <cstdint>

namespace kv {

// Largest bin count IqPowerSpectrum serves: its working storage holds 256 points.
constexpr int kMaxIqSpectrumBins = 128;

// Centre-half power spectrum of one block of 2m raw I/Q pairs: scaled, flat-top
// windowed, forward FFT of 2m points. out[k] for k < m/2 is bin +k, out[k] for
// m/2 <= k < m is bin k - m, bins spaced sampleRate / 2m; a complex tone of
// amplitude A (after scaling) on a bin centre reads A^2.
//  i, q  : raw samples [2m]
//  m     : bins wanted, a power of two, 1 <= m <= kMaxIqSpectrumBins
//  scale : factor applied to every raw sample (2^-15 for full scale 1.0)
//  out   : linear power [m]
// Returns false, and writes nothing, for any other m. Reentrant (its working
// storage is on the caller's stack, its windows are made once and only read);
// does not allocate.
[[nodiscard]] bool IqPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m,
                                   double scale, double* out);

// Welch average of flat-top windowed power spectra of 2m points over segments
// that overlap by 7/8, samples scaled by 1/32768, in the centre-half order of
// IqPowerSpectrum. Segment count S = 8 * (128 * blocks / m) - 7 (integer
// division), at least 1 and at most maxSegments; segment s starts at sample
// s * (m / 4). It reads samples 0 .. (S - 1) * (m / 4) + 2m - 1, which is the
// first 256 * blocks when m divides 128 * blocks and S is not clamped.
//  i, q        : raw samples, see above
//  m           : bins wanted, a power of two, 1 <= m <= 2^29
//  blocks      : length of the stretch to average, in units of 256 samples, >= 1
//  out         : linear power [m]
//  maxSegments : most segments to average, >= 1
// Returns false, and writes nothing, for arguments outside these ranges; throws
// std::bad_alloc when its working arrays (5 x 2m doubles, freed before it
// returns) cannot be had.
// Reentrant. Windows of up to 65536 points are made on first use and kept
// (about 1 MiB in all); larger ones are made on every call.
[[nodiscard]] bool AveragedPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m,
                                         int blocks, double* out, int maxSegments);

// The same with the flat-top window of 2m points made by the caller (MakeWindow),
// for callers that average many spectra of one size: a window of more than 256
// points costs far more to make than a transform. False also for a null window.
[[nodiscard]] bool AveragedPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m,
                                         int blocks, double* out, int maxSegments,
                                         const double* window);

// Complex mixer: out = in * exp(-j * phase), phase advancing by `step` per
// sample from 0 (accumulated by addition, never wrapped). A positive step moves
// every component down by step / (2 pi) times the sample rate.
//  n          : number of samples (nothing for n <= 0)
//  step       : phase step [radians/sample]
//  inI, inQ   : input [n]
//  outI, outQ : output [n]; may be inI, inQ themselves
void MixDown(int n, double step, const double* inI, const double* inQ, double* outI, double* outQ);

}  // namespace kv
