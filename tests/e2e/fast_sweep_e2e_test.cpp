// The fast sweep, its capture loops and their post-processing on the virtual
// receiver: levels and frequencies against the scene's tones, and the command
// bytes each call sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/link/device_table.h"
#include "api/sweep/fast_sweep.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "sim/calibration.h"
#include "test_support.h"
#include "trace_reader.h"
#include "api/library_state.h"

namespace kv {
namespace {

constexpr double kToneDbm = -40.0;
constexpr char kSerial[] = "60000001";
// Far from a tone a reading stays this far below it, whatever noise floor the
// receiver has.
constexpr double kClearDb = 30.0;
// The IF of clock family 0, IF path 0: an image lies 2 x IF from its tone.
constexpr double kIfHz = 10694444.444;

const char kScene[] = R"({
  "receivers": [ { "serial": "60000001" } ],
  "signals": [
    { "freq_hz": 3.0917e6, "level_dbm": -40 },
    { "freq_hz": 7.1234e6, "level_dbm": -40 },
    { "freq_hz": 12.6601e6, "level_dbm": -40 },
    { "freq_hz": 104.5123e6, "level_dbm": -40 },
    { "freq_hz": 152.347e6, "level_dbm": -40 },
    { "freq_hz": 903.771e6, "level_dbm": -40 }
  ]
})";

struct Range {
  const char* name;
  double start, stop, tone;
  std::vector<double> more = {};  // further tones in the range
};
const Range kBelow16 = {"below 16 MHz", 2e6, 14e6, 7.1234e6, {3.0917e6, 12.6601e6}};
const Range kAcross150 = {"across 150 MHz", 130e6, 175e6, 152.347e6};
const Range kAbove = {"above", 895e6, 910e6, 903.771e6};
const Range kLoopRange = {"loop", 100e6, 110e6, 104.5123e6};

std::string TracePath() { return test::RuntimeDir() + "/trace.txt"; }

// Commands the receiver got since the last call, as traced: "44 03".
std::vector<std::string> NewCommands() {
  static test::TraceReader trace(TracePath());
  return trace.NewCommands(kSerial);
}

class FastSweepE2e : public ::testing::Test {
 protected:
  // Every test of this program shares the one started receiver.
  static void SetUpTestSuite() {
    if (library.deviceTable[0].linkOpen) return;
    setenv("KV_SIM_TRACE", TracePath().c_str(), 1);
    test::UseScene(kScene);
    ASSERT_EQ(KVAPI_InitializeEx(sim::FactoryCalibration(0.0).data(), 0), KVAPI_OK);
  }
  void SetUp() override {
    ASSERT_EQ(KVAPI_SelectDevice(0), KVAPI_OK);
    ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 0), KVAPI_OK);
    NewCommands();
  }

  struct Sweep {
    int status = 0;
    int count = 0;
    std::vector<double> dbm;
  };
  static Sweep FastSweep(const Range& r, int fftSize, int highSideOnly) {
    Sweep s;
    const int expected = KVAPI_GetFastSweepCount(r.start, r.stop, fftSize);
    EXPECT_GT(expected, 0);
    s.dbm.assign(static_cast<std::size_t>(std::max(expected, 1)), 0.0);
    s.status = KVAPI_GetFastSweep(s.dbm.data(), r.start, r.stop, &s.count, fftSize, highSideOnly);
    EXPECT_EQ(s.count, expected) << "the count equals KVAPI_GetFastSweepCount";
    return s;
  }
  // Output point nearest `f` of a trace from `start` with `count` points per 200 kHz.
  static std::size_t Nearest(double f, double start, int perChannel) {
    return static_cast<std::size_t>(std::lround((f - start) / (200e3 / perChannel)));
  }
  static int PerChannel(int fftSize) { return fftSize > 4 ? fftSize / 2 : 1; }
  // Strongest reading within [from, to] of a trace.
  static double MaxIn(const std::vector<double>& dbm, double start, int perChannel, double from,
                      double to) {
    double best = -INFINITY;
    for (std::size_t j = Nearest(from, start, perChannel);
         j <= Nearest(to, start, perChannel) && j < dbm.size(); ++j) {
      best = std::max(best, dbm[j]);
    }
    return best;
  }
};

