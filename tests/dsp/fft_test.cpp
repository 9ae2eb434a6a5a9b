// The FFT against a direct DFT and against its own defining loop order, and the
// flat-top window.
#include "api/dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/dsp/window.h"
#include "dsp_test_util.h"

namespace kv {
namespace {

using test::ComplexSignal;
using test::kExactTwoPi;
using test::kSentinel;

// Direct DFT in long double with exact twiddles: the reference the FFT must
// approach. Forward scaled by 1/n, inverse not.
ComplexSignal DirectDft(const std::vector<double>& re, const std::vector<double>& im, bool inverse,
                        int binStep = 1) {
  const int n = static_cast<int>(re.size());
  std::vector<long double> cosT(n), sinT(n);
  for (int k = 0; k < n; ++k) {
    const long double a = static_cast<long double>(kExactTwoPi) * k / n;
    cosT[k] = std::cos(a);
    sinT[k] = inverse ? std::sin(a) : -std::sin(a);
  }
  ComplexSignal out{std::vector<double>(n), std::vector<double>(n)};
  for (int k = 0; k < n; k += binStep) {
    long double sr = 0, si = 0;
    for (int j = 0; j < n; ++j) {
      const int t = static_cast<int>((static_cast<long long>(j) * k) % n);
      sr += re[j] * cosT[t] - im[j] * sinT[t];
      si += re[j] * sinT[t] + im[j] * cosT[t];
    }
    if (!inverse) {
      sr /= n;
      si /= n;
    }
    out.re[k] = static_cast<double>(sr);
    out.im[k] = static_cast<double>(si);
  }
  return out;
}

// The transform as first written: twiddle by twiddle, each striding through the
// whole array. ComputeFft runs the same butterflies group by group and must give
// the same bits.
ComplexSignal TextbookFft(const std::vector<double>& inRe, const std::vector<double>& inIm,
                          bool inverse) {
  const int n = static_cast<int>(inRe.size());
  ComplexSignal o{std::vector<double>(n), std::vector<double>(n)};
  std::vector<double>& re = o.re;
  std::vector<double>& im = o.im;
  re[n - 1] = inRe[n - 1];
  im[n - 1] = inIm[n - 1];
  int r = 0;
  for (int j = 0; j < n - 1; ++j) {
    re[j] = inRe[r];
    im[j] = inIm[r];
    int k = n / 2;
    while (k <= r) {
      r -= k;
      k /= 2;
    }
    r += k;
  }
  double c1 = -1.0, c2 = 0.0;
  for (int half = 1; half < n; half *= 2) {
    const int span = 2 * half;
    double u1 = 1.0, u2 = 0.0;
    for (int j = 0; j < half; ++j) {
      for (int i = j; i < n; i += span) {
        const int i1 = i + half;
        const double t1 = u1 * re[i1] - u2 * im[i1];
        const double t2 = u1 * im[i1] + u2 * re[i1];
        re[i1] = re[i] - t1;
        im[i1] = im[i] - t2;
        re[i] = re[i] + t1;
        im[i] = im[i] + t2;
      }
      const double z = u1 * c1 - u2 * c2;
      u2 = u1 * c2 + u2 * c1;
      u1 = z;
    }
    c2 = std::sqrt((1.0 - c1) / 2.0);
    if (!inverse) c2 = -c2;
    c1 = std::sqrt((1.0 + c1) / 2.0);
  }
  if (!inverse) {
    for (int j = 0; j < n; ++j) {
      re[j] /= n;
      im[j] /= n;
    }
  }
  return o;
}

// The kernel builds this machine can run: the baseline, and AVX2 where the CPU
// has it.
std::vector<bool> WideKernelChoices() {
  std::vector<bool> choices = {false};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) choices.push_back(true);
#endif
  return choices;
}

// Bit for bit, so that -0.0 and +0.0 differ.
bool SameBits(const ComplexSignal& a, const ComplexSignal& b) {
  const std::size_t bytes = a.re.size() * sizeof(double);
  return a.re.size() == b.re.size() && std::memcmp(a.re.data(), b.re.data(), bytes) == 0 &&
         std::memcmp(a.im.data(), b.im.data(), bytes) == 0;
}

ComplexSignal Fft(const std::vector<double>& re, const std::vector<double>& im, bool inverse) {
  const int n = static_cast<int>(re.size());
  ComplexSignal out{std::vector<double>(n), std::vector<double>(n)};
  EXPECT_TRUE(ComputeFft(n, inverse, re.data(), im.data(), out.re.data(), out.im.data()));
  return out;
}

double MaxAbsDiff(const ComplexSignal& a, const ComplexSignal& b) {
  double worst = 0.0;
  for (std::size_t k = 0; k < a.re.size(); ++k) {
    worst = std::max(worst, std::hypot(a.re[k] - b.re[k], a.im[k] - b.im[k]));
  }
  return worst;
}

double Energy(const ComplexSignal& s) {
  double e = 0.0;
  for (std::size_t k = 0; k < s.re.size(); ++k) e += s.re[k] * s.re[k] + s.im[k] * s.im[k];
  return e;
}

std::string SizeName(const ::testing::TestParamInfo<int>& p) {
  return "n" + std::to_string(p.param);
}

// Worst error relative to the rms bin value. The half-angle recurrence loses
// digits as the stage angle shrinks (1 - c1 cancels), so the last stages'
// twiddles carry an error that grows about as n^2: eps * n^2 / 100 to / 450 on
// these sizes (1e-8 at 65536 points, still 160 dB down); the bound allows 4
// times the worst of them.
double RecurrenceErrorBound(int n) {
  return 4e-15 + std::numeric_limits<double>::epsilon() * n * n / 25.0;
}

// --- FFT on random data, one size per case -----------------------------------

class FftSizes : public ::testing::TestWithParam<int> {
 protected:
  std::mt19937_64 rng_{static_cast<unsigned long long>(GetParam())};
};

TEST_P(FftSizes, MatchesDirectDftForwardAndInverse) {
  const int n = GetParam();
  const std::vector<double> re = test::RandomVector(rng_, n);
  const std::vector<double> im = test::RandomVector(rng_, n);
  for (bool inverse : {false, true}) {
    SCOPED_TRACE(inverse ? "inverse" : "forward");
    const ComplexSignal want = DirectDft(re, im, inverse);
    const double rms = std::sqrt(Energy(want) / n);
    EXPECT_LE(MaxAbsDiff(Fft(re, im, inverse), want), RecurrenceErrorBound(n) * rms);
  }
}

TEST_P(FftSizes, ParsevalAndRoundTrip) {
  const int n = GetParam();
  ComplexSignal x{test::RandomVector(rng_, n), test::RandomVector(rng_, n)};
  const ComplexSignal spectrum = Fft(x.re, x.im, false);
  // With the 1/n forward scaling: sum |X|^2 = (1/n) sum |x|^2.
  EXPECT_NEAR(Energy(spectrum) * n, Energy(x), 1e-12 * Energy(x));
  const ComplexSignal back = Fft(spectrum.re, spectrum.im, true);
  EXPECT_LE(MaxAbsDiff(back, x), 2.0 * RecurrenceErrorBound(n) * std::sqrt(Energy(x) / n));
}

TEST_P(FftSizes, SameBitsAsTheTwiddleByTwiddleLoopOrder) {
  const int n = GetParam();
  // Random values; sparse ones; and signed zeros alone, whose results are zeros
  // that differ in sign if a single operation differs.
  std::vector<double> sparseRe = test::RandomVector(rng_, n, -1e3, 1e3);
  std::vector<double> sparseIm = test::RandomVector(rng_, n, -1e3, 1e3);
  for (int j = 0; j < n; ++j) {
    if (j % 3 != 0) sparseRe[j] = j % 2 ? -0.0 : 0.0;
    if (j % 4 != 1) sparseIm[j] = j % 5 ? 0.0 : -0.0;
  }
  const std::vector<double> plusZero(n, 0.0), minusZero(n, -0.0);
  const ComplexSignal inputs[] = {
      {test::RandomVector(rng_, n, -1e3, 1e3), test::RandomVector(rng_, n, -1e3, 1e3)},
      {sparseRe, sparseIm},
      {minusZero, plusZero},
      {plusZero, minusZero},
      {minusZero, minusZero}};
  for (const ComplexSignal& x : inputs) {
    for (bool inverse : {false, true}) {
      SCOPED_TRACE(inverse ? "inverse" : "forward");
      const ComplexSignal want = TextbookFft(x.re, x.im, inverse);
      EXPECT_TRUE(SameBits(Fft(x.re, x.im, inverse), want));
      // Both builds of the kernels, whichever ComputeFft picks on this machine.
      for (bool wide : WideKernelChoices()) {
        SCOPED_TRACE(wide ? "wide kernels" : "baseline kernels");
        ComplexSignal got{std::vector<double>(n), std::vector<double>(n)};
        ASSERT_TRUE(detail::ComputeFftKernels(wide, n, inverse, x.re.data(), x.im.data(),
                                              got.re.data(), got.im.data()));
        EXPECT_TRUE(SameBits(got, want));
      }
    }
  }
}

TEST_P(FftSizes, LeavesItsInputsUntouched) {
  const int n = GetParam();
  const std::vector<double> re = test::RandomVector(rng_, n);
  const std::vector<double> im = test::RandomVector(rng_, n);
  std::vector<double> inRe = re, inIm = im, outRe(n), outIm(n);
  ASSERT_TRUE(ComputeFft(n, false, inRe.data(), inIm.data(), outRe.data(), outIm.data()));
  EXPECT_EQ(inRe, re);
  EXPECT_EQ(inIm, im);
}

// 2 and 4 alone; 8 as one octet, 16 as two side by side, 32 on as four per
// vector in the wide build; up to 1024 in one block, beyond it block by block
// and then across blocks.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096),
                         SizeName);

