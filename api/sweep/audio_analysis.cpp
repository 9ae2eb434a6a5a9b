#include "api/sweep/audio_analysis.h"

#include <cmath>
#include <memory>
#include <new>

#include "api/control/clocks.h"
#include "api/dsp/audio_spectra.h"
#include "api/dsp/fft.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPiFull = 6.283185307179586;
// 2^-30: a full-scale sample (I^2 + Q^2 = 2^30) has power 1.0.
constexpr double kRawPowerScale = 9.313225746154785e-10;

// Writes bins 4 .. count/4 - 1 of the spectrum of x and finds its peak.
void StoreSpectrum(int count, const double* re, const double* im, double sampleRate,
                   double* spectrum, double* peakFrequency) {
  double peak = 0.0;
  for (int i = kFirstAudioBin; i < count / 4; ++i) {
    const double p = re[i] * re[i] + im[i] * im[i];
    if (peak < p) {
      peak = p;
      *peakFrequency = sampleRate * i / count;
    }
    spectrum[i] = p;
  }
}

void RemoveMean(int count, double sum, double* x) {
  const double mean = sum / count;
  for (int t = 0; t < count; ++t) x[t] = x[t] - mean;
}

}  // namespace

void UpdateAudioSpectra(const std::int32_t* rawI, const std::int32_t* rawQ, int count) {
  if (rawI == nullptr || rawQ == nullptr) return;
  if (!IsFftSize(count) || count > kMaxAudioAnalysisPairs) return;
  const std::size_t n = static_cast<std::size_t>(count);
  std::unique_ptr<double[]> x(new (std::nothrow) double[n]);
  std::unique_ptr<double[]> y(new (std::nothrow) double[n]);
  std::unique_ptr<double[]> re(new (std::nothrow) double[n]);
  std::unique_ptr<double[]> im(new (std::nothrow) double[n]);
  if (!x || !y || !re || !im) return;
  const double sampleRate = GetSampleRate();

  // FM: the negated phase step between samples, wrapped to +-pi.
  double previous = 0.0;
  double sum = 0.0;
  for (int t = 0; t < count; ++t) {
    const double phi = std::atan2(static_cast<double>(rawQ[t]), static_cast<double>(rawI[t]));
    double d = previous - phi;
    if (d > kPi) d = d - kTwoPiFull;
    if (d < -kPi) d = d + kTwoPiFull;
    x[t] = d;
    sum = sum + d;
    y[t] = 0.0;
    previous = phi;
  }
  // The first step was taken against a phase of 0: out of the signal, but in
  // the mean.
  x[0] = 0.0;
  RemoveMean(count, sum, x.get());
  if (!ComputeFft(count, false, x.get(), y.get(), re.get(), im.get())) return;
  StoreSpectrum(count, re.get(), im.get(), sampleRate, library.fmAudioSpectrum,
                &library.fmPeakFrequency);

  // AM: the instantaneous power, squares taken exactly on the integers.
  sum = 0.0;
  for (int t = 0; t < count; ++t) {
    const std::int64_t i = rawI[t];
    const std::int64_t q = rawQ[t];
    x[t] = static_cast<double>(i * i + q * q) * kRawPowerScale;
    sum = sum + x[t];
    y[t] = 0.0;
  }
  RemoveMean(count, sum, x.get());
  if (!ComputeFft(count, false, x.get(), y.get(), re.get(), im.get())) return;
  StoreSpectrum(count, re.get(), im.get(), sampleRate, library.amAudioSpectrum,
                &library.amPeakFrequency);
}

}  // namespace kv
