// I/Q packets on a fake pump (bytes sent, centre reported, failures and
// refusals), the passband correction, the filter design and the filtering of
// a packet.
#include "api/dsp/iq_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "api/control/amplitude.h"
#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/link/transport.h"
#include "control/control_test_util.h"
#include "dsp_test_util.h"
#include "kv_api.h"
#include "protocol/cal_table.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;
using test::CaptureReply;
using test::CommandOf;
using test::kExactTwoPi;
using test::kSentinel;

// Slot of the record under test in library.deviceTable; the fixture makes it current before each
// test.
constexpr int kRecord = 5;
constexpr std::size_t kIfCells = protocol::cal::kIfResponseBytes0;
constexpr int kSentinelSample = -7777;
// The design grid's sample rate: 1024 bins of 474.71787109375 Hz.
constexpr double kDesignRateHz = 474.71787109375 * 1024;
constexpr double kCentreHz = 100e6;

class IqPacket : public ::testing::Test {
 protected:
  // The device table is global and outlives a test, so every slot is reset before this record gets
  // its settings. A test that needs other settings or cells overrides them afterwards.
  void SetUp() override {
    for (int k = 0; k < kMaxDevices; ++k) test::ResetRecord(library.deviceTable[k]);
    library.currentDevice = &record();
    record().clockMode = 0;
    record().ifPath = 0;
    record().mixerBand = 1;
    // One value in every cell makes the IF response flat: 86 stands for a power factor of 0.86.
    SetIfCells([](int) { return 86; });
  }
  // The pointer is global too; clearing it keeps a later test from inheriting this record.
  void TearDown() override { library.currentDevice = nullptr; }
  static DeviceContext& record() { return library.deviceTable[kRecord]; }
  template <typename F>
  static void SetIfCells(F byteOfCell) {
    for (int c = 0; c < protocol::cal::kIfResponseCells; ++c) {
      // The cell is one byte, so byteOfCell must stay within 0..255. The ramp 60 + c used below
      // ends at 110 for cell 50.
      record().calTable[kIfCells + c] = static_cast<std::uint8_t>(byteOfCell(c));
    }
  }
  // The divisor KVAPI_ProcIQ applies at `centre` for the record's settings.
  static double Divisor(double centre) {
    // -0.05 turns a level correction in dB into an amplitude ratio: +20 dB gives 0.1, so the
    // divisor shrinks and the output grows tenfold. The result depends on the record, so take it
    // after the settings are final.
    return std::pow(10.0, -0.05 * LevelCorrection(record(), centre)) * 32768.0 * 1024.0 *
           0.91 * 3.16;
  }
};

// ---- Passband correction ---------------------------------------------------

struct CorrectionCase {
  double offset;  // Hz from the I/Q centre
  double rippleDb;
  int cell;
};

// The expected factor is the root of the inverted ripple times the cell's value. At offset 0 the
// ripple is 0 dB and cell 23 holds 83, which gives sqrt(0.83) = 0.911.
TEST_F(IqPacket, CorrectionFactorInvertsTheRippleWithTheCellOfTheOffset) {
  // A ramp gives each cell its own value, so reading a neighbouring cell shifts the factor by
  // about 0.005, far beyond the tolerance.
  SetIfCells([](int c) { return 60 + c; });
  // The cells are consistent with a 5 kHz width: (119444 + 500) / 5000 = 23.99 stays in cell 23,
  // while +1000 gives 24.09 and moves to 24. The ripple is interpolated between 1 kHz nodes by the
  // offset's magnitude; at 200 kHz the weights -75 and 76 extend the 124..125 kHz segment to -4.07
  // dB.
  const CorrectionCase cases[] = {
      {0.0, 0.0, 23},  // the IF sits 119,444.44 Hz above the first cell's start
      {500.0, 0.0005, 23},
      {-500.0, 0.0005, 23},
      {1000.0, 0.001, 24},
      {-5000.0, 0.007, 22},
      {30500.0, 0.2625, 29},
      {-119500.0, 0.5 * 0.038 + 0.5 * -0.004, 0},  // cell -0.01 truncates to 0
      {125000.0, -0.247, 48},
      {-200000.0, -75.0 * -0.196 + 76.0 * -0.247, 0},  // last segment extended
      {200000.0, -75.0 * -0.196 + 76.0 * -0.247, 50},  // clamped to the last cell
  };
  for (const CorrectionCase& c : cases) {
    const double cal = (60 + c.cell) * 0.01;
    // The ripple is a power figure in dB, hence -0.1 under the root. The minus sign makes a dip of
    // -4.07 dB raise the amplitude by a factor of 1.6.
    EXPECT_NEAR(IqCorrectionFactor(record(), c.offset),
                std::sqrt(std::pow(10.0, -0.1 * c.rippleDb) * cal), 1e-12)
        << c.offset;
  }
}

