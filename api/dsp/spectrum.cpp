#include "api/dsp/spectrum.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "api/dsp/constants.h"
#include "api/dsp/fft.h"
#include "api/dsp/window.h"

namespace kv {
namespace {

constexpr int kMaxIqSpectrumPoints = 2 * kMaxIqSpectrumBins;

// The Welch average: a segment of 2m samples starts every m / 4 samples, so a
// stretch of whole segment lengths holds 8 starts per segment length, less the
// 7 last ones whose segments would run past its end.
constexpr long long kBlockSamples = 256;
constexpr long long kSegmentsPerLength = 8;
constexpr long long kSegmentsPastEnd = 7;
constexpr int kHopDivisor = 4;

// 2m is a valid FFT size for these m.
bool IsBinCount(int m) { return m >= 1 && m <= INT_MAX / 2 && IsFftSize(2 * m); }

// Adds (or, with accumulate false, stores) the centre half of an n = 2m point
// spectrum: bins 0 .. m/2 - 1 then bins -m/2 .. -1 (array positions m + m/2 ..
// 2m - 1).
void CentreHalfPower(int m, const double* re, const double* im, bool accumulate, double* out) {
  const int low = m / 2;
  for (int k = 0; k < m; ++k) {
    const int b = k < low ? k : k + m;
    const double p = re[b] * re[b] + im[b] * im[b];
    out[k] = accumulate ? out[k] + p : p;
  }
}

// The flat-top windows of every size IqPowerSpectrum uses (2, 4, ... 256
// points), made by MakeWindow once and read-only after: the window costs four
// cosines a point, many times the transform itself, and the power spectra run
// once per frequency step of a sweep.
class IqWindows {
 public:
  IqWindows() {
    for (int n = 2, offset = 0; n <= kMaxIqSpectrumPoints; offset += n, n *= 2) {
      (void)MakeWindow(n, values_ + offset);
    }
  }
  // The window of n points (a power of two, 2 <= n <= 256).
  const double* Of(int n) const { return values_ + (n - 2); }

 private:
  double values_[2 * kMaxIqSpectrumPoints - 2];
};

const IqWindows& CachedIqWindows() {
  static const IqWindows windows;  // built on first use, thread-safe
  return windows;
}

// Windows of 512 .. 65536 points for AveragedPowerSpectrum, each made on its
// first use and kept: remade on every call, the window cost many times the
// transforms of a short average. The bound keeps what is held for good to
// about 1 MiB; larger windows are made per call.
constexpr int kMaxCachedWindowPoints = 1 << 16;

class LargeWindows {
 public:
  // The window of n points (a power of two, 256 < n <= kMaxCachedWindowPoints),
  // or null when its storage could not be had.
  const double* Of(int n) {
    int slot = 0;
    while ((kMaxIqSpectrumPoints << (slot + 1)) < n) ++slot;
    std::call_once(made_[slot], [this, slot, n] {
      std::unique_ptr<double[]> w(new (std::nothrow) double[static_cast<std::size_t>(n)]);
      if (w) (void)MakeWindow(n, w.get());
      values_[slot] = std::move(w);
    });
    return values_[slot].get();
  }

 private:
  static constexpr int kSlots = 8;  // 2^9 .. 2^16 points
  static_assert((kMaxIqSpectrumPoints << kSlots) == kMaxCachedWindowPoints);
  std::once_flag made_[kSlots];
  std::unique_ptr<double[]> values_[kSlots];
};

LargeWindows& CachedLargeWindows() {
  static LargeWindows windows;
  return windows;
}

}  // namespace

bool IqPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m, double scale,
                     double* out) {
  if (m > kMaxIqSpectrumBins || !IsBinCount(m)) return false;
  const int n = 2 * m;
  // Working storage of one call: two receivers measured on two threads must not
  // share it.
  double re[kMaxIqSpectrumPoints];
  double im[kMaxIqSpectrumPoints];
  double fRe[kMaxIqSpectrumPoints];
  double fIm[kMaxIqSpectrumPoints];
  for (int j = 0; j < n; ++j) {
    re[j] = i[j] * scale;
    im[j] = q[j] * scale;
  }
  ApplyWindow(n, re, im, CachedIqWindows().Of(n));
  // Cannot fail: n is a valid size here.
  (void)ComputeFft(n, false, re, im, fRe, fIm);
  CentreHalfPower(m, fRe, fIm, false, out);
  return true;
}

bool AveragedPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m, int blocks,
                           double* out, int maxSegments) {
  if (!IsBinCount(m)) return false;
  const int n = 2 * m;
  // The small windows are shared with IqPowerSpectrum; larger ones are made on
  // first use and kept, the largest made per call.
  if (n <= kMaxIqSpectrumPoints) {
    return AveragedPowerSpectrum(i, q, m, blocks, out, maxSegments, CachedIqWindows().Of(n));
  }
  if (n <= kMaxCachedWindowPoints) {
    const double* cached = CachedLargeWindows().Of(n);
    if (cached != nullptr) return AveragedPowerSpectrum(i, q, m, blocks, out, maxSegments, cached);
  }
  // Memory that cannot be had throws: a spectrum of zeros would pass for a
  // measurement.
  std::unique_ptr<double[]> window(new double[static_cast<std::size_t>(n)]);
  (void)MakeWindow(n, window.get());
  return AveragedPowerSpectrum(i, q, m, blocks, out, maxSegments, window.get());
}

bool AveragedPowerSpectrum(const std::int32_t* i, const std::int32_t* q, int m, int blocks,
                           double* out, int maxSegments, const double* w) {
  if (!IsBinCount(m) || blocks < 1 || maxSegments < 1 || w == nullptr) return false;
  const int n = 2 * m;
  const std::size_t points = static_cast<std::size_t>(n);
  std::unique_ptr<double[]> work(new double[4 * points]);
  double* re = work.get();
  double* im = re + points;
  double* fRe = im + points;
  double* fIm = fRe + points;

  const long long lengths = kBlockSamples * blocks / n;
  long long segments = kSegmentsPerLength * lengths - kSegmentsPastEnd;
  if (segments < 1) segments = 1;
  if (segments > maxSegments) segments = maxSegments;
  const std::ptrdiff_t hop = m / kHopDivisor;

  for (int k = 0; k < m; ++k) out[k] = 0.0;
  for (long long s = 0; s < segments; ++s) {
    const std::int32_t* si = i + static_cast<std::ptrdiff_t>(s) * hop;
    const std::int32_t* sq = q + static_cast<std::ptrdiff_t>(s) * hop;
    for (int j = 0; j < n; ++j) {
      re[j] = si[j] / kRawFullScale;
      im[j] = sq[j] / kRawFullScale;
    }
    ApplyWindow(n, re, im, w);
    (void)ComputeFft(n, false, re, im, fRe, fIm);
    CentreHalfPower(m, fRe, fIm, true, out);
  }
  // A true division: S is rarely a power of two, and 1/S would round differently.
  const double count = static_cast<double>(segments);
  for (int k = 0; k < m; ++k) out[k] /= count;
  return true;
}

void MixDown(int n, double step, const double* inI, const double* inQ, double* outI, double* outQ) {
  double phase = 0.0;
  for (int k = 0; k < n; ++k) {
    const double c = std::cos(phase);
    const double s = std::sin(phase);
    // Both results from the inputs of element k before either is stored, so the
    // mixer runs in place.
    const double a = inI[k] * c + inQ[k] * s;
    const double b = inQ[k] * c - inI[k] * s;
    outI[k] = a;
    outQ[k] = b;
    phase += step;
  }
}

}  // namespace kv
