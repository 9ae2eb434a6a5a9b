/*
 * Checks the tracking generator's sweep plan, the commands a sweep sends over two separate links
 * and the levels it computes from the reply. Record 0 owns the generator and record 3 is the
 * current receiver: generator settings must appear on the first link, and sync, pattern and
 * capture commands on the second. SteppedReplies plays the receiver's side and answers the final
 * 'N' command with one packet per point, while TailTone gives each packet a known level. Both
 * records live in the shared library object, so the fixture resets them before each test.
 */
#include "api/control/tracking_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "api/link/transport.h"
#include "control_test_util.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "stepped_reply_util.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;

struct PlanCase {
  double start, step;
  int n;
  int ifPath;
  int result;
  // These four are compared only when result is KVAPI_OK, so the zeros in the refused rows are
  // mere filling.
  int first, second, a, b;
};

TEST(TgSweepPlan, PositionsAndStepPatternFromTheTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // Positions count 200 kHz: 1 MHz is position 5 and 500 MHz is 2500. a is the number of steps per
  // position, 200 / 10 = 20 or 200 / 5 = 40; where both positions are equal, a is 1 and b is n -
  // 1. In the 50-point row b = 6 is the 30 kHz past 1.1 MHz in steps of 5 kHz.
  const PlanCase cases[] = {
      // Even half-position: the positions come out reversed.
      {1e6, 1e4, 101, 0, KVAPI_OK, 9, 5, 20, 0},
      {1e6, 1e4, 101, 1, KVAPI_OK, 9 - 39, 5 - 39, 20, 0},
      // Odd half-position; both positions equal: one LO step for all points.
      {1150000, 1e4, 10, 0, KVAPI_OK, 6, 6, 1, 9},
      // Steps above 200 kHz: pattern 217 and positions recomputed.
      {1e6, 250000, 5, 0, KVAPI_OK, 5, 10, 217, 3},
      // Odd half-position with an offset into it.
      {1130000, 5000, 3, 0, KVAPI_OK, 6, 6, 1, 2},
      {1130000, 5000, 50, 0, KVAPI_OK, 6, 7, 40, 6},
      // One point.
      {5e8, 1e4, 1, 0, KVAPI_OK, 2501, 2500, 20, 0},
      // Refused.
      {1e6, 1e4, 0, 0, KVAPI_ERR_ARGUMENT, 0, 0, 0, 0},
      {1e6, 1e4, -5, 0, KVAPI_ERR_ARGUMENT, 0, 0, 0, 0},
      {1e6, 1e4, 65536, 0, KVAPI_ERR_ARGUMENT, 0, 0, 0, 0},
      {1e6, 9.99, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {1e6, 0, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {1e6, -1e4, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {-1, 1e4, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {std::nan(""), 1e4, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {1e6, inf, 10, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},
      {1e6, 1e9, 65535, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},  // stop beyond 32 bits of 10 Hz
      {14e9, 1e4, 2, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},      // positions beyond 16 bits
      {1e6, 8e9, 2, 0, KVAPI_ERR_FREQUENCY, 0, 0, 0, 0},       // pattern b beyond 16 bits
  };
  // The count limit is tried on both sides: 65536 points fail as an argument, while 65535 pass
  // that check and are refused for their stop frequency.
  for (const PlanCase& c : cases) {
    TgSweepPlan plan;
    plan.first = -999;
    const int result = PlanTgSweep(c.start, c.step, c.n, c.ifPath, &plan);
    EXPECT_EQ(result, c.result) << c.start << " " << c.step << " " << c.n;
    if (result != KVAPI_OK) {
      EXPECT_EQ(plan.first, -999) << "untouched on a refusal";
      continue;
    }
    EXPECT_EQ(plan.first, c.first) << c.start << " " << c.step << " " << c.n;
    EXPECT_EQ(plan.second, c.second) << c.start << " " << c.step << " " << c.n;
    EXPECT_EQ(plan.a, c.a) << c.start << " " << c.step << " " << c.n;
    EXPECT_EQ(plan.b, c.b) << c.start << " " << c.step << " " << c.n;
  }
}

// Record 0 carries the generator, record 3 is the receiver that sweeps: the
// two pipes show which command went where.
class TrackingGenerator : public ::testing::Test {
 protected:
  static constexpr int kReceiver = 3;
  void SetUp() override {
    for (int k = 0; k < kMaxDevices; ++k) test::ResetRecord(library.deviceTable[k]);
    // The generator's record is not the current one, so code that looked for the generator in the
    // current record would fail here.
    library.deviceTable[0].tgPresent = 1;
    library.currentDevice = &receiver();
  }
  void TearDown() override {
    library.deviceTable[0].tgPresent = 0;
    library.currentDevice = nullptr;
  }
  static DeviceContext& generator() { return library.deviceTable[0]; }
  static DeviceContext& receiver() { return library.deviceTable[kReceiver]; }

  static std::vector<int> Opcodes(const test::Session& session) {
    std::vector<int> opcodes;
    for (const Bytes& r : session.Requests()) opcodes.push_back(r[0]);
    return opcodes;
  }
  // ASSERT cannot be used in a function that returns a value, so a message that does not parse is
  // only reported and the function goes on.
  static std::uint32_t ReplyLengthOf(const Bytes& message) {
    protocol::PipeRequest request;
    EXPECT_EQ(protocol::ParsePipeRequest(message.data(), message.size(), &request),
              protocol::ParseStatus::Ok);
    return request.replyLength;
  }
};

// These plain bytes do not follow the protocol header, so a changed opcode value there makes the
// tests fail.
constexpr int kTg = 0xFB;
constexpr int kOnly = 0xF3;
constexpr int kRead = 0xF5;

TEST_F(TrackingGenerator, FixedFrequencyAndAttenuation) {
  test::Session tg(generator());
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_OK);
  // Frequencies go out in tens of Hz, low byte first: 1e9 / 10 = 0x05F5E100 becomes 00 E1 F5 05.
  EXPECT_EQ(tg.Commands(), (std::vector<Bytes>{{'F', 0x00, 0xE1, 0xF5, 0x05}, {'A', 0x0A}}));
  EXPECT_EQ(Opcodes(tg), (std::vector<int>{kTg, kTg}));
  // 12345678.9 is cut, not rounded, and only the low byte of the attenuation 0x1FF is sent.
  EXPECT_EQ(KVAPI_SetTGFreqAtten(123456789.0, 0x1FF), KVAPI_OK);  // 12345678 tens of Hz
  EXPECT_EQ(tg.Commands(), (std::vector<Bytes>{{'F', 0x4E, 0x61, 0xBC, 0x00}, {'A', 0xFF}}));

  // -1 Hz would turn into 0 once divided by ten and cut, so the sign has to be checked before
  // that. 4.3e10 / 10 is just above the 32-bit limit of 4294967295.
  for (double refused : {-10.0, -1.0, 4.3e10, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(KVAPI_SetTGFreqAtten(refused, 0), KVAPI_ERR_FREQUENCY) << refused;
  }
  generator().tgPresent = 0;
  EXPECT_EQ(KVAPI_SetTGFreqAtten(1e9, 10), KVAPI_ERR_NO_TG);
  // Covers the refused frequencies too, since no commands were taken from the session in between.
  EXPECT_TRUE(tg.Commands().empty());
}

TEST_F(TrackingGenerator, SyncOffGoesToTheCurrentReceiver) {
  test::Session tg(generator());
  test::Session rx(receiver());
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_OK);
  EXPECT_EQ(rx.Commands(), (std::vector<Bytes>{{'O', 0}, {'G', 0, 0, 0, 0}}));
  EXPECT_TRUE(tg.Commands().empty());
}

struct SequenceCase {
  double start, step;
  int n;
  int ifPath;
  // 'G' carries the plan's a and b, and 'N' its first and second position, each as two bytes with
  // the low one first: 217 goes out as D9 00.
  Bytes rxPattern, rxSteps;
};

TEST_F(TrackingGenerator, SweepSendsTheGeneratorPlanAndTheSteppedCapture) {
  const SequenceCase cases[] = {
      {1e6, 1e4, 101, 0, {'G', 20, 0, 0, 0}, {'N', 9, 0, 5, 0}},
      // IF path 1 shifts both positions by 39; -30 and -34 go out as E2 00, DE 00.
      {1e6, 1e4, 101, 1, {'G', 20, 0, 0, 0}, {'N', 0xE2, 0x00, 0xDE, 0x00}},
      {1150000, 1e4, 10, 0, {'G', 1, 0, 9, 0}, {'N', 6, 0, 6, 0}},
      {1e6, 250000, 5, 0, {'G', 0xD9, 0, 3, 0}, {'N', 5, 0, 10, 0}},
  };
  for (const SequenceCase& c : cases) {
    test::Session tg(generator());
    test::Session rx(receiver(), test::SteppedReplies('N', [](int, int t, int* i, int* q) {
                       test::TailTone(1000.0, 3, t, i, q);
                     }));
    receiver().ifPath = c.ifPath;
    std::vector<double> levels(static_cast<std::size_t>(c.n));
    ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), c.start, c.step, c.n, 10), KVAPI_OK) << c.start;
    // The count goes out in both byte orders: for 101 points the generator's 'L' ends in 00 65,
    // while its 'G' carries 65 00.
    const auto lo = static_cast<std::uint8_t>(c.n & 0xFF);
    const auto hi = static_cast<std::uint8_t>(c.n >> 8);
    std::uint8_t start[4], step[4];
    for (int k = 0; k < 4; ++k) {
      start[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(c.start / 10) >> (8 * k));
      step[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(c.step / 10) >> (8 * k));
    }
    EXPECT_EQ(tg.Commands(),
              (std::vector<Bytes>{{'A', 10},
                                  {'L', 0, 10, hi, lo},
                                  {'S', start[0], start[1], start[2], start[3]},
                                  {'T', step[0], step[1], step[2], step[3]},
                                  {'G', lo, hi}}))
        << c.start;
    EXPECT_EQ(Opcodes(tg), (std::vector<int>(5, kTg)));
    // The 'L' word has the layout that ModulusWord builds: 0x08008001 plus 100 x 8 = 0x320, a
    // modulus of 100. 'N' comes last because it starts the capture, which needs the settings in
    // place.
    EXPECT_EQ(rx.Commands(),
              (std::vector<Bytes>{{'O', 2}, c.rxPattern, {'L', 0x08, 0x00, 0x83, 0x21}, c.rxSteps}))
        << c.start;
    EXPECT_EQ(Opcodes(rx), (std::vector<int>{kOnly, kOnly, kOnly, kRead}));
    // A single request asks for the whole sweep, 206848 bytes for 101 points.
    EXPECT_EQ(ReplyLengthOf(rx.Requests().back()), 2048u * static_cast<unsigned>(c.n));
    // The head tone of 30000 would read 89.5, so 60 shows that only the tail was measured.
    for (double level : levels) EXPECT_NEAR(level, 60.0, 0.02);  // 20 log10(1000)
  }
}

TEST_F(TrackingGenerator, EachLevelIsThePeakOfItsPacketsTail) {
  // Point k: a tone of 100 x (k + 1) on bin k - 2 (negative bins too); the
  // strong tone at the head of every packet must not count.
  test::Session tg(generator());
  test::Session rx(receiver(), test::SteppedReplies('N', [](int k, int t, int* i, int* q) {
                     // The bins run from -2 to 2, and the amplitude grows with each packet, so a
                     // swapped packet gives a wrong level.
                     test::TailTone(100.0 * (k + 1), k - 2, t, i, q);
                   }));
  std::vector<double> levels(5);
  ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 5, 0), KVAPI_OK);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(levels[k], 20 * std::log10(100.0 * (k + 1)), 0.02) << k;
}

