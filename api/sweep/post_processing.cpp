#include "api/sweep/post_processing.h"

#include <cmath>
#include <vector>

#include "api/control/amplitude.h"
#include "api/control/clocks.h"
#include "api/dsp/constants.h"
#include "api/dsp/fft.h"
#include "api/dsp/spectrum.h"
#include "api/dsp/window.h"
#include "api/link/device_table.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kSampleScale = 1.0 / kRawFullScale;
// The first 256 pairs of a capture are settling time after the LO step.
constexpr int kSettlePairs = 256;
constexpr double kChannelHz = 200000.0;
// Outputs are centred on the middle of a 200 kHz channel.
constexpr double kChannelMiddleHz = 100000.0;
// Mixing step of the Welch average, radians per sample times the sample rate:
// -2 pi x 5556.0 Hz moves the spectrum up by 5556 Hz.
constexpr double kWelchShiftRadHz = -34909.377565692;
// The patch's fixed step: 5555.556 Hz up at 486111.1 Hz sampling.
constexpr double kPatchStep = -0.07180783209;
// The fixed sample rates of the two frequency axes.
constexpr double kWelchAxisRateHz = 486111.1111;
constexpr double kPatchAxisRateHz = 486111.111;
// Segments overlap by 7/8: eight starts per segment length, less the seven
// whose segments would run past the end.
constexpr long long kSegmentsPerLength = 8;
constexpr long long kSegmentsPastEnd = 7;

bool IsPowerOfTwoIn(int n, int lo, int hi) { return n >= lo && n <= hi && IsFftSize(n); }

double ChannelCentre(double frequency) {
  return std::floor(frequency / kChannelHz) * kChannelHz + kChannelMiddleHz;
}

// Windowed, shifted power spectrum of n pairs in natural order into (re, im)
// squared magnitudes: power[k] for k < n.
void PatchPower(const std::int32_t* i, const std::int32_t* q, int n, double step,
                const double* window, std::vector<double>& x, std::vector<double>& y,
                std::vector<double>& fx, std::vector<double>& fy, double* power) {
  for (int k = 0; k < n; ++k) {
    x[k] = i[k] * kSampleScale;
    y[k] = q[k] * kSampleScale;
  }
  MixDown(n, step, x.data(), y.data(), x.data(), y.data());
  ApplyWindow(n, x.data(), y.data(), window);
  (void)ComputeFft(n, false, x.data(), y.data(), fx.data(), fy.data());
  for (int k = 0; k < n; ++k) power[k] = fx[k] * fx[k] + fy[k] * fy[k];
}

// Central half of a natural-order spectrum in ascending frequency: output i
// is bin i - n/4.
void CentralHalf(const double* power, int n, double* out, bool accumulate) {
  const int quarter = n / 4;
  for (int j = 0; j < n / 2; ++j) {
    const int bin = j - quarter;
    const double p = power[bin < 0 ? bin + n : bin];
    out[j] = accumulate ? out[j] + p : p;
  }
}

}  // namespace

int ProcessData(double* dbmOut, double* freqOut, const std::int32_t* i, const std::int32_t* q,
                double frequency, int sampleCount, int fftSize) {
  if (dbmOut == nullptr || freqOut == nullptr || i == nullptr || q == nullptr ||
      !IsPowerOfTwoIn(fftSize, 2, kMaxProcessFftSize) || sampleCount < fftSize + kSettlePairs) {
    return KVAPI_ERR_ARGUMENT;
  }
  if (!std::isfinite(frequency)) return KVAPI_ERR_FREQUENCY;
  if (library.currentDevice == nullptr) return KVAPI_ERR_LINK;
  const int n = fftSize;
  const long long segments =
      (static_cast<long long>(sampleCount - kSettlePairs) / n) * kSegmentsPerLength -
      kSegmentsPastEnd;
  const long long hop = n / kSegmentsPerLength;
  std::vector<double> window(n), x(n), y(n), fx(n), fy(n), power(n);
  (void)MakeWindow(n, window.data());
  const double step = kWelchShiftRadHz / GetSampleRate();
  for (int k = 0; k < n / 2; ++k) dbmOut[k] = 0.0;
  for (long long s = 0; s < segments; ++s) {
    const std::size_t at = static_cast<std::size_t>(s * hop);
    PatchPower(i + at, q + at, n, step, window.data(), x, y, fx, fy, power.data());
    CentralHalf(power.data(), n, dbmOut, true);
  }
  const double base = ChannelCentre(frequency);
  for (int k = 0; k < n / 2; ++k) {
    dbmOut[k] = RawPowerToDbm(dbmOut[k] / static_cast<double>(segments), frequency);
    freqOut[k] = (k - n / 4) * kWelchAxisRateHz / n + base;
  }
  return KVAPI_OK;
}

int ProcessLoopPatch(double* dbmOut, double* freqOut, const std::int32_t* i1,
                     const std::int32_t* q1, const std::int32_t* i2, const std::int32_t* q2,
                     double frequency, int fftSize, bool useSecond) {
  if (dbmOut == nullptr || freqOut == nullptr || i1 == nullptr || q1 == nullptr ||
      (useSecond && (i2 == nullptr || q2 == nullptr)) ||
      !IsPowerOfTwoIn(fftSize, 2, kMaxPatchFftSize) || !std::isfinite(frequency)) {
    return kPatchRefused;
  }
  if (library.currentDevice == nullptr) return KVAPI_ERR_LINK;
  const int n = fftSize;
  std::vector<double> window(n), x(n), y(n), fx(n), fy(n), power(n);
  (void)MakeWindow(n, window.data());
  PatchPower(i1 + kSettlePairs, q1 + kSettlePairs, n, kPatchStep, window.data(), x, y, fx, fy,
             power.data());
  CentralHalf(power.data(), n, dbmOut, false);
  if (useSecond) {
    std::vector<double> second(n / 2);
    PatchPower(i2 + kSettlePairs, q2 + kSettlePairs, n, kPatchStep, window.data(), x, y, fx, fy,
               power.data());
    CentralHalf(power.data(), n, second.data(), false);
    // A low-side capture sees the spectrum mirrored: its bin -b against our +b.
    for (int k = 1; k < n / 2; ++k) {
      if (second[n / 2 - k] < dbmOut[k]) dbmOut[k] = second[n / 2 - k];
    }
  }
  const double base = ChannelCentre(frequency);
  const double binWidth = kPatchAxisRateHz / n;
  const double ratio = library.currentDevice->oscillatorRatio;
  for (int k = 0; k < n / 2; ++k) {
    dbmOut[k] = RawPowerToDbm(dbmOut[k], frequency);
    freqOut[k] = ((k - n / 4) * binWidth + base) / ratio;
  }
  return KVAPI_OK;
}

}  // namespace kv