// A tone reads its level at the point nearest its frequency, and nothing of
// it shows a few channels away, for every fftSize and range.
TEST_F(FastSweepE2e, ToneReadsItsLevelAtItsFrequency) {
  for (const Range& r : {kBelow16, kAcross150, kAbove}) {
    for (int fftSize : {1, 4, 8, 16, 32, 64, 128, 256}) {
      SCOPED_TRACE(std::string(r.name) + ", fftSize " + std::to_string(fftSize));
      if (fftSize <= 4 && r.start < 16e6) {
        std::vector<double> dbm(
            static_cast<std::size_t>(KVAPI_GetFastSweepCount(r.start, r.stop, fftSize)));
        int count = 0;
        EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), r.start, r.stop, &count, fftSize, 0),
                  KVAPI_ERR_ARGUMENT)
            << "one value a slot cannot fill the low band";
        EXPECT_TRUE(NewCommands().empty());
        continue;
      }
      const Sweep s = FastSweep(r, fftSize, 0);
      ASSERT_EQ(s.status, KVAPI_OK);
      const int per = PerChannel(fftSize);
      // One value per 200 kHz is the channel's power without flattening: a
      // tone near a channel edge reads the passband's roll-off there.
      const double tolerance = per == 1 ? 1.5 : 1.0;
      std::vector<double> tones = r.more;
      tones.push_back(r.tone);
      for (double tone : tones) {
        SCOPED_TRACE(tone);
        const std::size_t j = Nearest(tone, r.start, per);
        ASSERT_LT(j, s.dbm.size());
        EXPECT_NEAR(s.dbm[j], kToneDbm, tolerance);
        EXPECT_LT(MaxIn(s.dbm, r.start, per, tone + 1e6, tone + 3e6), kToneDbm - kClearDb);
        EXPECT_LT(MaxIn(s.dbm, r.start, per, tone - 3e6, tone - 1e6), kToneDbm - kClearDb);
      }
    }
  }
}

// With the high side alone a tone's image shows 2 x IF below it; with image
// rejection it is gone and the tone itself stays.
TEST_F(FastSweepE2e, ImageShowsOnTheHighSideAloneAndIsRejected) {
  const Range r = {"image", 875e6, 910e6, 903.771e6};
  const double image = r.tone - 2 * kIfHz;
  for (int fftSize : {16, 256}) {
    SCOPED_TRACE(fftSize);
    const int per = PerChannel(fftSize);
    const Sweep high = FastSweep(r, fftSize, 1);
    ASSERT_EQ(high.status, KVAPI_OK);
    EXPECT_GT(MaxIn(high.dbm, r.start, per, image - 300e3, image + 300e3), kToneDbm - 6.0);
    const Sweep both = FastSweep(r, fftSize, 0);
    ASSERT_EQ(both.status, KVAPI_OK);
    EXPECT_LT(MaxIn(both.dbm, r.start, per, image - 300e3, image + 300e3), kToneDbm - kClearDb);
    EXPECT_NEAR(both.dbm[Nearest(r.tone, r.start, per)], kToneDbm, 1.0);
  }
}

