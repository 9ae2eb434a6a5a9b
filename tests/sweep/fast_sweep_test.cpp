// The fast sweep's arithmetic, the post-processing of loop captures on
// synthetic data, and the sweep and loop exchanges against a scripted pump:
// failed segments, bands that come out of turn, refusals that send nothing.
#include "api/sweep/fast_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "api/control/amplitude.h"
#include "api/dsp/capture_loops.h"
#include "api/link/device_table.h"
#include "api/sweep/post_processing.h"
#include "fake_pump.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "test_support.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;
using test::CommandOf;
using test::FakePump;

// This program's scratch record, prepared for the fast sweep.
constexpr int kRecord = 6;
constexpr double kTwoPi = 6.283185307179586;

class FastSweepUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVAPI_SelectDevice(kRecord), KVAPI_OK);
    DeviceContext& r = library.deviceTable[kRecord];
    r.clockMode = 0;
    r.ifPath = 0;
    r.decimation = 1;
    r.oscillatorRatio = 1.0;
    std::fill(std::begin(r.ifResponse0), std::end(r.ifResponse0), 1.0);
  }
  static std::string PipePath() {
    return test::RuntimeDir() + "/fake-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Commands of the messages a pump received, in order.
  static std::vector<Bytes> Commands(FakePump& pump) {
    std::vector<Bytes> out;
    for (const Bytes& m : pump.Messages()) out.push_back(CommandOf(m));
    return out;
  }
};

// A complex tone of amplitude `amplitude` (full scale 1.0) at `hz`, sampled at
// `rate`, as raw pairs.
void Tone(double hz, double amplitude, double rate, std::vector<std::int32_t>& i,
          std::vector<std::int32_t>& q) {
  for (std::size_t k = 0; k < i.size(); ++k) {
    const double phase = kTwoPi * hz * static_cast<double>(k) / rate;
    i[k] = static_cast<std::int32_t>(std::lround(amplitude * 32767 * std::cos(phase)));
    q[k] = static_cast<std::int32_t>(std::lround(amplitude * 32767 * std::sin(phase)));
  }
}

TEST_F(FastSweepUnit, CountsAndRefusals) {
  struct Case {
    double start, stop;
    int fftSize, count;
  };
  const Case cases[] = {
      {100e6, 120e6, 256, 12800},
      {100e6, 120e6, 4, 100},
      {100e6, 120e6, 1, 100},
      {100e6, 110e6, 256, 6400},
      {100e6, 110e6, 16, 400},
      {100e6, 100.1e6, 8, 2},
      {1e6, 4.4e9, 256, 2815360},
      {100e6, 120e6, 512, KVAPI_ERR_ARGUMENT},
      {100e6, 120e6, 6, KVAPI_ERR_ARGUMENT},
      {100e6, 120e6, 0, KVAPI_ERR_ARGUMENT},
      {100e6, 120e6, -8, KVAPI_ERR_ARGUMENT},
      {120e6, 100e6, 256, KVAPI_ERR_FREQUENCY},
      {100e6, 100e6, 256, KVAPI_ERR_FREQUENCY},
      {-1.0, 100e6, 256, KVAPI_ERR_FREQUENCY},
      {0.0, 1e300, 256, KVAPI_ERR_FREQUENCY},
      {0.0, INFINITY, 256, KVAPI_ERR_FREQUENCY},
      {NAN, 100e6, 256, KVAPI_ERR_FREQUENCY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVAPI_GetFastSweepCount(c.start, c.stop, c.fftSize), c.count)
        << c.start << " " << c.stop << " " << c.fftSize;
  }
  FastSweepPlan plan;
  ASSERT_EQ(PlanFastSweep(100e6, 110e6, 256, &plan), KVAPI_OK);
  EXPECT_EQ(plan.startIndex, 500);
  EXPECT_EQ(plan.stopIndex, 551) << "a stop on the raster still moves one index up";
  EXPECT_EQ(plan.nSlots, 158);
  EXPECT_EQ(plan.lowCount, 0);
  ASSERT_EQ(PlanFastSweep(10e6, 30e6, 16, &plan), KVAPI_OK);
  EXPECT_EQ(plan.lowCount, 30);
  EXPECT_EQ(plan.m, 8);
}

