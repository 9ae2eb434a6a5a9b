#include "api/dsp/filters.h"

#include <cmath>

#include "api/dsp/constants.h"

namespace kv {
namespace {

// Tap i of the windowed sinc before normalisation.
double LowpassTap(double fc, int n, int i) {
  const int mid = (n - 1) / 2;
  const int d = i - mid;
  const double s = d == 0 ? 2.0 * kKitPi * fc : std::sin(2.0 * kKitPi * fc * d) / d;
  const double span = n - 1;
  const double b =
      0.42 - 0.5 * std::cos(2.0 * kKitPi * i / span) + 0.08 * std::cos(4.0 * kKitPi * i / span);
  return s * b;
}

}  // namespace

bool DesignLowpassFir(double fc, int n, double* h) {
  // n = 1 would divide by n - 1 = 0; an even n has no centre tap.
  if (n < 3 || n % 2 == 0) return false;
  // The sum first, so that a refused design leaves h untouched.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += LowpassTap(fc, n, i);
  if (sum == 0.0 || !std::isfinite(sum)) return false;
  const double scale = 1.0 / sum;
  for (int i = 0; i < n; ++i) h[i] = LowpassTap(fc, n, i) * scale;
  return true;
}

bool ApplyFir(int n, int taps, double* x, const double* h) {
  // With no taps the loop bound taps + 1 would reach below x[0].
  if (taps < 1) return false;
  // Downwards, so every output reads only inputs not yet overwritten.
  for (int k = n - 1; k >= taps + 1; --k) {
    const double* in = x + (k - taps);
    double acc = 0.0;
    for (int t = 0; t < taps; ++t) acc += h[t] * in[t];
    x[k] = acc;
  }
  return true;
}

void ApplyBiquad(double a0, double a1, double a2, double b1, double b2, int n, double* x) {
  if (n <= 2) return;
  // The unfiltered inputs, since the array is overwritten with outputs.
  double x1 = x[1];
  double x2 = x[0];
  for (int i = 2; i < n; ++i) {
    const double xi = x[i];
    const double y = a0 * xi + a1 * x1 + a2 * x2 + b1 * x[i - 1] + b2 * x[i - 2];
    x[i] = y;
    x2 = x1;
    x1 = xi;
  }
}

bool BandpassFilter(double f, int n, double* x, double r) {
  if (!(std::fabs(r) < 1.0)) return false;
  const double k = std::cos(kTwoPi * f);
  // norm puts the zeros where the gain at the centre comes out as 1.
  const double norm = (1.0 - 2.0 * r * k + r * r) / (2.0 - 2.0 * k);
  if (!std::isfinite(norm)) return false;
  const double a0 = 1.0 - norm;
  const double a1 = 2.0 * (norm - r) * k;
  const double a2 = r * r - norm;
  const double b1 = 2.0 * r * k;
  const double b2 = -r * r;
  ApplyBiquad(a0, a1, a2, b1, b2, n, x);
  return true;
}

}  // namespace kv