TEST_F(TrackingGenerator, PacketsInOddPiecesStayAligned) {
  test::Session tg(generator());
  test::SteppedReplyShape shape;
  // 1000 does not divide 2048, so packets are split across writes: the 12288 bytes of six packets
  // come as twelve pieces and a last one of 288.
  shape.piece = 1000;
  test::Session rx(receiver(),
                   test::SteppedReplies('N', [](int k, int t, int* i, int* q) {
                     test::TailTone(100.0 * (k + 1), 5, t, i, q);
                   }, shape));
  std::vector<double> levels(6);
  ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 6, 0), KVAPI_OK);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(levels[k], 20 * std::log10(100.0 * (k + 1)), 0.02) << k;
}

TEST_F(TrackingGenerator, ALatePacketIsReportedAndTheRestOfTheReplyDoesNotLinger) {
  test::Session tg(generator());
  test::SteppedReplyShape shape;
  // Two whole packets arrive, then nothing for 1300 ms, then the other six.
  shape.pauseAfterPackets = 2;
  shape.pauseMs = 1300;  // past the packet time-out, within the pump's own
  test::Session rx(receiver(),
                   test::SteppedReplies('N', [](int k, int t, int* i, int* q) {
                     test::TailTone(100.0 * (k + 1), 5, t, i, q);
                   }, shape));
  // -7 cannot come from these tones, whose levels start at 40, so it marks entries that were not
  // written.
  std::vector<double> levels(8, -7.0);
  const std::uint64_t began = platform::TickCountMs();
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 8, 0), KVAPI_ERR_NO_DATA);
  EXPECT_LT(platform::TickCountMs() - began, 5000u);
  EXPECT_EQ(levels, std::vector<double>(8, -7.0)) << "levels untouched";
  // Gives the rest of the first reply time to arrive; an empty pipe checked at once might only
  // mean that the packets were still to come.
  platform::SleepMs(600);
  EXPECT_EQ(receiver().pipeHandle->Available(), 0u) << "late packets left in the pipe";
  // The next sweep reads its own packets, not the first one's late ones.
  ASSERT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 8, 0), KVAPI_OK);
  // The pause applies to the first reply only, so this sweep gets its eight packets in time. A
  // leftover packet would shift the rising amplitudes and show here.
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(levels[k], 20 * std::log10(100.0 * (k + 1)), 0.02) << k;
}