TEST_F(FastSweepUnit, PacketPowerAndBinCorrection) {
  std::vector<std::int32_t> i(256, 3), q(256, -4);
  EXPECT_DOUBLE_EQ(PacketTailPower(i.data(), q.data(), 0.5), 25.0 * 0.25);
  i.assign(256, -32768);
  q.assign(256, -32768);
  EXPECT_DOUBLE_EQ(PacketTailPower(i.data(), q.data(), 1.0 / 32768), 2.0);

  DeviceContext& r = library.deviceTable[kRecord];
  for (std::size_t k = 0; k < 51; ++k) r.ifResponse0[k] = 1.0 + 0.01 * static_cast<double>(k);
  // Value 0: the IF centre, entry 23 (119000 / 5000), passband -0.6 dB.
  EXPECT_NEAR(FastBinCorrection(r, 0, 128), std::pow(10.0, 0.06) * r.ifResponse0[23], 1e-12);
  // Value 10 of 128: bin +10 lies 18988.7 Hz below the IF centre: entry 20, and
  // the passband interpolated at 1.5625 entries (-0.54375 dB).
  EXPECT_NEAR(FastBinCorrection(r, 10, 128), std::pow(10.0, 0.054375) * r.ifResponse0[20], 1e-6);
  // Value 118 of 128 is bin -10, as far above: entry 27, the same passband.
  EXPECT_NEAR(FastBinCorrection(r, 118, 128), std::pow(10.0, 0.054375) * r.ifResponse0[27], 1e-6);
  // Value 2 of 4 is bin -2, 121527.8 Hz above: entry 48, passband entry 10 (-0.6 dB).
  EXPECT_NEAR(FastBinCorrection(r, 2, 4), std::pow(10.0, 0.06) * r.ifResponse0[48], 1e-6);
}

// With four values a slot holds bins -2..1: an offset near +100 kHz, which
// rounds to bin +2, reads bin +1 and never wraps round to bin -2.
TEST_F(FastSweepUnit, FourValuesReadTheNearestBinThatExists) {
  std::vector<double> slots(158 * 4, 0.0);
  // 100 MHz reads slot 106 (LO 110.6 MHz) 94444 Hz above its centre: 1.55 bins.
  slots[106 * 4 + 1] = 1.0;   // bin +1
  slots[106 * 4 + 2] = 1e-6;  // bin -2, 121.5 kHz below
  double dbm = 0.0;
  ReadSlotTrace(&dbm, 100e6, 1, 500, 4, true, slots.data(), 158);
  EXPECT_DOUBLE_EQ(dbm, RawPowerToDbm(1.0, 100e6));
}

