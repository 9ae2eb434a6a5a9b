#include "api/dsp/window.h"

#include <cmath>

#include "api/dsp/constants.h"

namespace kv {

bool MakeWindow(int n, double* w) {
  // n = 1 would divide by n - 1 = 0.
  if (n < 2) return false;
  const double d = n - 1;
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    // Each argument is formed as (c * pi * j) / (n - 1), not as a multiple of
    // the first one: the rounding differs and the values must not.
    w[j] = 1.0 - 1.93 * std::cos(2.0 * kKitPi * j / d) + 1.29 * std::cos(4.0 * kKitPi * j / d) -
           0.388 * std::cos(6.0 * kKitPi * j / d) + 0.032 * std::cos(8.0 * kKitPi * j / d);
    sum += w[j];
  }
  const double scale = n / sum;
  for (int j = 0; j < n; ++j) w[j] *= scale;
  return true;
}

void ApplyWindow(int n, double* re, double* im, const double* w) {
  for (int j = 0; j < n; ++j) {
    re[j] *= w[j];
    im[j] *= w[j];
  }
}

}  // namespace kv