// The largest size a caller uses (audio spectra): same bits as the defining loop
// order, and every 509th bin against the direct DFT.
TEST(Fft, LargestSizeInUse) {
  const int n = 65536;
  const int binStep = 509;
  std::mt19937_64 rng(7);
  const std::vector<double> re = test::RandomVector(rng, n);
  const std::vector<double> im = test::RandomVector(rng, n);
  const ComplexSignal got = Fft(re, im, false);
  const ComplexSignal want = TextbookFft(re, im, false);
  EXPECT_TRUE(SameBits(got, want));
  const ComplexSignal direct = DirectDft(re, im, false, binStep);
  double worst = 0.0, energy = 0.0;
  for (int k = 0; k < n; k += binStep) {
    worst = std::max(worst, std::hypot(got.re[k] - direct.re[k], got.im[k] - direct.im[k]));
    energy += direct.re[k] * direct.re[k] + direct.im[k] * direct.im[k];
  }
  const double rms = std::sqrt(energy / ((n + binStep - 1) / binStep));
  EXPECT_LE(worst, RecurrenceErrorBound(n) * rms);
}

// Past the sizes whose twiddles are kept (65536 points), the last stage makes
// its own by the recurrence as it goes: same bits there too, both ways, both
// builds of the kernels.
TEST(Fft, BeyondTheKeptTwiddles) {
  const int n = 1 << 17;
  std::mt19937_64 rng(11);
  const ComplexSignal x{test::RandomVector(rng, n), test::RandomVector(rng, n)};
  for (bool inverse : {false, true}) {
    SCOPED_TRACE(inverse ? "inverse" : "forward");
    const ComplexSignal want = TextbookFft(x.re, x.im, inverse);
    for (bool wide : WideKernelChoices()) {
      SCOPED_TRACE(wide ? "wide kernels" : "baseline kernels");
      ComplexSignal got{std::vector<double>(n), std::vector<double>(n)};
      ASSERT_TRUE(detail::ComputeFftKernels(wide, n, inverse, x.re.data(), x.im.data(),
                                            got.re.data(), got.im.data()));
      EXPECT_TRUE(SameBits(got, want));
    }
  }
}