// The Welch average of the worked example (4096 pairs, fftSize 256: 113
// segments at a hop of 32, the last ending at pair 3839) reads a bin-centred
// tone at its level and labels the points from the channel's middle.
TEST_F(FastSweepUnit, ProcessDataLevelAxisAndReach) {
  constexpr int kN = 256;
  const double rate = 486111.111111111;
  const double bin = rate / kN;
  std::vector<std::int32_t> i(4096), q(4096);
  // Bin +5 after the 5556 Hz shift up.
  Tone(5 * bin - 5556.0, 0.5, rate, i, q);
  // Pairs past 3839 are never read: garbage there changes nothing.
  std::vector<std::int32_t> i2 = i, q2 = q;
  std::fill(i2.begin() + 3840, i2.end(), 32767);
  std::fill(q2.begin() + 3840, q2.end(), -32768);
  std::vector<double> dbm(kN / 2), freq(kN / 2), dbm2(kN / 2), freq2(kN / 2);
  ASSERT_EQ(KVAPI_ProcessData(dbm.data(), freq.data(), i.data(), q.data(), 100.05e6, 4096, kN),
            KVAPI_OK);
  ASSERT_EQ(KVAPI_ProcessData(dbm2.data(), freq2.data(), i2.data(), q2.data(), 100.05e6, 4096, kN),
            KVAPI_OK);
  EXPECT_EQ(dbm, dbm2);
  EXPECT_DOUBLE_EQ(freq[64], 100.1e6);
  EXPECT_NEAR(freq[0], 100.1e6 - 64 * 486111.1111 / kN, 1e-6);
  const double expected = RawPowerToDbm(0.25 * (32767.0 / 32768) * (32767.0 / 32768), 100.05e6);
  EXPECT_NEAR(dbm[64 + 5], expected, 0.02);
  EXPECT_EQ(std::max_element(dbm.begin(), dbm.end()) - dbm.begin(), 64 + 5);

  // Refused, nothing written.
  std::vector<double> untouched(kN / 2, 7.0);
  EXPECT_EQ(KVAPI_ProcessData(untouched.data(), freq.data(), i.data(), q.data(), 100e6, 511, kN),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcessData(untouched.data(), freq.data(), i.data(), q.data(), 100e6, 4096, 96),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcessData(untouched.data(), freq.data(), i.data(), q.data(), 100e6, 4096, 0),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcessData(untouched.data(), freq.data(), nullptr, q.data(), 100e6, 4096, kN),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcessData(untouched.data(), freq.data(), i.data(), q.data(), NAN, 4096, kN),
            KVAPI_ERR_FREQUENCY);
  EXPECT_EQ(untouched, std::vector<double>(kN / 2, 7.0));
  // The smallest capture: fftSize + 256 pairs, one segment.
  EXPECT_EQ(KVAPI_ProcessData(dbm.data(), freq.data(), i.data(), q.data(), 100e6, 512, kN),
            KVAPI_OK);
}

// A patch uses pairs 256..256 + N - 1 only; the second capture is compared
// mirrored; the axis is divided by the oscillator ratio.
TEST_F(FastSweepUnit, ProcessLoopPatchMirrorAndAxis) {
  constexpr int kN = 256;
  const double rate = 486111.1;
  const double bin = rate / kN;
  std::vector<std::int32_t> i1(1024), q1(1024), i2(1024), q2(1024);
  Tone(5 * bin - 5555.556, 0.5, rate, i1, q1);    // first capture: bin +5
  Tone(-5 * bin - 5555.556, 0.05, rate, i2, q2);  // second: bin -5, 20 dB lower
  std::vector<std::int32_t> g1 = i1, h1 = q1;
  std::fill(g1.begin(), g1.begin() + 256, 32767);
  std::fill(g1.begin() + 512, g1.end(), -32768);
  std::vector<double> dbm(kN / 2), freq(kN / 2), alone(kN / 2), garbage(kN / 2);
  ASSERT_EQ(KVAPI_ProcessLoopPatch(alone.data(), freq.data(), i1.data(), q1.data(), nullptr,
                                   nullptr, 100.05e6, kN, 0x100),
            KVAPI_OK)
      << "only the flag's low byte counts";
  ASSERT_EQ(KVAPI_ProcessLoopPatch(garbage.data(), freq.data(), g1.data(), h1.data(), nullptr,
                                   nullptr, 100.05e6, kN, 0),
            KVAPI_OK);
  EXPECT_EQ(alone, garbage);
  ASSERT_EQ(KVAPI_ProcessLoopPatch(dbm.data(), freq.data(), i1.data(), q1.data(), i2.data(),
                                   q2.data(), 100.05e6, kN, 1),
            KVAPI_OK);
  // Bin +5 keeps the lower reading: the second capture's mirror bin -5.
  EXPECT_NEAR(dbm[64 + 5], alone[64 + 5] - 20.0, 0.1);
  // Where the second capture is empty the combination reads it.
  EXPECT_LT(dbm[64 - 5], alone[64 - 5]);
  EXPECT_DOUBLE_EQ(freq[64], 100.1e6);

  // A receiver whose reference runs 20 ppm fast has ratio 1 / (1 + 20e-6):
  // the axis moves up to where the receiver really was.
  library.deviceTable[kRecord].oscillatorRatio = 1.0 / (1.0 + 20e-6);
  ASSERT_EQ(KVAPI_ProcessLoopPatch(dbm.data(), freq.data(), i1.data(), q1.data(), nullptr, nullptr,
                                   1.5e9, kN, 0),
            KVAPI_OK);
  EXPECT_NEAR(freq[64], 1.5001e9 * (1.0 + 20e-6), 1e-3);
  EXPECT_NEAR(freq[65] - freq[64], 486111.111 / kN * (1.0 + 20e-6), 1e-6);

  std::vector<double> untouched(kN, 7.0);
  for (int fftSize : {512, 96, 1, 0, -256}) {
    EXPECT_EQ(KVAPI_ProcessLoopPatch(untouched.data(), untouched.data(), i1.data(), q1.data(),
                                     nullptr, nullptr, 100e6, fftSize, 0),
              -1)
        << fftSize;
  }
  EXPECT_EQ(KVAPI_ProcessLoopPatch(untouched.data(), untouched.data(), i1.data(), q1.data(),
                                   nullptr, nullptr, 100e6, kN, 1),
            -1)
      << "the second capture is missing";
  EXPECT_EQ(untouched, std::vector<double>(kN, 7.0));
}

