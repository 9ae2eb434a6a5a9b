// The audio analysis of a sweep step on synthetic captures, and the exports
// that read what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "api/control/clocks.h"
#include "api/dsp/audio_spectra.h"
#include "api/sweep/audio_analysis.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kSentinel = 7.0;

struct Capture {
  std::vector<std::int32_t> i, q;
};

// A carrier 10 kHz off centre, frequency-modulated (fmRate, 5 kHz deviation)
// and amplitude-modulated (amRate, 50 %); either rate 0 leaves that out.
Capture Modulated(int count, double fmRate, double amRate) {
  const double rate = GetSampleRate();
  Capture c{std::vector<std::int32_t>(count), std::vector<std::int32_t>(count)};
  for (int t = 0; t < count; ++t) {
    double phase = 2 * M_PI * 10e3 * t / rate;
    if (fmRate > 0) phase += 5e3 / fmRate * std::sin(2 * M_PI * fmRate * t / rate);
    const double amplitude =
        12000 * (amRate > 0 ? 1 + 0.5 * std::cos(2 * M_PI * amRate * t / rate) : 1.0);
    c.i[t] = static_cast<std::int32_t>(std::lround(amplitude * std::cos(phase)));
    c.q[t] = static_cast<std::int32_t>(std::lround(amplitude * std::sin(phase)));
  }
  return c;
}

void FillSentinels() {
  std::fill(std::begin(library.fmAudioSpectrum), std::end(library.fmAudioSpectrum), kSentinel);
  std::fill(std::begin(library.amAudioSpectrum), std::end(library.amAudioSpectrum), kSentinel);
  library.fmPeakFrequency = kSentinel;
  library.amPeakFrequency = kSentinel;
}

TEST(AudioAnalysis, PeaksAtTheModulatingFrequenciesAndWritesOnlyTheSearchedBins) {
  constexpr int kCount = 4096;
  const double bin = GetSampleRate() / kCount;
  // Rates between bins: the peak is the nearest bin.
  const double fmRate = 8.7 * bin;
  const double amRate = 17.3 * bin;
  FillSentinels();
  const Capture c = Modulated(kCount, fmRate, amRate);
  UpdateAudioSpectra(c.i.data(), c.q.data(), kCount);

  EXPECT_DOUBLE_EQ(KVAPI_GetFMFFTPK(), 9 * bin);
  EXPECT_DOUBLE_EQ(KVAPI_GetAMFFTPK(), 17 * bin);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(library.fmAudioSpectrum[k], kSentinel) << k;
  for (int k = kCount / 4; k < kAudioSpectrumEntries; k += 997) {
    EXPECT_EQ(library.fmAudioSpectrum[k], kSentinel) << k;
    EXPECT_EQ(library.amAudioSpectrum[k], kSentinel) << k;
  }
  double strongest = 0.0;
  for (int k = 4; k < kCount / 4; ++k) {
    ASSERT_NE(library.fmAudioSpectrum[k], kSentinel) << k;
    ASSERT_NE(library.amAudioSpectrum[k], kSentinel) << k;
    strongest = std::max(strongest, library.fmAudioSpectrum[k]);
  }
  EXPECT_EQ(KVAPI_GetAudioFFTSample(9), strongest);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(5), library.fmAudioSpectrum[5]);
}

TEST(AudioAnalysis, CapturesItCannotServeChangeNothing) {
  const Capture c = Modulated(131072, 1000, 1500);
  // 65,536 pairs is the largest served: bins up to 16,383, the last entry.
  FillSentinels();
  UpdateAudioSpectra(c.i.data(), c.q.data(), 65536);
  EXPECT_NE(library.fmAudioSpectrum[kAudioSpectrumEntries - 1], kSentinel);
  EXPECT_NE(KVAPI_GetFMFFTPK(), kSentinel);

  for (int count : {131072, 1536, 0, -4096}) {
    FillSentinels();
    UpdateAudioSpectra(c.i.data(), c.q.data(), count);
    EXPECT_EQ(KVAPI_GetFMFFTPK(), kSentinel) << count;
    EXPECT_EQ(KVAPI_GetAMFFTPK(), kSentinel) << count;
    EXPECT_TRUE(std::all_of(std::begin(library.fmAudioSpectrum), std::end(library.fmAudioSpectrum),
                            [](double v) { return v == kSentinel; }))
        << count;
  }
  FillSentinels();
  UpdateAudioSpectra(nullptr, c.q.data(), 4096);
  EXPECT_EQ(KVAPI_GetFMFFTPK(), kSentinel);

  // All zeros: every signal value is 0, no peak replaces the previous one.
  const std::vector<std::int32_t> zeros(4096, 0);
  UpdateAudioSpectra(zeros.data(), zeros.data(), 4096);
  EXPECT_EQ(KVAPI_GetFMFFTPK(), kSentinel);
  EXPECT_EQ(KVAPI_GetAMFFTPK(), kSentinel);
  EXPECT_EQ(library.fmAudioSpectrum[100], 0.0);
}

TEST(AudioExports, SampleIndexOutsideTheSpectrumReadsZero) {
  FillSentinels();
  EXPECT_EQ(KVAPI_GetAudioFFTSample(0), kSentinel);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(16383), kSentinel);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(-1), 0.0);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(16384), 0.0);
  EXPECT_EQ(KVAPI_GetAudioFFTSample(INT32_MIN), 0.0);
  KVAPI_ActivateAudioFFT();
  EXPECT_TRUE(library.audioSpectraEnabled);
  KVAPI_DeactivateAudioFFT();
  EXPECT_FALSE(library.audioSpectraEnabled);
}

}  // namespace
}  // namespace kv