// ---- Filter design and filtering -------------------------------------------

struct Taps {
  // Prefilled so that a refused design can be told from one that wrote zeros.
  std::vector<double> re = std::vector<double>(kIqFirTaps, kSentinel);
  std::vector<double> im = std::vector<double>(kIqFirTaps, kSentinel);
};

// Silence unless a test fills it in. The history holds the pairs directly before the packet,
// oldest first, so the last history pair is followed by i[0] and q[0].
struct Packet {
  std::vector<int> i = std::vector<int>(kIqPacketPairs, 0);
  std::vector<int> q = std::vector<int>(kIqPacketPairs, 0);
  std::vector<int> prevI = std::vector<int>(kIqHistoryPairs, 0);
  std::vector<int> prevQ = std::vector<int>(kIqHistoryPairs, 0);
};

struct Output {
  std::vector<double> i = std::vector<double>(kIqPacketPairs, kSentinel);
  std::vector<double> q = std::vector<double>(kIqPacketPairs, kSentinel);
};

// No lengths are passed to the call, so the vectors must keep the sizes their structs give them.
int Proc(double centre, const Packet& p, const Taps& taps, Output* out) {
  return KVAPI_ProcIQ(centre, out->i.data(), out->q.data(), p.i.data(), p.q.data(),
                      p.prevI.data(), p.prevQ.data(), taps.re.data(), taps.im.data());
}

// With this symmetry the frequency response is real apart from the delay of the centre tap: the
// filter changes the level at each offset without adding phase distortion.
TEST_F(IqPacket, TapsAreConjugateSymmetricAboutTheCentre) {
  // The ramp makes the response differ above and below the centre. A response even in the offset
  // would give purely real taps.
  SetIfCells([](int c) { return 60 + c; });
  Taps taps;
  ASSERT_EQ(KVAPI_BuildIQFIR(taps.re.data(), taps.im.data()), KVAPI_OK);
  // To rounding: the window's 2 pi has nine decimals, so it is symmetric only
  // to about 1e-11 of the taps (which reach about 900).
  for (int k = 1; k <= kIqFirCentreTap; ++k) {
    EXPECT_NEAR(taps.re[32 + k], taps.re[32 - k], 1e-8) << k;
    EXPECT_NEAR(taps.im[32 + k], -taps.im[32 - k], 1e-8) << k;
  }
  // Without this, imaginary parts that are all zero would satisfy the antisymmetry check above.
  EXPECT_GT(std::fabs(taps.im[31]), 1e-3) << "an uneven IF response makes complex taps";
}

// An impulse comes out as the taps in reverse order, centred 32 samples
// later: tap j multiplies sample n + j of history and packet together.
TEST_F(IqPacket, ProcIqCorrelatesWithTheTapsAcrossHistoryAndPacket) {
  SetIfCells([](int c) { return 60 + c; });
  Taps taps;
  ASSERT_EQ(KVAPI_BuildIQFIR(taps.re.data(), taps.im.data()), KVAPI_OK);
  const double divisor = Divisor(kCentreHz);
  struct ImpulseCase {
    bool inHistory;
    int index;
    int peakOutput;  // output where the centre tap meets the impulse
  };
  // The history is 64 pairs long, so packet sample 100 is sample 164 of the joined run, and tap 32
  // meets it at output 164 - 32 = 132. The last history pair peaks at 31, and packet sample 479 at
  // 511, the last output, where the rest of its response falls beyond the packet.
  for (const ImpulseCase c : {ImpulseCase{false, 100, 132}, ImpulseCase{true, 63, 31},
                              ImpulseCase{false, 479, 511}}) {
    Packet p;
    (c.inHistory ? p.prevI : p.i)[c.index] = 20000;
    (c.inHistory ? p.prevQ : p.q)[c.index] = -10000;
    Output out;
    ASSERT_EQ(Proc(kCentreHz, p, taps, &out), KVAPI_OK);
    const std::complex<double> impulse(20000.0 / divisor, -10000.0 / divisor);
    // Every output is compared, so a leak outside the taps' reach fails as well as a wrong tap.
    for (int n = 0; n < kIqPacketPairs; ++n) {
      // Each later output meets the next lower tap. For the impulse at 100, output 100 has k = -32
      // and meets tap 64, and output 164 meets tap 0.
      const int k = n - c.peakOutput;  // output n meets tap 32 - k
      std::complex<double> expected = 0.0;
      if (k >= -32 && k <= 32) expected = impulse * std::complex<double>(taps.re[32 - k], taps.im[32 - k]);
      EXPECT_NEAR(out.i[n], expected.real(), 1e-12) << c.index << " " << n;
      EXPECT_NEAR(out.q[n], expected.imag(), 1e-12) << c.index << " " << n;
    }
  }
}

