// Power spectra of raw blocks against mask tables, the Welch segmenting, the
// mixer, and the refusals.
#include "api/dsp/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/dsp/fft.h"
#include "api/dsp/window.h"
#include "dsp_test_util.h"
#include "spectral_mask.h"

namespace kv {
namespace {

using test::Db;
using test::kSentinel;
using test::RawSignal;

constexpr double kFullScaleScale = 1.0 / 32768.0;

// Masks here are in bins: allowed power for out[first..last] (indices of the
// centre-half order).
using test::Mask;
constexpr double kFloorDb = test::kNoFloorDb;

::testing::AssertionResult WithinMasks(const std::vector<double>& out,
                                       const std::vector<Mask>& masks) {
  return test::BinsWithinMasks(out.size(), masks, [&out](std::size_t k) { return Db(out[k]); });
}

// --- IqPowerSpectrum: one tone per case, checked against masks ---------------

struct IqCase {
  const char* name;
  int m;             // bins wanted; the block is 2m pairs
  double toneBins;   // cycles per 2m samples, negative below DC
  double amplitude;  // fraction of full scale
  double scale;      // applied to the raw samples
  std::vector<Mask> masks;
};

class IqSpectrumMasks : public ::testing::TestWithParam<IqCase> {};

TEST_P(IqSpectrumMasks, ToneLandsInItsBinAtItsPower) {
  const IqCase& c = GetParam();
  const RawSignal raw = test::RawTone(2 * c.m, c.amplitude, c.toneBins, 2 * c.m);
  std::vector<double> out(c.m + 1, kSentinel);
  ASSERT_TRUE(IqPowerSpectrum(raw.i.data(), raw.q.data(), c.m, c.scale, out.data()));
  EXPECT_EQ(out[c.m], kSentinel) << "wrote past m values";
  out.pop_back();
  EXPECT_TRUE(WithinMasks(out, c.masks));
}

// A tone of amplitude 0.5 reads 0.25 (-6.02 dB); the flat-top's main lobe
// spans +-3 bins, its far sidelobes and the 16-bit rounding stay below -95 dB
// for a tone on a bin centre and below -74 dB for one between bins.
// clang-format off
const IqCase kIqCases[] = {
    {"plus3", 128, 3.0, 0.5, kFullScaleScale,
     {{3, 3, -6.03, -6.01}, {1, 5, -10.0, -6.01}, {8, 126, kFloorDb, -95.0}}},
    {"minus3", 128, -3.0, 0.5, kFullScaleScale,
     {{125, 125, -6.03, -6.01}, {123, 127, -10.0, -6.01}, {2, 120, kFloorDb, -95.0}}},
    {"plus3half", 128, 3.5, 0.5, kFullScaleScale,
     {{3, 4, -6.04, -5.99}, {9, 126, kFloorDb, -74.0}}},
    {"plus63", 128, 63.0, 0.5, kFullScaleScale,
     {{63, 63, -6.03, -6.01}, {0, 55, kFloorDb, -95.0}, {71, 127, kFloorDb, -95.0}}},
    {"minus64", 128, -64.0, 0.5, kFullScaleScale,
     {{64, 64, -6.03, -6.01}, {0, 56, kFloorDb, -95.0}, {72, 127, kFloorDb, -95.0}}},
    {"m32minus5", 32, -5.0, 0.5, kFullScaleScale,
     {{27, 27, -6.03, -6.01}, {3, 19, kFloorDb, -90.0}}},
    {"rawUnits", 64, 7.0, 0.5, 1.0, {{7, 7, 84.28, 84.30}}},
    // Two bins: out[0] is bin 0, out[1] is bin -1.
    {"m2minus1", 2, -1.0, 0.5, kFullScaleScale, {{1, 1, -6.03, -6.01}}},
    // One bin: the centre half of a 2-point spectrum is its Nyquist bin alone.
    {"m1nyquist", 1, 1.0, 0.5, kFullScaleScale, {{0, 0, -6.03, -6.01}}},
    {"m1dc", 1, 0.0, 0.5, kFullScaleScale, {{0, 0, kFloorDb, -200.0}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Tones, IqSpectrumMasks, ::testing::ValuesIn(kIqCases),
                         [](const ::testing::TestParamInfo<IqCase>& p) {
                           return std::string(p.param.name);
                         });

// Scaled, windowed, transformed and folded exactly as defined, at every size.
TEST(IqPowerSpectrum, MatchesItsDefinitionAtEverySize) {
  std::mt19937_64 rng(21);
  std::uniform_int_distribution<std::int32_t> sample(-32768, 32767);
  for (int m = 1; m <= kMaxIqSpectrumBins; m *= 2) {
    SCOPED_TRACE(m);
    const int n = 2 * m;
    const double scale = 0.75 / 32768.0;
    std::vector<std::int32_t> i(n), q(n);
    for (int j = 0; j < n; ++j) {
      i[j] = sample(rng);
      q[j] = sample(rng);
    }
    std::vector<double> w(n), re(n), im(n), fRe(n), fIm(n), want(m);
    ASSERT_TRUE(MakeWindow(n, w.data()));
    for (int j = 0; j < n; ++j) {
      re[j] = i[j] * scale * w[j];
      im[j] = q[j] * scale * w[j];
    }
    ASSERT_TRUE(ComputeFft(n, false, re.data(), im.data(), fRe.data(), fIm.data()));
    for (int k = 0; k < m; ++k) {
      const int bin = k < m / 2 ? k : k + m;
      want[k] = fRe[bin] * fRe[bin] + fIm[bin] * fIm[bin];
    }
    std::vector<double> got(m);
    ASSERT_TRUE(IqPowerSpectrum(i.data(), q.data(), m, scale, got.data()));
    EXPECT_EQ(got, want);
  }
}

TEST(IqPowerSpectrum, RefusesBinCountsItCannotHoldAndWritesNothing) {
  const int kRoom = 4096;
  const std::vector<std::int32_t> i(2 * kRoom, 1000), q(2 * kRoom, -1000);
  for (int m : {0, -1, 3, 6, 100, 256, 1000, 1 << 20, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(m);
    std::vector<double> out(kRoom, kSentinel);
    EXPECT_FALSE(IqPowerSpectrum(i.data(), q.data(), m, kFullScaleScale, out.data()));
    EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), kRoom);
  }
}

// Two receivers measured from two threads: each thread must get, every time,
// the bits it gets alone.
TEST(IqPowerSpectrum, TwoThreadsGetWhatEachGetsAlone) {
  constexpr int kRounds = 3000;
  constexpr auto kStartTimeout = std::chrono::seconds(10);
  struct Job {
    int m;
    RawSignal raw;
    std::vector<double> alone;
    int mismatches = 0;
    int rounds = 0;
  };
  Job jobs[2] = {{128, test::RawTone(256, 0.5, 3.0, 256), {}},
                 {64, test::RawTone(128, 0.125, -20.25, 128), {}}};
  for (Job& job : jobs) {
    job.alone.assign(job.m, 0.0);
    ASSERT_TRUE(IqPowerSpectrum(job.raw.i.data(), job.raw.q.data(), job.m, kFullScaleScale,
                                job.alone.data()));
  }
  std::atomic<int> ready{0};
  auto run = [&ready, kStartTimeout](Job* job) {
    // Start together, so that the two threads really overlap.
    ready.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (ready.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::vector<double> out(job->m);
    for (int r = 0; r < kRounds; ++r) {
      if (!IqPowerSpectrum(job->raw.i.data(), job->raw.q.data(), job->m, kFullScaleScale,
                           out.data()) ||
          out != job->alone) {
        ++job->mismatches;
      }
      ++job->rounds;
    }
  };
  std::thread a(run, &jobs[0]);
  std::thread b(run, &jobs[1]);
  a.join();
  b.join();
  for (const Job& job : jobs) {
    EXPECT_EQ(job.rounds, kRounds);
    EXPECT_EQ(job.mismatches, 0) << "m " << job.m;
  }
}

// --- AveragedPowerSpectrum ---------------------------------------------------

// The Welch average as defined, from the window and the FFT, for a known
// segment count and hop.
std::vector<double> WelchReference(const RawSignal& raw, int m, int segments, int hop) {
  const int n = 2 * m;
  std::vector<double> w(n), re(n), im(n), fRe(n), fIm(n), sum(m, 0.0);
  EXPECT_TRUE(MakeWindow(n, w.data()));
  for (int s = 0; s < segments; ++s) {
    for (int j = 0; j < n; ++j) {
      re[j] = raw.i[s * hop + j] / 32768.0 * w[j];
      im[j] = raw.q[s * hop + j] / 32768.0 * w[j];
    }
    EXPECT_TRUE(ComputeFft(n, false, re.data(), im.data(), fRe.data(), fIm.data()));
    for (int k = 0; k < m; ++k) {
      const int bin = k < m / 2 ? k : k + m;  // bins 0..m/2-1, then -m/2..-1
      sum[k] += fRe[bin] * fRe[bin] + fIm[bin] * fIm[bin];
    }
  }
  for (double& v : sum) v /= segments;
  return sum;
}

struct SegmentCase {
  int m;
  int blocks;
  int maxSegments;
  int expectedSegments;
  int expectedHop;
};

// The capture is exactly as long as the expected segments reach, and what
// follows it is a loud tone: any segment too many, or a wrong hop, shows.
TEST(AveragedPowerSpectrum, AveragesTheExpectedSegments) {
  // clang-format off
  const SegmentCase cases[] = {
      {64, 1, 100, 9, 16},     // 8 * 2 - 7 segments cover samples 0..255
      {64, 1, 4, 4, 16},       // clamped by maxSegments
      {64, 1, 1, 1, 16},
      {32, 1, 1000, 25, 8},
      {128, 1, 100, 1, 32},    // one segment of the whole 256 samples
      {128, 3, 100, 17, 32},
      {64, 4, 100, 57, 16},
      {256, 1, 100, 1, 64},    // 128 / 256 rounds to 0: one segment, longer than 256
      {1024, 40, 3, 3, 256},   // a kept window of 2048 points
      {32768, 1, 100, 1, 8192},  // the largest kept window
      {65536, 1, 100, 1, 16384},  // a window made for the call
      {8, 1, 1000, 121, 2},
      {2, 1, 1000, 505, 0},    // a hop of zero: the same segment every time
      {1, 1, 100, 100, 0},
  };
  // clang-format on
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "m " << c.m << " blocks " << c.blocks << " max " << c.maxSegments);
    const int reach = (c.expectedSegments - 1) * c.expectedHop + 2 * c.m;
    RawSignal raw = test::RawTone(reach + 64, 0.25, 1.5, 2 * c.m);
    const RawSignal loud = test::RawTone(64, 0.9, 0.25 * c.m, 2 * c.m);
    std::copy(loud.i.begin(), loud.i.end(), raw.i.begin() + reach);
    std::copy(loud.q.begin(), loud.q.end(), raw.q.begin() + reach);
    std::vector<double> out(c.m + 1, kSentinel);
    ASSERT_TRUE(AveragedPowerSpectrum(raw.i.data(), raw.q.data(), c.m, c.blocks, out.data(),
                                      c.maxSegments));
    EXPECT_EQ(out[c.m], kSentinel) << "wrote past m values";
    const std::vector<double> want = WelchReference(raw, c.m, c.expectedSegments, c.expectedHop);
    for (int k = 0; k < c.m; ++k) EXPECT_DOUBLE_EQ(out[k], want[k]) << "out[" << k << "]";
  }
}

// Two receivers measured from two threads, each the first to want a window of
// that size (kept from then on): each thread must get, every time, the bits
// of the average as defined.
TEST(AveragedPowerSpectrum, TwoThreadsGetTheBitsOfTheDefinitionFromAKeptWindow) {
  constexpr int kRounds = 200;
  constexpr auto kStartTimeout = std::chrono::seconds(10);
  struct Job {
    int m;
    RawSignal raw;
    std::vector<double> want;
    int mismatches = 0;
    int rounds = 0;
  };
  // No other test uses windows of 4096 points: both threads race to make it.
  Job jobs[2] = {{2048, test::RawTone(4096, 0.5, 3.0, 4096), {}},
                 {2048, test::RawTone(4096, 0.125, -20.25, 4096), {}}};
  for (Job& job : jobs) job.want = WelchReference(job.raw, job.m, 1, job.m / 4);
  std::atomic<int> ready{0};
  auto run = [&ready, kStartTimeout](Job* job) {
    ready.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (ready.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::vector<double> out(job->m);
    for (int r = 0; r < kRounds; ++r) {
      if (!AveragedPowerSpectrum(job->raw.i.data(), job->raw.q.data(), job->m, 1, out.data(), 1) ||
          out != job->want) {
        ++job->mismatches;
      }
      ++job->rounds;
    }
  };
  std::thread a(run, &jobs[0]);
  std::thread b(run, &jobs[1]);
  a.join();
  b.join();
  for (const Job& job : jobs) {
    EXPECT_EQ(job.rounds, kRounds);
    EXPECT_EQ(job.mismatches, 0);
  }
}

struct AveragedCase {
  const char* name;
  int m;
  int blocks;
  double toneBins;  // cycles per 2m samples
  double amplitude;
  std::vector<Mask> masks;
};

class AveragedSpectrumMasks : public ::testing::TestWithParam<AveragedCase> {};

TEST_P(AveragedSpectrumMasks, ToneLandsInItsBinAtItsPower) {
  const AveragedCase& c = GetParam();
  const RawSignal raw = test::RawTone(256 * c.blocks, c.amplitude, c.toneBins, 2 * c.m);
  std::vector<double> out(c.m);
  ASSERT_TRUE(AveragedPowerSpectrum(raw.i.data(), raw.q.data(), c.m, c.blocks, out.data(), 1000));
  EXPECT_TRUE(WithinMasks(out, c.masks));
}

// Amplitude 0.25 reads 0.0625 (-12.04 dB).
// clang-format off
const AveragedCase kAveragedCases[] = {
    {"m64plus5", 64, 4, 5.0, 0.25,
     {{5, 5, -12.05, -12.03}, {3, 7, -16.0, -12.03}, {11, 63, kFloorDb, -95.0}}},
    {"m128minus20half", 128, 2, -20.5, 0.25,
     {{107, 108, -12.06, -12.02}, {0, 100, kFloorDb, -70.0}, {115, 127, kFloorDb, -70.0}}},
    {"m16plus2", 16, 1, 2.0, 0.25, {{2, 2, -12.05, -12.03}, {8, 13, kFloorDb, -80.0}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Tones, AveragedSpectrumMasks, ::testing::ValuesIn(kAveragedCases),
                         [](const ::testing::TestParamInfo<AveragedCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(AveragedPowerSpectrum, RefusesBadArgumentsAndWritesNothing) {
  struct Case {
    int m;
    int blocks;
    int maxSegments;
  };
  const Case cases[] = {{0, 1, 10},   {3, 1, 10},       {6, 1, 10},       {1000, 4, 10},
                        {-2, 1, 10},  {INT_MIN, 1, 10}, {INT_MAX, 1, 10}, {64, 0, 10},
                        {64, -1, 10}, {64, 1, 0},       {64, 1, -5}};
  const int kRoom = 2048;
  const std::vector<std::int32_t> i(kRoom, 100), q(kRoom, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "m " << c.m << " blocks " << c.blocks << " max " << c.maxSegments);
    std::vector<double> out(kRoom, kSentinel);
    EXPECT_FALSE(
        AveragedPowerSpectrum(i.data(), q.data(), c.m, c.blocks, out.data(), c.maxSegments));
    EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), kRoom);
  }
}

// --- MixDown -----------------------------------------------------------------

// Peak bin of a windowed spectrum, as a signed bin number.
int PeakBin(const std::vector<double>& re, const std::vector<double>& im) {
  const int n = static_cast<int>(re.size());
  std::vector<double> w(n), x = re, y = im, fRe(n), fIm(n);
  EXPECT_TRUE(MakeWindow(n, w.data()));
  ApplyWindow(n, x.data(), y.data(), w.data());
  EXPECT_TRUE(ComputeFft(n, false, x.data(), y.data(), fRe.data(), fIm.data()));
  int best = 0;
  for (int k = 1; k < n; ++k) {
    if (std::hypot(fRe[k], fIm[k]) > std::hypot(fRe[best], fIm[best])) best = k;
  }
  return best < n / 2 ? best : best - n;
}

TEST(MixDown, MovesAToneDownByTheStep) {
  struct Case {
    double toneBins;
    double shiftBins;  // step = 2 pi shift / n
    int expectedBin;
  };
  const Case cases[] = {{10, 4, 6},  {10, -4, 14}, {-3, 5, -8},
                        {20, 20, 0}, {0, 0, 0},    {100, 200, -100}};
  const int n = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tone " << c.toneBins << " shift " << c.shiftBins);
    const test::ComplexSignal x = test::Tone(n, 0.5, c.toneBins, n);
    std::vector<double> outI(n), outQ(n);
    MixDown(n, test::kExactTwoPi * c.shiftBins / n, x.re.data(), x.im.data(), outI.data(),
            outQ.data());
    EXPECT_EQ(PeakBin(outI, outQ), c.expectedBin);
    // A rotation: the magnitude of every sample is kept.
    for (int j = 0; j < n; j += 97) EXPECT_NEAR(std::hypot(outI[j], outQ[j]), 0.5, 1e-12);
  }
}

TEST(MixDown, CancelsAToneOfItsOwnStep) {
  const int n = 4096;
  const double w = 0.0123;
  std::vector<double> i(n), q(n), outI(n), outQ(n);
  for (int k = 0; k < n; ++k) {
    i[k] = std::cos(w * k);
    q[k] = std::sin(w * k);
  }
  MixDown(n, w, i.data(), q.data(), outI.data(), outQ.data());
  for (int k = 0; k < n; ++k) {
    // Up to the rounding of 4096 phase additions.
    ASSERT_NEAR(outI[k], 1.0, 1e-10) << k;
    ASSERT_NEAR(outQ[k], 0.0, 1e-10) << k;
  }
}

TEST(MixDown, StepZeroCopiesAndInPlaceMatchesSeparateOutput) {
  std::mt19937_64 rng(11);
  const int n = 777;
  const std::vector<double> i = test::RandomVector(rng, n), q = test::RandomVector(rng, n);
  std::vector<double> outI(n), outQ(n);
  MixDown(n, 0.0, i.data(), q.data(), outI.data(), outQ.data());
  EXPECT_EQ(outI, i);
  EXPECT_EQ(outQ, q);

  const double step = -0.3;
  MixDown(n, step, i.data(), q.data(), outI.data(), outQ.data());
  std::vector<double> ioI = i, ioQ = q;
  MixDown(n, step, ioI.data(), ioQ.data(), ioI.data(), ioQ.data());
  EXPECT_EQ(ioI, outI);
  EXPECT_EQ(ioQ, outQ);
}

}  // namespace
}  // namespace kv