// A segment whose packets stop coming fills none of its slots; the sweep still
// writes every point (those that read its slots are minus infinity) and says
// 106, also when the points it returns did not need that segment.
TEST_F(FastSweepUnit, FailedSegmentGives106AfterWritingEveryPoint) {
  DeviceContext& record = library.deviceTable[kRecord];
  struct Case {
    int shortRequest;  // 1: the low-side segment, 2: the high-side one
    int highSideOnly;
    bool finite;  // what the points read
  };
  for (const Case& c : {Case{1, 1, true}, Case{2, 1, false}, Case{1, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.shortRequest << " " << c.highSideOnly);
    int requests = 0;
    FakePump pump(record, PipePath(), [&](FakePump& p, const Bytes& message) {
      const Bytes command = CommandOf(message);
      if (command.empty() || command[0] != 'N') return;
      const int packets = ++requests == c.shortRequest ? 10 : 52;
      Bytes packet(2048);
      for (std::size_t k = 0; k < packet.size(); ++k) {
        packet[k] = static_cast<std::uint8_t>(k * 37 % 251);  // small values, no empty bin
      }
      // Paced as a receiver steps, so the pipe never has to hold the backlog.
      for (int k = 0; k < packets; ++k) {
        p.Reply(packet);
        platform::SleepMs(2);
      }
    });
    std::vector<double> dbm(6400, 1.0);
    int count = 0;
    const std::uint64_t start = platform::TickCountMs();
    EXPECT_EQ(KVAPI_GetFastSweep(dbm.data(), 100e6, 110e6, &count, 256, c.highSideOnly),
              KVAPI_ERR_NO_DATA);
    EXPECT_LT(platform::TickCountMs() - start, 5000u);
    EXPECT_EQ(count, 6400);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(std::count(dbm.begin(), dbm.end(), 1.0), 0) << "every point written";
    if (c.finite) {
      EXPECT_TRUE(std::all_of(dbm.begin(), dbm.end(), [](double v) { return std::isfinite(v); }));
    } else {
      EXPECT_EQ(std::count(dbm.begin(), dbm.end(), -INFINITY), 6400);
    }
    EXPECT_EQ(library.slotSpectra, nullptr);
  }
}

// The multi-band fetch takes the band the receiver actually sent: its pair
// count, and the prediction of the next band.
TEST_F(FastSweepUnit, MultiBandFetchFollowsTheBandReceived) {
  DeviceContext& record = library.deviceTable[kRecord];
  auto capture = [](int band, int units, std::uint8_t value) {
    Bytes header = {0xE1, 0x1E, static_cast<std::uint8_t>(band),
                    static_cast<std::uint8_t>(units - 1)};
    return std::make_pair(header, Bytes(static_cast<std::size_t>(units) * 2048, value));
  };
  FakePump pump(record, PipePath(), [&](FakePump& p, const Bytes& message) {
    const Bytes command = CommandOf(message);
    if (command.empty() || command[0] != 'X') return;
    // Band 1 (4 LO steps) comes first, then band 0 (2 steps), then band 1.
    for (auto [band, units, value] :
         {std::tuple{1, 4, 0x11}, std::tuple{0, 2, 0x22}, std::tuple{1, 4, 0x33}}) {
      auto [header, data] = capture(band, units, static_cast<std::uint8_t>(value));
      p.Reply(header);
      p.Reply(data);
    }
  });
  const double freqs[] = {100e6, 200e6};
  const int steps[] = {2, 4};
  ASSERT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, kRecord), KVAPI_OK);
  std::vector<int> i(4 * 512 + 1, -1), q(4 * 512 + 1, -1);
  EXPECT_EQ(KVAPI_GetMultiBandIQ(2, 1, i.data(), q.data(), kRecord), 1);
  EXPECT_EQ(i[4 * 512 - 1], 0x1111) << "all of band 1's pairs, not band 0's 1024";
  EXPECT_EQ(i[4 * 512], -1);
  EXPECT_EQ(library.expectedBand, 1);
  std::fill(i.begin(), i.end(), -1);
  EXPECT_EQ(KVAPI_GetMultiBandIQ(2, 1, i.data(), q.data(), kRecord), 0);
  EXPECT_EQ(i[2 * 512 - 1], 0x2222);
  EXPECT_EQ(i[2 * 512], -1) << "band 0 is 1024 pairs";
  EXPECT_EQ(KVAPI_GetMultiBandIQ(2, 1, i.data(), q.data(), kRecord), 1);
  EXPECT_EQ(i[4 * 512 - 1], 0x3333);
  // 'Y' with count bytes 1 and 3 from LO indices 554 and 1054, one 'X' of 2 bands.
  const std::vector<Bytes> sent = Commands(pump);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Bytes{'Y', 0, 1, 0x2A, 0x02}));
  EXPECT_EQ(sent[1], (Bytes{'Y', 1, 3, 0x1E, 0x04}));
  EXPECT_EQ(sent[2], (Bytes{'X', 2, 1}));
  record.loopRunning = 0;
}

