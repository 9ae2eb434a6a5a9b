/*
 * Windows and transforms the samples in scratch memory and writes out only after the last step
 * that can fail, so an error leaves it untouched.
 */
#include "api/dsp/int_fft.h"

#include <cmath>
#include <memory>
#include <new>

#include "api/dsp/constants.h"
#include "api/dsp/fft.h"
#include "api/dsp/window.h"
#include "kv_api.h"

namespace kv {

int IntFft(int n, const std::int32_t* i, const std::int32_t* q, double* out) {
  if (!IsFftSize(n) || i == nullptr || q == nullptr || out == nullptr) {
    return KVAPI_ERR_ARGUMENT;
  }
  // Widened before the multiplication by 5, which would overflow an int from n = 2^29
  // (2684354560).
  const std::size_t size = static_cast<std::size_t>(n);
  // One allocation for the window and the four working arrays.
  std::unique_ptr<double[]> work(new (std::nothrow) double[5 * size]);
  if (work == nullptr) return KVAPI_ERR_OUT_OF_MEMORY;
  double* w = work.get();
  double* re = w + size;
  double* im = re + size;
  double* specRe = im + size;
  double* specIm = specRe + size;

  if (!MakeWindow(n, w)) return KVAPI_ERR_ARGUMENT;
  for (std::size_t k = 0; k < size; ++k) {
    re[k] = i[k] / kRawFullScale * w[k];
    im[k] = q[k] / kRawFullScale * w[k];
  }
  if (!ComputeFft(n, false, re, im, specRe, specIm)) return KVAPI_ERR_ARGUMENT;
  for (std::size_t k = 0; k < size; ++k) {
    // The forward transform has already divided by n, so power goes straight to dB: 0.6 + 0.8i
    // gives 0.36 + 0.64 = 1, or 0 dB.
    out[k] = 10.0 * std::log10(specRe[k] * specRe[k] + specIm[k] * specIm[k]);
  }
  return KVAPI_OK;
}

}  // namespace kv