// The segments of the worked examples: mixer band, modulus word, and the LO
// indices of every 'N' request.
TEST_F(FastSweepE2e, SegmentPlanOfTheExamples) {
  const std::string modulus = "4C 08 00 83 21";
  struct Case {
    Range range;
    int highSideOnly;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      // Span below 20 MHz: low-side LOs 447..498, then high-side LOs 553..604.
      {{"narrow", 100e6, 110e6, 0},
       0,
       {"44 03", modulus, "4E BF 01 F2 01", modulus, "4E 29 02 5C 02"}},
      // Span of exactly 20 MHz: one segment, LOs 397..604.
      {{"20 MHz", 90e6, 110e6, 0}, 0, {"44 03", modulus, "4E 8D 01 5C 02"}},
      // Across 150 MHz: LOs 647..750 in the divided band, 750..954 in the direct band.
      {{"wide", 140e6, 180e6, 0},
       0,
       {"44 03", modulus, "4E 87 02 EE 02", "44 04", modulus, "4E EE 02 BA 03"}},
      // Below 16 MHz: the low band asks for LO 133 down to 103, then LOs 27..204.
      {{"low band", 10e6, 30e6, 0},
       0,
       {"44 03", modulus, "4E 85 00 67 00", modulus, "4E 1B 00 CC 00"}},
      {{"low band, high side", 10e6, 30e6, 0}, 1, {"44 03", modulus, "4E 1B 00 CC 00"}},
      // From 150 MHz on the direct band throughout.
      {{"direct", 150e6, 160e6, 0},
       0,
       {"44 04", modulus, "4E B9 02 EC 02", modulus, "4E 23 03 56 03"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.name);
    const Sweep s = FastSweep(c.range, 256, c.highSideOnly);
    EXPECT_EQ(s.status, KVAPI_OK);
    EXPECT_EQ(NewCommands(), c.commands);
    if (std::string(c.range.name) == "low band") {
      EXPECT_EQ(s.dbm[0], s.dbm[1]);
    }
  }
}

// Settings the slot arithmetic does not hold for are refused before anything
// is sent.
TEST_F(FastSweepE2e, UnservableSettingsAreRefusedAndNothingIsSent) {
  std::vector<double> dbm(20000);
  int count = -7;
  struct Case {
    const char* name;
    double start, stop;
    int fftSize, highSideOnly, result;
  };
  const Case cases[] = {
      {"fftSize 512", 100e6, 110e6, 512, 0, KVAPI_ERR_ARGUMENT},
      {"fftSize 6", 100e6, 110e6, 6, 0, KVAPI_ERR_ARGUMENT},
      {"fftSize 0", 100e6, 110e6, 0, 0, KVAPI_ERR_ARGUMENT},
      {"stop below start", 110e6, 100e6, 256, 0, KVAPI_ERR_FREQUENCY},
      {"negative start", -1e6, 10e6, 256, 1, KVAPI_ERR_FREQUENCY},
      {"beyond the LO index", 100e6, 14e9, 256, 0, KVAPI_ERR_FREQUENCY},
      {"not finite", NAN, 10e6, 256, 0, KVAPI_ERR_FREQUENCY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), c.start, c.stop, &count, c.fftSize, c.highSideOnly),
              c.result);
    EXPECT_EQ(count, -7);
  }
  EXPECT_EQ(KVAPI_GetFastSweep(nullptr, 100e6, 110e6, &count, 256, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), 100e6, 110e6, nullptr, 256, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_TRUE(NewCommands().empty());

  // Decimation 2, IF path 1, and clock family 1 (whose spectra are inverted).
  struct Mode {
    int decimation, ifPath, clockMode;
  };
  for (const Mode& mode : {Mode{2, 0, 0}, Mode{1, 1, 0}, Mode{1, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << mode.decimation << mode.ifPath << mode.clockMode);
    ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, mode.decimation, mode.ifPath, mode.clockMode),
              KVAPI_OK);
    NewCommands();
    EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), 100e6, 110e6, &count, 256, 0), KVAPI_ERR_ILLEGAL_MODE);
    int points = -7;
    EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, &points, 256, 0, 1, 0),
              KVAPI_ERR_ILLEGAL_MODE);
    EXPECT_EQ(points, 0);
    std::vector<int> i(26624), q(26624), i2(26624), q2(26624);
    EXPECT_EQ(KVAPI_GetFSLoopIQ(i.data(), q.data(), i2.data(), q2.data(), 100e6, 110e6, 256, 0, 0),
              KVAPI_ERR_ILLEGAL_MODE);
    const double freqs[] = {100e6};
    const int steps[] = {10};
    EXPECT_EQ(KVAPI_SetupMultiFreqSweepLoop(1, freqs, 0), KVAPI_ERR_ILLEGAL_MODE);
    EXPECT_EQ(KVAPI_GetMultiFreqIQ(1, 1, i.data(), q.data(), 0), KVAPI_ERR_ILLEGAL_MODE);
    EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(1, freqs, steps, 0), KVAPI_ERR_ILLEGAL_MODE);
    EXPECT_EQ(KVAPI_GetMultiBandIQ(1, 1, i.data(), q.data(), 0), KVAPI_ERR_ILLEGAL_MODE);
    EXPECT_TRUE(NewCommands().empty());
    EXPECT_EQ(library.deviceTable[0].loopRunning, 0);
  }
  ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 0), KVAPI_OK);
}