// Arguments the loops cannot serve: a clear result and nothing sent.
TEST_F(FastSweepUnit, LoopRefusalsSendNothing) {
  DeviceContext& record = library.deviceTable[kRecord];
  FakePump pump(record, PipePath(), nullptr);
  std::vector<int> i(65536), q(65536);
  int points = -1;
  // 100..130 MHz: 152 LO indices a table, beyond the 128 units of one capture.
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 130e6, &points, 256, 0, 1, kRecord),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(points, 0);
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 130e6, 256), KVAPI_ERR_ARGUMENT);
  // fftSize 512 takes 2 packets an LO index (102 x 2 > 128), 1024 takes 3.
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 120e6, 512), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 110e6, 1024), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 110e6, 256), 26624);
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 112e6, 512), 62 * 2 * 512);
  EXPECT_EQ(KVAPI_GetFSLoopIQSize(100e6, 110e6, 48), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, &points, 256, 2, 1, kRecord),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, &points, 256, 0, 0, kRecord),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, nullptr, 256, 0, 1, kRecord),
            KVAPI_ERR_ARGUMENT);
  // The low-side table of a start below 10.6 MHz would name negative LO indices.
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(5e6, 15e6, &points, 256, 0, 1, kRecord), KVAPI_ERR_FREQUENCY);
  EXPECT_EQ(KVAPI_SetupFastSweepLoop(100e6, 110e6, &points, 256, 0, 1, 8), KVAPI_ERR_DEVICE_INDEX);
  EXPECT_EQ(KVAPI_GetFSLoopIQ(i.data(), q.data(), nullptr, nullptr, 100e6, 110e6, 256, 0, kRecord),
            KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(
      KVAPI_GetFSLoopIQ(i.data(), q.data(), i.data(), q.data(), 100e6, 130e6, 256, 0, kRecord),
      KVAPI_ERR_ARGUMENT);

  const double freqs[16] = {100e6, 200e6};
  int steps[16] = {10, 20};
  EXPECT_EQ(KVAPI_SetupMultiFreqSweepLoop(0, freqs, kRecord), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_SetupMultiFreqSweepLoop(1, nullptr, kRecord), KVAPI_ERR_ARGUMENT);
  const double unreachable[] = {100e6, 14e9};
  EXPECT_EQ(KVAPI_SetupMultiFreqSweepLoop(2, unreachable, kRecord), KVAPI_ERR_FREQUENCY);
  EXPECT_EQ(KVAPI_GetMultiFreqIQ(1, 129, i.data(), q.data(), kRecord), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetMultiFreqIQ(1, 0, i.data(), q.data(), kRecord), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetMultiFreqIQ(0, 1, i.data(), q.data(), kRecord), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(16, freqs, steps, kRecord), -2);
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(0, freqs, steps, kRecord), -2);
  // A bad second band refuses the whole setup before the first table goes out.
  steps[1] = 126;
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, kRecord), -1);
  steps[1] = 0;
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, kRecord), -1);
  steps[1] = -5;
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, kRecord), -1);
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(2, unreachable, steps, kRecord), -1);
  steps[1] = 20;
  EXPECT_EQ(KVAPI_SetupMultiBandSweepLoop(2, unreachable, steps, kRecord), KVAPI_ERR_FREQUENCY);
  EXPECT_TRUE(pump.Messages().empty());

  // A band of 20 LO indices with 7 packets is 140 units: more than one capture holds.
  ASSERT_EQ(KVAPI_SetupMultiBandSweepLoop(2, freqs, steps, kRecord), KVAPI_OK);
  ASSERT_TRUE(pump.AwaitMessages(2));
  EXPECT_EQ(KVAPI_GetMultiBandIQ(2, 7, i.data(), q.data(), kRecord), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_GetMultiBandIQ(3, 1, i.data(), q.data(), kRecord), KVAPI_ERR_ARGUMENT)
      << "more bands than the setup loaded";
  platform::SleepMs(50);
  EXPECT_EQ(pump.Messages().size(), 2u);
  EXPECT_EQ(record.loopRunning, 0);
}

