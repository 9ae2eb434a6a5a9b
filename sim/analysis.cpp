/*
 * Finds complex tones in a capture and measures their strength against full scale. FindPeaks
 * windows the first power-of-two stretch of samples, transforms it and takes local maxima from the
 * strongest bin down, then hands each refined frequency to ToneLevelDbfs, which correlates the
 * whole capture with that one frequency. Both divide by the sum of the window weights, so their
 * levels share one scale.
 */
#include "sim/analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace kv::sim::analysis {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFullScale = 32768.0;
// Peaks closer than this many bins to a stronger one belong to it (window main lobe).
constexpr int kMainLobeBins = 4;

double BlackmanHarris(std::size_t n, std::size_t size) {
  const double x = kTwoPi * static_cast<double>(n) / static_cast<double>(size);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

std::size_t FftSize(const Capture& c) {
  std::size_t n = 1;
  while (n * 2 <= c.i.size()) n *= 2;
  return n;
}

// In-place radix-2 transform without scaling; the size must be a power of two, which FftSize
// guarantees.
void Fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Puts the elements in bit-reversed order: j counts with its carry running down from the top
  // bit, so for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from
  // being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -kTwoPi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
}

}  // namespace

double BinWidthHz(const Capture& c) { return c.sampleRate / static_cast<double>(FftSize(c)); }

double ToneLevelDbfs(const Capture& c, double freqHz) {
  const std::size_t n = c.i.size();
  std::complex<double> sum = 0;
  double weight = 0;
  const std::complex<double> step = std::polar(1.0, -kTwoPi * freqHz / c.sampleRate);
  std::complex<double> rot = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = BlackmanHarris(k, n);
    sum += w * std::complex<double>(c.i[k], c.q[k]) * rot;
    weight += w;
    rot *= step;
    // Repeated multiplication lets the length of rot drift from 1 by rounding, so it is reset
    // every 1024 samples.
    if ((k & 1023) == 1023) rot /= std::abs(rot);
  }
  return 20.0 * std::log10(std::abs(sum) / weight / kFullScale + 1e-300);
}

std::vector<Peak> FindPeaks(const Capture& c, double minLevelDbfs, std::size_t maxPeaks) {
  const std::size_t n = FftSize(c);
  std::vector<std::complex<double>> a(n);
  double weight = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = BlackmanHarris(k, n);
    a[k] = w * std::complex<double>(c.i[k], c.q[k]);
    weight += w;
  }
  Fft(a);
  std::vector<double> db(n);
  for (std::size_t k = 0; k < n; ++k) {
    db[k] = 20.0 * std::log10(std::abs(a[k]) / weight / kFullScale + 1e-300);
  }
  auto at = [&](std::ptrdiff_t k) {
    return db[static_cast<std::size_t>((k % static_cast<std::ptrdiff_t>(n) + static_cast<std::ptrdiff_t>(n)) %
                                       static_cast<std::ptrdiff_t>(n))];
  };
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return db[x] > db[y]; });
  std::vector<Peak> peaks;
  std::vector<std::ptrdiff_t> taken;
  const double bin = c.sampleRate / static_cast<double>(n);
  for (std::size_t k : order) {
    if (db[k] < minLevelDbfs || peaks.size() >= maxPeaks) break;
    const auto kk = static_cast<std::ptrdiff_t>(k);
    if (at(kk - 1) > db[k] || at(kk + 1) > db[k]) continue;  // not a local maximum
    bool near = false;
    for (std::ptrdiff_t t : taken) {
      std::ptrdiff_t d = std::abs(t - kk);
      // Distance runs round the circular spectrum: with n = 1024, bins 1 and 1022 are 3 apart, not
      // 1021, and count as one tone.
      d = std::min(d, static_cast<std::ptrdiff_t>(n) - d);
      near = near || d <= kMainLobeBins;
    }
    if (near) continue;
    taken.push_back(kk);
    // Parabola through the three bins around the maximum.
    const double l = at(kk - 1);
    const double m = db[k];
    const double r = at(kk + 1);
    const double denom = l - 2 * m + r;
    // With l = -3, m = 0, r = -1 this gives 0.25, a quarter bin towards the stronger neighbour;
    // three equal bins have no curvature and keep the bin centre.
    const double delta = denom != 0 ? 0.5 * (l - r) / denom : 0.0;
    double index = static_cast<double>(k) + delta;
    // The upper half of the bins holds the negative frequencies: with n = 1024, index 1000 becomes
    // -24.
    if (index >= static_cast<double>(n) / 2) index -= static_cast<double>(n);
    Peak p;
    p.freqHz = index * bin;
    p.levelDbfs = ToneLevelDbfs(c, p.freqHz);
    peaks.push_back(p);
  }
  return peaks;
}

}  // namespace kv::sim::analysis