// Repeated sweeps of the fast-sweep loop agree with a fast sweep of the same
// range at the tone; stopping the loop leaves the receiver ready for the next
// request.
TEST_F(FastSweepE2e, FastSweepLoopAgreesWithTheFastSweep) {
  const Range& r = kLoopRange;
  for (int fftSize : {16, 256}) {
    SCOPED_TRACE(fftSize);
    const Sweep reference = FastSweep(r, fftSize, 0);
    ASSERT_EQ(reference.status, KVAPI_OK);
    const int per = PerChannel(fftSize);
    const double expected = reference.dbm[Nearest(r.tone, r.start, per)];
    EXPECT_NEAR(expected, kToneDbm, 1.0);
    NewCommands();

    int points = 0;
    ASSERT_EQ(KVAPI_SetupFastSweepLoop(r.start, r.stop, &points, fftSize, 0, 8, 0),
              reference.count);
    EXPECT_EQ(points, reference.count);
    // Tables of 52 LO indices from 553 (high side) and 447 (low side).
    EXPECT_EQ(NewCommands(),
              (std::vector<std::string>{"44 03", "59 00 33 29 02", "59 01 33 BF 01"}));
    const int size = KVAPI_GetFSLoopIQSize(r.start, r.stop, fftSize);
    ASSERT_EQ(size, 52 * 512);
    std::vector<int> iH(size), qH(size), iL(size), qL(size);
    for (int sweep = 0; sweep < 3; ++sweep) {
      SCOPED_TRACE(sweep);
      ASSERT_EQ(KVAPI_GetFSLoopIQ(iH.data(), qH.data(), iL.data(), qL.data(), r.start, r.stop,
                                  fftSize, 0, 0),
                KVAPI_OK);
      std::vector<double> trace(static_cast<std::size_t>(points));
      int count = 0;
      ASSERT_EQ(KVAPI_ProcessFSLoopData(trace.data(), iH.data(), qH.data(), iL.data(), qL.data(),
                                        r.start, r.stop, &count, fftSize, fftSize, 0),
                KVAPI_OK);
      EXPECT_EQ(count, points);
      EXPECT_NEAR(trace[Nearest(r.tone, r.start, per)], expected, 1.0);
      EXPECT_LT(MaxIn(trace, r.start, per, r.tone + 1e6, r.tone + 3e6), kToneDbm - kClearDb);
    }
    // One 'X' for the whole loop: two tables, one packet per LO index.
    EXPECT_EQ(NewCommands(), (std::vector<std::string>{"58 02 01"}));
    EXPECT_EQ(library.deviceTable[0].loopRunning, 1);
    EXPECT_NE(library.slotSpectra, nullptr);
    ASSERT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
    EXPECT_EQ(library.deviceTable[0].loopRunning, 0);
    EXPECT_EQ(library.slotSpectra, nullptr) << "stopping releases the loop's slots";
    const Sweep after = FastSweep(r, fftSize, 0);
    EXPECT_EQ(after.status, KVAPI_OK);
    EXPECT_NEAR(after.dbm[Nearest(r.tone, r.start, per)], kToneDbm, 1.0);
  }
}

// The high-side table alone: one 'Y', one table per cycle, and the low-side
// arrays are never needed.
TEST_F(FastSweepE2e, FastSweepLoopHighSideOnly) {
  const Range& r = kLoopRange;
  int points = 0;
  ASSERT_EQ(KVAPI_SetupFastSweepLoop(r.start, r.stop, &points, 256, 1, 1, 0), 6400);
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"44 03", "59 00 33 29 02"}));
  const int size = KVAPI_GetFSLoopIQSize(r.start, r.stop, 256);
  std::vector<int> iH(size), qH(size);
  std::vector<double> trace(static_cast<std::size_t>(points));
  for (int sweep = 0; sweep < 2; ++sweep) {
    ASSERT_EQ(KVAPI_GetFSLoopIQ(iH.data(), qH.data(), nullptr, nullptr, r.start, r.stop, 256, 1, 0),
              KVAPI_OK);
    int count = 0;
    ASSERT_EQ(KVAPI_ProcessFSLoopData(trace.data(), iH.data(), qH.data(), nullptr, nullptr, r.start,
                                      r.stop, &count, 256, 256, 1),
              KVAPI_OK);
    EXPECT_NEAR(trace[Nearest(r.tone, r.start, 128)], kToneDbm, 1.0);
  }
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"58 01 01"}));
  ASSERT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
}

