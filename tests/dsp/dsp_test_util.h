// Signal makers and measures shared by the DSP kit's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kv::test {

constexpr double kExactTwoPi = 6.283185307179586476925;

// Power ratio in dB; a floor keeps log10 finite for exact zeros.
inline double Db(double power) { return 10.0 * std::log10(power + 1e-300); }

// A value no routine computes, to see what a refused call left alone.
constexpr double kSentinel = -12345.678;

// Complex tone of `bins` cycles per `n` samples (negative: below DC).
struct ComplexSignal {
  std::vector<double> re;
  std::vector<double> im;
};

inline ComplexSignal Tone(int length, double amplitude, double bins, int n) {
  ComplexSignal s{std::vector<double>(length), std::vector<double>(length)};
  for (int j = 0; j < length; ++j) {
    const double phase = kExactTwoPi * bins * j / n;
    s.re[j] = amplitude * std::cos(phase);
    s.im[j] = amplitude * std::sin(phase);
  }
  return s;
}

// The same tone as raw 16-bit samples (amplitude as a fraction of full scale).
struct RawSignal {
  std::vector<std::int32_t> i;
  std::vector<std::int32_t> q;
};

inline RawSignal RawTone(int length, double amplitude, double bins, int n) {
  const ComplexSignal s = Tone(length, amplitude * 32768.0, bins, n);
  RawSignal r{std::vector<std::int32_t>(length), std::vector<std::int32_t>(length)};
  for (int j = 0; j < length; ++j) {
    r.i[j] = static_cast<std::int32_t>(std::lround(s.re[j]));
    r.q[j] = static_cast<std::int32_t>(std::lround(s.im[j]));
  }
  return r;
}

inline std::vector<double> RandomVector(std::mt19937_64& rng, int n, double lo = -1.0,
                                        double hi = 1.0) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

}  // namespace kv::test
