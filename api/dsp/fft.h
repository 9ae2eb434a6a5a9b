// Radix-2 complex FFT on split (real, imaginary) arrays.
#pragma once

namespace kv {

// True when n is a size ComputeFft accepts: a power of two, at least 2.
bool IsFftSize(int n);

// Radix-2 decimation-in-time FFT of n complex points, in natural order (bin 0
// is DC, bins 1..n/2-1 positive, n/2 Nyquist, n-k the frequency -k).
//  n       : number of points, a power of two, 2 <= n <= 2^30
//  inverse : false: X[k] = (1/n) sum x[j] exp(-2 pi i j k / n);
//            true:  x[j] = sum X[k] exp(+2 pi i j k / n) (not scaled)
//  inRe/inIm   : input [n], left untouched
//  outRe/outIm : output [n], must not overlap the inputs
// Returns false, and writes nothing, when n is not a valid size.
// Reentrant; does not allocate. The first call makes the twiddles of all sizes
// up to 65536 points (1 MiB, thread-safe); later calls only read them.
[[nodiscard]] bool ComputeFft(int n, bool inverse, const double* inRe, const double* inIm,
                              double* outRe, double* outIm);

namespace detail {

// ComputeFft with its butterfly kernels chosen by the caller: wide = true for
// the AVX2 build of them (only where the CPU has AVX2), false for the baseline
// build. Both give the same bits; this lets tests check that on one machine.
[[nodiscard]] bool ComputeFftKernels(bool wide, int n, bool inverse, const double* inRe,
                                     const double* inIm, double* outRe, double* outIm);

}  // namespace detail
}  // namespace kv