// A complex tone through the design and the filter: in the passband it comes
// out with the correction of the opposite offset (the correlation mirrors the
// design) over the divisor, which leaves 1024 x the factor; beyond about
// 121 kHz it is cut.
TEST_F(IqPacket, ToneGainFollowsTheCorrectionInThePassbandAndIsCutBeyond) {
  SetIfCells([](int c) { return 60 + c; });
  Taps taps;
  ASSERT_EQ(KVAPI_BuildIQFIR(taps.re.data(), taps.im.data()), KVAPI_OK);
  const double divisor = Divisor(kCentreHz);
  const double amplitude = 10000.0;
  // Between 100 and 140 kHz the filter is in transition, and the tones there are run but not
  // judged.
  for (double f = -150e3; f <= 150e3; f += 2500.0) {
    Packet p;
    // Starting at a negative n keeps the phase continuous from history into packet; a jump at the
    // seam would spread energy over other offsets and spoil the first outputs.
    for (int n = -kIqHistoryPairs; n < kIqPacketPairs; ++n) {
      const double phase = kExactTwoPi * f * n / kDesignRateHz;
      const int i = static_cast<int>(std::lround(amplitude * std::cos(phase)));
      const int q = static_cast<int>(std::lround(amplitude * std::sin(phase)));
      if (n < 0) {
        p.prevI[n + kIqHistoryPairs] = i;
        p.prevQ[n + kIqHistoryPairs] = q;
      } else {
        p.i[n] = i;
        p.q[n] = q;
      }
    }
    Output out;
    ASSERT_EQ(Proc(kCentreHz, p, taps, &out), KVAPI_OK);
    double power = 0.0;
    for (int n = 0; n < kIqPacketPairs; ++n) power += out.i[n] * out.i[n] + out.q[n] * out.q[n];
    const double gainDb = 10.0 * std::log10(power / kIqPacketPairs) -
                          20.0 * std::log10(amplitude / divisor * 1024.0);
    // The sign matters: at f = 50 kHz the cells are 33 and 13 for +f and -f, worth 0.93 and 0.73.
    // That is 1.05 dB apart, well over the tolerance of 0.15.
    const double mirroredDb = 20.0 * std::log10(IqCorrectionFactor(record(), -f));
    if (std::fabs(f) <= 100e3) {
      EXPECT_NEAR(gainDb, mirroredDb, 0.15) << f;
    } else if (std::fabs(f) >= 140e3) {
      EXPECT_LT(gainDb, -40.0) << f;
    }
  }
}

TEST_F(IqPacket, DesignAndFilterRefuseNullArraysAndWriteNothing) {
  Taps taps;
  EXPECT_EQ(KVAPI_BuildIQFIR(nullptr, taps.im.data()), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVAPI_BuildIQFIR(taps.re.data(), nullptr), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(taps.re[32], kSentinel);
  EXPECT_EQ(taps.im[32], kSentinel);

  Packet p;
  Output out;
  const int* cur = p.i.data();
  const int* prev = p.prevI.data();
  const double* tap = taps.re.data();
  double* o = out.i.data();
  struct NullCase {
    double *outI, *outQ;
    const int *curI, *curQ, *prevI, *prevQ;
    const double *firRe, *firIm;
  };
  // Each row nulls one of the eight pointers and leaves the other seven valid, so each check has
  // to act alone.
  const NullCase cases[] = {
      {nullptr, o, cur, cur, prev, prev, tap, tap}, {o, nullptr, cur, cur, prev, prev, tap, tap},
      {o, o, nullptr, cur, prev, prev, tap, tap},   {o, o, cur, nullptr, prev, prev, tap, tap},
      {o, o, cur, cur, nullptr, prev, tap, tap},    {o, o, cur, cur, prev, nullptr, tap, tap},
      {o, o, cur, cur, prev, prev, nullptr, tap},   {o, o, cur, cur, prev, prev, tap, nullptr},
  };
  for (const NullCase& c : cases) {
    EXPECT_EQ(KVAPI_ProcIQ(kCentreHz, c.outI, c.outQ, c.curI, c.curQ, c.prevI, c.prevQ, c.firRe,
                           c.firIm),
              KVAPI_ERR_ARGUMENT);
  }
  EXPECT_EQ(out.i[0], kSentinel);

  // The arrays are all valid from here on, which leaves the missing device as the sole reason to
  // refuse.
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_BuildIQFIR(taps.re.data(), taps.im.data()), KVAPI_ERR_LINK);
  EXPECT_EQ(Proc(kCentreHz, p, taps, &out), KVAPI_ERR_LINK);
  EXPECT_EQ(taps.re[32], kSentinel);
  EXPECT_EQ(out.i[0], kSentinel);
}