// --- Known transforms --------------------------------------------------------

TEST(Fft, ConstantGoesToBinZeroAndBack) {
  const int n = 64;
  const double v = 0.75;
  const std::vector<double> re(n, v), im(n, -v);
  const ComplexSignal spectrum = Fft(re, im, false);
  EXPECT_DOUBLE_EQ(spectrum.re[0], v);
  EXPECT_DOUBLE_EQ(spectrum.im[0], -v);
  for (int k = 1; k < n; ++k) {
    EXPECT_NEAR(std::hypot(spectrum.re[k], spectrum.im[k]), 0.0, 1e-15) << "bin " << k;
  }
  const ComplexSignal back = Fft(spectrum.re, spectrum.im, true);
  for (int j = 0; j < n; ++j) {
    EXPECT_NEAR(back.re[j], v, 1e-14);
    EXPECT_NEAR(back.im[j], -v, 1e-14);
  }
}

TEST(Fft, PositiveFrequencyLandsInTheLowerHalf) {
  struct Case {
    int n;
    int bin;  // cycles per n samples, negative below DC
    int expectedIndex;
  };
  const Case cases[] = {{16, 3, 3},       {16, -3, 13},     {256, 1, 1}, {256, 127, 127},
                        {256, -128, 128}, {1024, -1, 1023}, {2, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " bin " << c.bin);
    const ComplexSignal x = test::Tone(c.n, 1.0, c.bin, c.n);
    const ComplexSignal spectrum = Fft(x.re, x.im, false);
    for (int k = 0; k < c.n; ++k) {
      const double magnitude = std::hypot(spectrum.re[k], spectrum.im[k]);
      EXPECT_NEAR(magnitude, k == c.expectedIndex ? 1.0 : 0.0, 1e-12) << "bin " << k;
    }
  }
}