TEST_F(TrackingGenerator, RefusalsSendNothing) {
  test::Session tg(generator());
  test::Session rx(receiver());
  std::vector<double> levels(10, -7.0);
  EXPECT_EQ(KVAPI_ProcTGSweep(nullptr, 1e6, 1e4, 10, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 0, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 0.0, 10, 0), KVAPI_ERR_FREQUENCY);
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), -1e6, 1e4, 10, 0), KVAPI_ERR_FREQUENCY);
  generator().tgPresent = 0;
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 10, 0), KVAPI_ERR_NO_TG);
  generator().tgPresent = 1;
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 10, 0), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_ERR_LINK);
  // No session is opened on record 5, so the pointer is valid but the link is closed.
  library.currentDevice = &library.deviceTable[5];  // never opened
  EXPECT_EQ(KVAPI_ProcTGSweep(levels.data(), 1e6, 1e4, 10, 0), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_TGSyncOff(), KVAPI_ERR_LINK);
  // One buffer and two sessions serve all the refusals, so these last checks cover every call
  // above.
  EXPECT_EQ(levels, std::vector<double>(10, -7.0));
  EXPECT_TRUE(tg.Commands().empty());
  EXPECT_TRUE(rx.Commands().empty());
}

}  // namespace
}  // namespace kv