// ---- Packets on a fake pump ------------------------------------------------

// Answers 'S' with `replyPairs` pairs behind `header` (replyPairs < 0: as asked).
test::FakePump::Handler CaptureHandler(int replyPairs, Bytes header = {0xA5, 0x5A, 0xF0, 0x0F}) {
  // Both settings are captured by value, since the handler is called after this function has
  // returned.
  return [replyPairs, header](test::FakePump& pump, const Bytes& message) {
    const Bytes command = CommandOf(message);
    // Tuning messages get no answer; the two-byte 'S' command does, its second byte being the
    // number of 512-pair blocks.
    if (command.size() == 2 && command[0] == 'S') {
      pump.Reply(CaptureReply(replyPairs < 0 ? command[1] * 512 : replyPairs, header));
    }
  };
}

TEST_F(IqPacket, PacketTunesCapturesAndReportsTheCentreInTheCallersTerms) {
  const double ratio = 1.0 + 2e-6;  // a reference 2 ppm fast
  record().oscillatorRatio = ratio;
  test::Session session(record(), CaptureHandler(-1));
  struct CentreCase {
    double centre;
    int count;
  };
  // The counts ask for 1, 2 and 255 blocks; 255 x 512 = 130560 is the most that the one-byte block
  // count can express.
  for (const CentreCase c : {CentreCase{433.92e6, 512}, CentreCase{100.0003e6, 1024},
                             CentreCase{2.5e9, 130560}}) {
    SCOPED_TRACE(c.centre);
    std::vector<int> i(c.count, kSentinelSample), q(c.count, kSentinelSample);
    double centre = c.centre;
    ASSERT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, c.count), KVAPI_OK);

    LoPlanRecord plan;
    // The plan is made at the centre times the ratio, in the device's own terms: for 433.92 MHz
    // that is 867.84 Hz higher. Dividing the planned centre by the ratio brings it back to the
    // caller's terms.
    ASSERT_TRUE(PlanLO(c.centre * ratio, kIqTuneSpanHz, GetIFFrequency(), &plan));
    EXPECT_DOUBLE_EQ(centre, (plan.primaryActual - GetIFFrequency()) / ratio);
    EXPECT_NEAR(centre, c.centre, 5100.0) << "within the LO search tolerance";

    const std::vector<Bytes> sent = session.Commands();
    // One session serves all the cases, so these five are this case's messages alone: the tuning
    // first and the capture request last.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], (Bytes{'D', 4})) << "direct band";
    EXPECT_EQ(sent[4], (Bytes{'S', static_cast<std::uint8_t>(c.count / 512)}));
    for (int k : {0, 1, c.count - 1}) {
      EXPECT_EQ(i[k], static_cast<std::int16_t>(k));
      EXPECT_EQ(q[k], static_cast<std::int16_t>(-k));
    }
  }
}

// A failed capture is reported with its code; the caller's arrays and centre
// stay as they were.
TEST_F(IqPacket, FailedCaptureReturnsItsCodeAndWritesNothing) {
  struct FailureCase {
    const char* name;
    int replyPairs;
    Bytes header;
    int expected;
  };
  const FailureCase cases[] = {
      {"short", 100, {0xA5, 0x5A, 0xF0, 0x0F}, 5},
      {"bad header", 512, {0xA5, 0x5A, 0x0F, 0xF0}, 6},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps the message count and any unread reply bytes apart.
    test::Session session(record(), CaptureHandler(c.replyPairs, c.header));
    std::vector<int> i(512, kSentinelSample), q(512, kSentinelSample);
    double centre = 433.92e6;
    EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 512), c.expected);
    EXPECT_EQ(centre, 433.92e6);
    for (int k = 0; k < 512; ++k) {
      ASSERT_EQ(i[k], kSentinelSample) << k;
      ASSERT_EQ(q[k], kSentinelSample) << k;
    }
    // As many messages as in a successful packet: the failure comes after the tuning, so the
    // device stays retuned although the caller's centre is unchanged.
    EXPECT_EQ(session.Commands().size(), 5u) << "tuned and asked";
  }
}