// The loop's processing recreates slots made for another range at the size
// its own arguments need, and refuses an m that the captures cannot hold.
TEST_F(FastSweepUnit, LoopProcessingSizesItsOwnSlots) {
  const int size = KVAPI_GetFSLoopIQSize(100e6, 120e6, 64);
  ASSERT_EQ(size, 102 * 512);
  std::vector<int> iH(size), qH(size), iL(size), qL(size);
  Tone(20e3, 0.5, 486111.1, iH, qH);
  Tone(-20e3, 0.5, 486111.1, iL, qL);
  ASSERT_TRUE(RecreateSlotSpectra(10));  // as a setup for a short range would leave it
  std::vector<double> out(3200, 1.0);
  int count = 0;
  ASSERT_EQ(KVAPI_ProcessFSLoopData(out.data(), iH.data(), qH.data(), iL.data(), qL.data(), 100e6,
                                    120e6, &count, 64, 64, 0),
            KVAPI_OK);
  EXPECT_EQ(count, 3200);
  EXPECT_EQ(library.slotSpectraSize, static_cast<std::size_t>(102 + 106) * 32);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }));
  // fftSize 512 wants 512 pairs after the settling pairs; one packet has 256.
  EXPECT_EQ(KVAPI_ProcessFSLoopData(out.data(), iH.data(), qH.data(), iL.data(), qL.data(), 100e6,
                                    102e6, &count, 512, 64, 0),
            KVAPI_ERR_ARGUMENT);
  library.deviceTable[kRecord].clockMode = 1;
  EXPECT_EQ(KVAPI_ProcessFSLoopData(out.data(), iH.data(), qH.data(), iL.data(), qL.data(), 100e6,
                                    120e6, &count, 64, 64, 0),
            KVAPI_ERR_ILLEGAL_MODE);
  ReleaseSlotSpectra();
}

}  // namespace
}  // namespace kv
