// The integer FFT: dB relative to full scale in natural order, refusals.
#include "api/dsp/int_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp_test_util.h"
#include "kv_api.h"

namespace kv {
namespace {

using test::kSentinel;

struct ToneCase {
  int n;
  double bins;      // cycles per n samples; negative below DC
  double amplitude;  // fraction of full scale
  int bin;          // where the tone reads
  double expectedDb;
  double toleranceDb;
};

// 0 dB is a complex tone of amplitude 32768 on a bin centre; the flat-top
// window holds that within 0.02 dB between bins.
TEST(IntFft, ToneReadsItsLevelRelativeToFullScaleInItsBin) {
  const double top = 32767.0 / 32768.0;
  const double topDb = 20.0 * std::log10(top);
  const ToneCase cases[] = {
      {64, 5.0, top, 5, topDb, 0.001},
      {64, -5.0, top, 59, topDb, 0.001},  // the opposite sign of Q lands in bin n - 5
      {4096, 100.0, top, 100, topDb, 0.001},
      {4096, 100.5, top, 100, topDb, 0.02},  // midway between bins
      {4096, -1000.25, 0.01, 3096, -40.0, 0.02},
      {1024, 0.0, 0.5, 0, 20.0 * std::log10(0.5), 0.001},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " points, " << c.bins << " bins");
    const test::RawSignal s = test::RawTone(c.n, c.amplitude, c.bins, c.n);
    std::vector<double> out(c.n, kSentinel);
    ASSERT_EQ(KVAPI_GetIntFFT(c.n, s.i.data(), s.q.data(), out.data()), KVAPI_OK);
    EXPECT_NEAR(out[c.bin], c.expectedDb, c.toleranceDb);
    // The flat-top's main lobe is 10 bins wide; beyond it the tone is gone.
    for (int k = 0; k < c.n; ++k) {
      const int distance = std::abs(((k - c.bin) % c.n + c.n + c.n / 2) % c.n - c.n / 2);
      if (distance > 8) {
        ASSERT_LT(out[k], c.expectedDb - 70.0) << "bin " << k;
      }
    }
  }
}

TEST(IntFft, TwoPointsAndSilence) {
  std::vector<int> i = {1000, 1000}, q = {0, 0};
  std::vector<double> out(2, kSentinel);
  ASSERT_EQ(KVAPI_GetIntFFT(2, i.data(), q.data(), out.data()), KVAPI_OK);
  EXPECT_NEAR(out[0], 20.0 * std::log10(1000.0 / 32768.0), 1e-9);
  EXPECT_EQ(out[1], -std::numeric_limits<double>::infinity());

  std::vector<int> zero(256, 0);
  std::vector<double> silent(256, kSentinel);
  ASSERT_EQ(KVAPI_GetIntFFT(256, zero.data(), zero.data(), silent.data()), KVAPI_OK);
  for (double db : silent) ASSERT_EQ(db, -std::numeric_limits<double>::infinity());
}

TEST(IntFft, RefusesOtherSizesAndNullArraysWritingNothing) {
  std::vector<int> i(1024, 1), q(1024, 1);
  std::vector<double> out(1024, kSentinel);
  for (int n : {0, 1, -2, -1024, 3, 6, 1000, 1023, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(KVAPI_GetIntFFT(n, i.data(), q.data(), out.data()), KVAPI_ERR_ARGUMENT) << n;
  }
  EXPECT_EQ(KVAPI_GetIntFFT(1024, nullptr, q.data(), out.data()), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetIntFFT(1024, i.data(), nullptr, out.data()), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetIntFFT(1024, i.data(), q.data(), nullptr), KVAPI_ERR_ARGUMENT);
  for (double v : out) ASSERT_EQ(v, kSentinel);
}

}  // namespace
}  // namespace kv