TEST_F(IqPacket, RefusalsSendAndWriteNothing) {
  test::Session session(record(), CaptureHandler(-1));
  // Room for 131072 pairs, the largest count tried, so that accepting it by mistake would fail the
  // test and not overrun the arrays.
  std::vector<int> i(130560 + 512, kSentinelSample), q(130560 + 512, kSentinelSample);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct RefusalCase {
    const char* name;
    bool nullI, nullQ, nullCentre;
    double centre;
    int count;
    int mixerBand;
    int expected;
  };
  // 131072 is a multiple of 512 but makes 256 blocks, one more than a byte holds. A null centre
  // counts as a bad frequency, unlike the null sample arrays.
  const RefusalCase cases[] = {
      {"count 0", false, false, false, 433.92e6, 0, 1, KVAPI_ERR_ARGUMENT},
      {"count -512", false, false, false, 433.92e6, -512, 1, KVAPI_ERR_ARGUMENT},
      {"count 511", false, false, false, 433.92e6, 511, 1, KVAPI_ERR_ARGUMENT},
      {"count 1000", false, false, false, 433.92e6, 1000, 1, KVAPI_ERR_ARGUMENT},
      {"count 131072", false, false, false, 433.92e6, 131072, 1, KVAPI_ERR_ARGUMENT},
      {"null I", true, false, false, 433.92e6, 512, 1, KVAPI_ERR_ARGUMENT},
      {"null Q", false, true, false, 433.92e6, 512, 1, KVAPI_ERR_ARGUMENT},
      {"null centre", false, false, true, 433.92e6, 512, 1, KVAPI_ERR_FREQUENCY},
      {"NaN centre", false, false, false, nan, 512, 1, KVAPI_ERR_FREQUENCY},
      {"centre at -IF", false, false, false, -20e6, 512, 1, KVAPI_ERR_FREQUENCY},
      // The divided band cannot divide a 1 GHz LO (k = 2)...
      {"1 GHz, divided band", false, false, false, 1e9, 512, 0, KVAPI_ERR_FREQUENCY},
      // ...nor the direct band one of 11.7 MHz (k = 8).
      {"1 MHz, direct band", false, false, false, 1e6, 512, 1, KVAPI_ERR_FREQUENCY},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record persists across the rows, so each one sets the band anew.
    record().mixerBand = c.mixerBand;
    double centre = c.centre;
    EXPECT_EQ(KVAPI_GetIQDataPacket(c.nullI ? nullptr : i.data(), c.nullQ ? nullptr : q.data(),
                                    c.nullCentre ? nullptr : &centre, c.count),
              c.expected);
    // NaN compares unequal even to itself, so an untouched NaN centre needs its own test.
    EXPECT_TRUE(std::isnan(c.centre) ? std::isnan(centre) : centre == c.centre);
    EXPECT_TRUE(session.Commands().empty());
    EXPECT_EQ(i[0], kSentinelSample);
    EXPECT_EQ(q[0], kSentinelSample);
  }
}

// No session is made here, so the record is current but has no open link; the second half removes
// the record as well.
TEST_F(IqPacket, PacketNeedsACurrentRecordWithAnOpenLink) {
  std::vector<int> i(512, kSentinelSample), q(512, kSentinelSample);
  double centre = 433.92e6;
  // Far from 1, so that a centre scaled in place before the refusal would read 650.88 MHz.
  record().oscillatorRatio = 1.5;
  EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 512), KVAPI_ERR_LINK);
  EXPECT_EQ(centre, 433.92e6) << "not multiplied by the ratio";
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_GetIQDataPacket(i.data(), q.data(), &centre, 512), KVAPI_ERR_LINK);
  EXPECT_EQ(centre, 433.92e6);
  EXPECT_EQ(i[0], kSentinelSample);
}

}  // namespace
}  // namespace kv