// Each multi-frequency capture holds the packets of the table its segment
// number names: the tone of that frequency, at its level and frequency, by
// both post-processing exports.
TEST_F(FastSweepE2e, MultiFrequencyCapturesCarryTheirSegmentNumbers) {
  const double freqs[] = {104.5123e6, 152.347e6};
  ASSERT_EQ(KVAPI_SetupMultiFreqSweepLoop(2, freqs, 0), KVAPI_OK);
  // First LO indices 522 + 54 = 576 and 761 + 54 = 815.
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"59 00 00 40 02", "59 01 00 2F 03"}));
  constexpr int kPackets = 8;
  std::vector<int> i(kPackets * 512), q(kPackets * 512);
  std::vector<double> dbm(128), freq(128);
  for (int fetch = 0; fetch < 6; ++fetch) {
    SCOPED_TRACE(fetch);
    const int segment = KVAPI_GetMultiFreqIQ(2, kPackets, i.data(), q.data(), 0);
    ASSERT_EQ(segment, fetch % 2);
    const double tone = freqs[segment];
    ASSERT_EQ(KVAPI_ProcessLoopPatch(dbm.data(), freq.data(), i.data(), q.data(), nullptr, nullptr,
                                     tone, 256, 0),
              KVAPI_OK);
    std::size_t peak = std::max_element(dbm.begin(), dbm.end()) - dbm.begin();
    EXPECT_NEAR(dbm[peak], kToneDbm, 1.0);
    EXPECT_NEAR(freq[peak], tone, 486111.1 / 256);
    ASSERT_EQ(
        KVAPI_ProcessData(dbm.data(), freq.data(), i.data(), q.data(), tone, kPackets * 512, 256),
        KVAPI_OK);
    peak = std::max_element(dbm.begin(), dbm.end()) - dbm.begin();
    EXPECT_NEAR(dbm[peak], kToneDbm, 1.0);
    EXPECT_NEAR(freq[peak], tone, 486111.1 / 256);
  }
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"58 02 08"}));
  ASSERT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
}

// Multi-band captures: one per band in turn, each the band's length, with the
// band's tone in it.
TEST_F(FastSweepE2e, MultiBandCapturesFollowTheBands) {
  const double freqs[] = {103e6, 150e6};
  const int steps[] = {10, 20};
  ASSERT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, 0), KVAPI_OK);
  // LO indices from 569 (count byte 9) and 804 (count byte 19).
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"59 00 09 39 02", "59 01 13 24 03"}));
  constexpr int kPackets = 2;
  std::vector<int> i(20 * kPackets * 512), q(20 * kPackets * 512);
  const double tones[] = {104.5123e6, 152.347e6};
  std::vector<double> dbm(128), freq(128);
  for (int fetch = 0; fetch < 4; ++fetch) {
    SCOPED_TRACE(fetch);
    std::fill(i.begin(), i.end(), 0x7FFF0000);
    const int band = KVAPI_GetMultiBandIQ(2, kPackets, i.data(), q.data(), 0);
    ASSERT_EQ(band, fetch % 2);
    const std::size_t pairs = static_cast<std::size_t>(steps[band]) * kPackets * 512;
    EXPECT_NE(i[pairs - 1], 0x7FFF0000) << "the band's pairs are written";
    if (pairs < i.size()) {
      EXPECT_EQ(i[pairs], 0x7FFF0000) << "and nothing past them";
    }
    // The LO step whose channel holds the tone.
    const int step = static_cast<int>(std::floor(tones[band] / 200e3)) -
                     static_cast<int>(std::floor(freqs[band] / 200e3));
    const std::size_t at = static_cast<std::size_t>(step) * kPackets * 512;
    ASSERT_EQ(KVAPI_ProcessLoopPatch(dbm.data(), freq.data(), i.data() + at, q.data() + at, nullptr,
                                     nullptr, tones[band], 256, 0),
              KVAPI_OK);
    const std::size_t peak = std::max_element(dbm.begin(), dbm.end()) - dbm.begin();
    EXPECT_NEAR(dbm[peak], kToneDbm, 1.0);
    EXPECT_NEAR(freq[peak], tones[band], 486111.1 / 256);
  }
  EXPECT_EQ(NewCommands(), (std::vector<std::string>{"58 02 02"}));
  ASSERT_EQ(KVAPI_StopStreamingData(0), KVAPI_OK);
  EXPECT_TRUE(NewCommands().size() == 1);
  const Sweep after = FastSweep(kLoopRange, 256, 0);
  EXPECT_EQ(after.status, KVAPI_OK);
}

}  // namespace
}  // namespace kv
