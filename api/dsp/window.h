// The flat-top window every spectrum of the library uses.
#pragma once

namespace kv {

// 5-term flat-top window scaled to a mean of 1 (to rounding), so that with the
// 1/n forward FFT a complex tone of amplitude A reads A^2 in its bin, within
// 0.016 dB wherever the tone falls between bins. Symmetric to rounding.
//  n : number of points, n >= 2
//  w : output [n]
// Returns false, and writes nothing, for n < 2. Reentrant; does not allocate.
[[nodiscard]] bool MakeWindow(int n, double* w);

// Multiplies re[j] and im[j] by w[j] for j < n (nothing for n <= 0).
//  re, im : complex samples [n], modified in place
//  w      : window [n]
void ApplyWindow(int n, double* re, double* im, const double* w);

}  // namespace kv
