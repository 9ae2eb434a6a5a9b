// The measurement receiver's filters: windowed-sinc low-pass FIR, second-order
// recursive section and the two-pole band-pass built on it. All run in place on
// caller-owned arrays, keep no state and do not allocate.
#pragma once

namespace kv {

// Windowed-sinc low-pass (Blackman window), taps scaled to sum to 1 (unity gain
// at DC, to rounding). Symmetric about the centre tap (n - 1) / 2 to rounding.
//  fc : cut-off [fraction of the sample rate], 0 < fc < 0.5
//  n  : number of taps, odd, n >= 3
//  h  : output taps [n]
// Returns false, and writes nothing, for other n or when the taps sum to zero or
// to something not finite (fc = 0, fc not finite), which cannot be normalised.
[[nodiscard]] bool DesignLowpassFir(double fc, int n, double* h);

// Causal FIR in place: x[k] = sum_{t<taps} h[t] * x[k - taps + t] for
// k = n-1 down to taps+1, from the unfiltered inputs k-taps .. k-1 (not x[k]);
// a delay of (taps + 1) / 2 samples for a symmetric odd-length filter.
// x[0..taps] keep their input values.
//  n    : length of x (nothing happens for n <= taps + 1)
//  taps : number of taps, >= 1
//  x    : signal [n], filtered in place
//  h    : taps [taps]
// Returns false, and changes nothing, for taps < 1.
[[nodiscard]] bool ApplyFir(int n, int taps, double* x, const double* h);

// Direct-form second-order section in place, for i = 2 .. n-1:
//   y[i] = a0 x[i] + a1 x[i-1] + a2 x[i-2] + b1 y[i-1] + b2 y[i-2]
// (feedback terms added, not subtracted), with y[0] = x[0], y[1] = x[1] left as
// they are. Stable when the poles of 1 / (1 - b1 z^-1 - b2 z^-2) lie inside the
// unit circle.
//  n : length of x (nothing happens for n <= 2)
//  x : signal [n], filtered in place
void ApplyBiquad(double a0, double a1, double a2, double b1, double b2, int n, double* x);

// Two-pole resonator band-pass with unity gain at its centre and a zero at DC;
// bandwidth about (1 - r) / 3 of the sample rate.
//  f : centre [fraction of the sample rate], 0 < f < 0.5
//  n : length of x
//  x : signal [n], filtered in place (x[0], x[1] unchanged)
//  r : pole radius, |r| < 1 (near 1 for a narrow band)
// Returns false, and changes nothing, for |r| >= 1 (unstable) or a centre at DC
// (or a multiple of the sample rate), where the gain cannot be normalised.
[[nodiscard]] bool BandpassFilter(double f, int n, double* x, double r);

}  // namespace kv
