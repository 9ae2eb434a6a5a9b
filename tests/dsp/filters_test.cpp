// The measurement receiver's filters: responses against masks, in-place
// arithmetic against direct definitions, refusals.
#include "api/dsp/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_util.h"
#include "spectral_mask.h"

namespace kv {
namespace {

using test::kExactTwoPi;
using test::kSentinel;

// Masks here are in frequency: allowed gain for first..last (fractions of the
// sample rate), looked at every kMaskStep.
using GainMask = test::Mask;
constexpr double kFloorDb = test::kNoFloorDb;
constexpr double kMaskStep = 0.0005;

// --- Low-pass design ---------------------------------------------------------

struct LowpassCase {
  const char* name;
  double fc;
  int taps;
  std::vector<GainMask> masks;
};

class LowpassMasks : public ::testing::TestWithParam<LowpassCase> {};

// Frequency response of the taps, from their definition.
double TapsGainDb(const std::vector<double>& h, double f) {
  std::complex<double> sum = 0.0;
  for (std::size_t t = 0; t < h.size(); ++t) {
    sum += h[t] * std::polar(1.0, -kExactTwoPi * f * static_cast<double>(t));
  }
  // The 1e-300 keeps the logarithm finite: an exact zero reads as -6000 dB.
  return 20.0 * std::log10(std::abs(sum) + 1e-300);
}

TEST_P(LowpassMasks, ResponseWithinMask) {
  const LowpassCase& c = GetParam();
  std::vector<double> h(c.taps + 1, kSentinel);
  ASSERT_TRUE(DesignLowpassFir(c.fc, c.taps, h.data()));
  EXPECT_EQ(h.back(), kSentinel);
  h.pop_back();
  double sum = 0.0;
  for (double v : h) sum += v;
  EXPECT_NEAR(sum, 1.0, 4.0 * c.taps * std::numeric_limits<double>::epsilon());
  for (int i = 0; i < c.taps / 2; ++i) {
    // Symmetric to the rounding of the window's twelve-digit pi.
    EXPECT_NEAR(h[i], h[c.taps - 1 - i], 1e-13) << "tap " << i;
  }
  EXPECT_TRUE(
      test::WithinMasks(c.masks, kMaskStep, [&h](double f) { return TapsGainDb(h, f); }));
}

// A Blackman-windowed sinc: flat to 0.01 dB up to about 3 / taps below the
// cut-off, -6 dB at it, and at least 70 dB down from about 3 / taps above it.
LowpassCase MakeLowpassCase(const char* name, double fc, int taps) {
  // For 255 taps this is 0.0118, so a cut-off of 0.1 has to be flat up to 0.0882 and stopped from
  // 0.1118. Keep fc above this margin and below 0.5 minus it, otherwise a mask becomes empty and
  // passes unnoticed.
  const double edge = 3.0 / taps;
  return {name,
          fc,
          taps,
          {{0.0, fc - edge, -0.01, 0.01}, {fc, fc, -6.1, -5.9}, {fc + edge, 0.5, kFloorDb, -70.0}}};
}

// The names become test names, which may hold just letters, digits and underscores, hence "0p1"
// for 0.1. They must also differ from each other.
const LowpassCase kLowpassCases[] = {
    MakeLowpassCase("fc0p1taps255", 0.1, 255), MakeLowpassCase("fc0p02taps255", 0.02, 255),
    MakeLowpassCase("fc0p3taps255", 0.3, 255), MakeLowpassCase("fc0p1taps63", 0.1, 63),
    MakeLowpassCase("fc0p2taps101", 0.2, 101),
};

INSTANTIATE_TEST_SUITE_P(Designs, LowpassMasks, ::testing::ValuesIn(kLowpassCases),
                         [](const ::testing::TestParamInfo<LowpassCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(DesignLowpassFir, RefusesWhatItCannotDesignAndWritesNothing) {
  struct Case {
    double fc;
    int taps;
  };
  // A single tap is refused although it is odd, and even counts are refused whether small or
  // large. The buffer below is longer than the largest count here, so a partly written design
  // would show up.
  const Case cases[] = {{0.1, 1},
                        {0.1, 0},
                        {0.1, -1},
                        {0.1, INT_MIN},
                        {0.1, 2},
                        {0.1, 254},
                        {0.0, 255},
                        {std::nan(""), 255},
                        {std::numeric_limits<double>::infinity(), 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fc " << c.fc << " taps " << c.taps);
    std::vector<double> h(300, kSentinel);
    EXPECT_FALSE(DesignLowpassFir(c.fc, c.taps, h.data()));
    EXPECT_EQ(std::count(h.begin(), h.end(), kSentinel), 300);
  }
}

// --- ApplyFir ----------------------------------------------------------------

// x[k] = sum h[t] x[k - taps + t] for k > taps, from the unfiltered input.
std::vector<double> DirectFir(const std::vector<double>& x, const std::vector<double>& h) {
  const int n = static_cast<int>(x.size());
  const int taps = static_cast<int>(h.size());
  // Starting from a copy leaves samples 0 to taps as they came in. With 3 taps the first computed
  // value is y[4] = h[0] x[1] + h[1] x[2] + h[2] x[3]; the sample at k itself does not enter.
  std::vector<double> y = x;
  for (int k = taps + 1; k < n; ++k) {
    double acc = 0.0;
    for (int t = 0; t < taps; ++t) acc += h[t] * x[k - taps + t];
    y[k] = acc;
  }
  return y;
}

TEST(ApplyFir, MatchesTheDirectSumAndKeepsTheFirstSamples) {
  struct Case {
    int n;
    int taps;
  };
  // The edge is at n = taps + 2: 257 samples with 255 taps have one filtered value, at index 256,
  // while 256 or 100 samples come back unchanged, as does an empty signal.
  const Case cases[] = {{1000, 255}, {300, 1},   {300, 2},   {64, 7},
                        {257, 255},  {256, 255}, {100, 255}, {0, 5}};
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " taps " << c.taps);
    const std::vector<double> h = test::RandomVector(rng, c.taps);
    std::vector<double> x = test::RandomVector(rng, c.n);
    const std::vector<double> want = DirectFir(x, h);
    ASSERT_TRUE(ApplyFir(c.n, c.taps, x.data(), h.data()));
    // Exact equality holds only while ApplyFir adds its products in the same order as DirectFir.
    // Reordering or vectorising that sum can change the last bits and fail here without being
    // wrong.
    EXPECT_EQ(x, want);
  }
}

// The low-pass as the measurement receiver runs it (255 taps): a tone in the
// pass band comes out with its amplitude, delayed by 128 samples; one in the
// stop band is gone.
TEST(ApplyFir, LowpassPassesAndStopsTones) {
  const int taps = 255;
  const int n = 4096;
  const double fc = 0.05;
  std::vector<double> h(taps);
  ASSERT_TRUE(DesignLowpassFir(fc, taps, h.data()));
  struct Case {
    double f;
    double minDb;
    double maxDb;
  };
  const Case cases[] = {
      {0.01, -0.01, 0.01}, {0.03, -0.01, 0.01}, {0.07, kFloorDb, -70.0}, {0.25, kFloorDb, -70.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    std::vector<double> x(n);
    for (int k = 0; k < n; ++k) x[k] = std::cos(kExactTwoPi * c.f * k);
    ASSERT_TRUE(ApplyFir(n, taps, x.data(), h.data()));
    double worst = 0.0;
    double error = 0.0;
    // The first 256 samples are still raw input, so measuring starts well beyond them.
    for (int k = 2 * taps; k < n; ++k) {
      // The peak can stand for the amplitude because tones at 0.01 and 0.03 repeat within 100
      // samples and land on their crests.
      worst = std::max(worst, std::fabs(x[k]));
      error = std::max(error, std::fabs(x[k] - std::cos(kExactTwoPi * c.f * (k - 128))));
    }
    const double db = 20.0 * std::log10(worst + 1e-300);
    EXPECT_TRUE(db >= c.minDb && db <= c.maxDb) << db << " dB";
    // The delay is compared for pass-band rows alone, since a stopped tone differs from the
    // delayed cosine by its full amplitude. The centre tap, 127, multiplies x[k - 128], which
    // gives the 128 samples.
    if (c.maxDb > -1.0) {
      EXPECT_LT(error, 2e-3) << "not a delay of 128 samples";
    }
  }
}

TEST(ApplyFir, RefusesNoTapsAndChangesNothing) {
  for (int taps : {0, -1, -1000, INT_MIN}) {
    SCOPED_TRACE(taps);
    std::vector<double> x(64, 2.5);
    const double h[1] = {1.0};
    EXPECT_FALSE(ApplyFir(64, taps, x.data(), h));
    EXPECT_EQ(std::count(x.begin(), x.end(), 2.5), 64);
  }
}

// --- ApplyBiquad -------------------------------------------------------------

TEST(ApplyBiquad, MatchesTheDirectRecursionAndKeepsTheFirstTwoSamples) {
  std::mt19937_64 rng(5);
  struct Case {
    int n;
    double a0, a1, a2, b1, b2;
  };
  // b1, b2 stable (poles inside the unit circle) and added, not subtracted.
  const Case cases[] = {{500, 0.2, -0.1, 0.05, 1.2, -0.5},
                        {500, 1.0, 0.0, 0.0, 0.0, 0.0},
                        {3, 0.5, 0.25, 0.125, 0.5, -0.25},
                        {2, 9.0, 9.0, 9.0, 9.0, 9.0},
                        {1, 9.0, 9.0, 9.0, 9.0, 9.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<double> x = test::RandomVector(rng, c.n);
    std::vector<double> y = x;
    // Outputs 0 and 1 stay equal to the input and seed the recursion, so signals of one or two
    // samples come back unchanged whatever the coefficients.
    for (int i = 2; i < c.n; ++i) {
      // The feed-forward terms need the unfiltered x[i - 1] and x[i - 2]; a filter working in
      // place has to save them before overwriting. The comparison below is exact, so the order of
      // the terms matters too.
      y[i] = c.a0 * x[i] + c.a1 * x[i - 1] + c.a2 * x[i - 2] + c.b1 * y[i - 1] + c.b2 * y[i - 2];
    }
    ApplyBiquad(c.a0, c.a1, c.a2, c.b1, c.b2, c.n, x.data());
    EXPECT_EQ(x, y);
  }
}

// --- BandpassFilter ----------------------------------------------------------

// Steady-state gain for a tone at f, measured on the filter's output once the
// start-up transient (a few times 1 / (1 - r) samples) has died away.
double BandpassGainDb(double centre, double r, double f) {
  const int n = 1 << 15;
  // For the slowest case, r = 0.999, the transient has shrunk by 0.999^16384, about 1e-7, when
  // measuring begins.
  const int settle = n / 2;
  std::vector<double> x(n);
  for (int k = 0; k < n; ++k) x[k] = std::cos(kExactTwoPi * f * k);
  EXPECT_TRUE(BandpassFilter(centre, n, x.data(), r));
  double c = 0.0, s = 0.0;
  for (int k = settle; k < n; ++k) {
    c += x[k] * std::cos(kExactTwoPi * f * k);
    s += x[k] * std::sin(kExactTwoPi * f * k);
  }
  // Correlating with both cosine and sine makes the result independent of the filter's phase
  // shift. At f = 0 the factor 2 reads 6 dB high, which makes the DC mask slightly stricter.
  const double amplitude = 2.0 * std::hypot(c, s) / (n - settle);
  return 20.0 * std::log10(amplitude + 1e-300);
}

struct BandpassCase {
  const char* name;
  double centre;
  double r;
  std::vector<GainMask> masks;
};

class BandpassMasks : public ::testing::TestWithParam<BandpassCase> {};

TEST_P(BandpassMasks, ResponseWithinMask) {
  const BandpassCase& c = GetParam();
  EXPECT_TRUE(test::WithinMasks(c.masks, kMaskStep,
                                [&c](double f) { return BandpassGainDb(c.centre, c.r, f); }));
}

// Unity gain at the centre; bandwidth about (1 - r) / 3, so -3 dB (give or
// take 1.5 dB) half of that either side; a zero at DC.
BandpassCase MakeBandpassCase(const char* name, double centre, double r) {
  // For r = 0.99 this is 0.00167, so the far masks begin 0.033 from the centre. A low centre needs
  // r near 1: at 0.02 with r = 0.99 the lower far mask would end below zero and check nothing.
  const double halfBand = (1.0 - r) / 6.0;
  return {name,
          centre,
          r,
          {{centre, centre, -0.05, 0.05},
           {centre - halfBand, centre - halfBand, -4.5, -1.5},
           {centre + halfBand, centre + halfBand, -4.5, -1.5},
           {centre - 0.2 * halfBand, centre + 0.2 * halfBand, -0.5, 0.05},
           {0.0, 0.0, kFloorDb, -60.0},
           {std::max(0.001, centre - 0.1), centre - 20.0 * halfBand, kFloorDb, -15.0},
           {centre + 20.0 * halfBand, std::min(0.499, centre + 0.1), kFloorDb, -15.0}}};
}

const BandpassCase kBandpassCases[] = {
    MakeBandpassCase("f0p1r0p99", 0.1, 0.99),
    MakeBandpassCase("f0p02r0p999", 0.02, 0.999),
    MakeBandpassCase("f0p3r0p98", 0.3, 0.98),
};

INSTANTIATE_TEST_SUITE_P(Designs, BandpassMasks, ::testing::ValuesIn(kBandpassCases),
                         [](const ::testing::TestParamInfo<BandpassCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(BandpassFilter, RefusesUnstablePolesAndACentreAtDc) {
  struct Case {
    double centre;
    double r;
  };
  // An r of 1 or -1 puts the poles on the unit circle and 1.5 outside it. Centres of 1 and -2 are
  // whole multiples of the sample rate, which alias to DC just like 0.
  const Case cases[] = {{0.1, 1.0},  {0.1, 1.5},  {0.1, -1.0}, {0.1, std::nan("")},
                        {0.0, 0.99}, {1.0, 0.99}, {-2.0, 0.99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "centre " << c.centre << " r " << c.r);
    std::vector<double> x(64, 0.5);
    EXPECT_FALSE(BandpassFilter(c.centre, 64, x.data(), c.r));
    EXPECT_EQ(std::count(x.begin(), x.end(), 0.5), 64);
  }
}

}  // namespace
}  // namespace kv
