// The windowed spectrum of raw I/Q samples in dB relative to full scale.
#pragma once

#include <cstdint>

namespace kv {

// Flat-top windowed forward FFT of n raw pairs (scaled by 1/32768, then
// windowed), as 10 log10 of each bin's power in natural order: 0 dB is a
// complex tone of amplitude 32768 on a bin centre; an all-zero input gives
// minus infinity. No calibration; touches no receiver.
//  n    : points, a power of two, n >= 2
//  i, q : raw samples [n]
//  out  : dB [n]
// KVAPI_OK; KVAPI_ERR_ARGUMENT, with nothing written, for another n or a null
// array; KVAPI_ERR_OUT_OF_MEMORY, with nothing written, when the working
// arrays (5 x n doubles, freed before it returns) cannot be had.
int IntFft(int n, const std::int32_t* i, const std::int32_t* q, double* out);

}  // namespace kv