// --- Sizes it refuses --------------------------------------------------------

TEST(Fft, RefusesSizesThatAreNotPowersOfTwoAndWritesNothing) {
  const int kRoom = 2048;
  const std::vector<double> re(kRoom, 1.0), im(kRoom, 0.5);
  for (int n : {0, 1, 3, 6, 12, 1000, 1025, -1, -2, -1024, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(IsFftSize(n));
    std::vector<double> outRe(kRoom, kSentinel), outIm(kRoom, kSentinel);
    for (bool inverse : {false, true}) {
      EXPECT_FALSE(ComputeFft(n, inverse, re.data(), im.data(), outRe.data(), outIm.data()));
    }
    EXPECT_EQ(std::count(outRe.begin(), outRe.end(), kSentinel), kRoom);
    EXPECT_EQ(std::count(outIm.begin(), outIm.end(), kSentinel), kRoom);
  }
  for (int n : {2, 4, 1024, 1 << 30}) EXPECT_TRUE(IsFftSize(n)) << n;
}

// --- The flat-top window -----------------------------------------------------

class WindowLengths : public ::testing::TestWithParam<int> {};

TEST_P(WindowLengths, MeanIsOneAndEndsAreEqual) {
  const int n = GetParam();
  std::vector<double> w(n + 1, kSentinel);
  ASSERT_TRUE(MakeWindow(n, w.data()));
  double sum = 0.0;
  for (int j = 0; j < n; ++j) sum += w[j];
  EXPECT_NEAR(sum / n, 1.0, 4.0 * n * std::numeric_limits<double>::epsilon());
  // Symmetric to the rounding of its twelve-digit pi.
  for (int j = 0; j < n / 2; ++j) EXPECT_NEAR(w[j], w[n - 1 - j], 1e-11) << j;
  if (n % 2 == 1) {
    // The ends against the middle: (1 - 1.93 + 1.29 - 0.388 + 0.032) to
    // (1 + 1.93 + 1.29 + 0.388 + 0.032), whatever the scaling.
    EXPECT_NEAR(w[0] / w[(n - 1) / 2], 0.004 / 4.64, 1e-9);
  }
  EXPECT_EQ(w[n], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WindowLengths,
                         ::testing::Values(2, 3, 4, 5, 7, 64, 255, 256, 1000, 4096, 65536),
                         SizeName);

TEST(Window, TwoPointsAreBothOne) {
  double w[2];
  ASSERT_TRUE(MakeWindow(2, w));
  EXPECT_DOUBLE_EQ(w[0], 1.0);
  EXPECT_DOUBLE_EQ(w[1], 1.0);
}

TEST(Window, RefusesFewerThanTwoPoints) {
  for (int n : {1, 0, -1, INT_MIN}) {
    double w[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_FALSE(MakeWindow(n, w)) << n;
    for (double v : w) EXPECT_EQ(v, kSentinel);
  }
}

TEST(Window, ApplyMultipliesBothPartsElementWise) {
  const std::vector<double> w = {0.5, 2.0, -1.0};
  std::vector<double> re = {1.0, 3.0, 5.0}, im = {-2.0, 4.0, 0.25};
  ApplyWindow(3, re.data(), im.data(), w.data());
  EXPECT_EQ(re, (std::vector<double>{0.5, 6.0, -5.0}));
  EXPECT_EQ(im, (std::vector<double>{-1.0, 8.0, -0.25}));
}

// The point of a flat-top window: a tone reads its true power in its strongest
// bin wherever it falls between two bins (scalloping loss of this window is
// 0.016 dB at half a bin).
TEST(Window, ToneBetweenBinsReadsWithinTheScallopingLoss) {
  constexpr double kScallopingDb = 0.02;
  const int n = 256;
  std::vector<double> w(n);
  ASSERT_TRUE(MakeWindow(n, w.data()));
  const double amplitude = 0.3;
  for (double offset = 0.0; offset <= 1.0; offset += 0.0625) {
    for (double centre : {10.0, -40.0}) {
      SCOPED_TRACE(::testing::Message() << "tone at bin " << centre + offset);
      ComplexSignal x = test::Tone(n, amplitude, centre + offset, n);
      ApplyWindow(n, x.re.data(), x.im.data(), w.data());
      const ComplexSignal spectrum = Fft(x.re, x.im, false);
      double peak = 0.0;
      for (int k = 0; k < n; ++k) {
        peak = std::max(peak, spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k]);
      }
      EXPECT_NEAR(test::Db(peak), test::Db(amplitude * amplitude), kScallopingDb);
    }
  }
}

}  // namespace
}  // namespace kv
