#include "api/sweep/baseband_sweep.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "api/control/amplitude.h"
#include "control/control_test_util.h"
#include "control/stepped_reply_util.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;

struct PlanCase {
  int start, stop, mode;
  bool ok;
  int points, firstMHz, stepMHz;
  Bytes bytes;
};

TEST(BasebandPlan, PointsFrequenciesAndCommandBytes) {
  const PlanCase cases[] = {
      {500, 500, 1, true, 1, 500, 1, {0xF4, 0x21, 0xF4, 0x01}},
      {500, 510, 2, true, 6, 500, 2, {0xF4, 0x41, 0xFE, 0x01}},
      {500, 510, 5, true, 3, 500, 5, {0xF4, 0x61, 0xFE, 0x01}},
      {1000, 1100, 0, true, 101, 1000, 1, {0xE8, 0x03, 0x4C, 0x04}},
      // Odd starts in the 2 and 5 MHz modes: the receiver starts below them.
      {501, 510, 2, true, 6, 500, 2, {0xF5, 0x41, 0xFE, 0x01}},
      {503, 517, 5, true, 4, 500, 5, {0xF7, 0x61, 0x05, 0x02}},
      {141, 141, 2, true, 1, 140, 2, {0x8D, 0x40, 0x8D, 0x00}},
      // Other modes go out as their own code and count 1 MHz steps.
      {500, 503, 7, true, 4, 500, 1, {0xF4, 0xE1, 0xF7, 0x01}},
      {140, 140, 0, true, 1, 140, 1, {0x8C, 0x00, 0x8C, 0x00}},
      {8191, 65535, 0, true, 57345, 8191, 1, {0xFF, 0x1F, 0xFF, 0xFF}},
      // Refused.
      {139, 500, 0, false, 0, 0, 0, {}},
      {600, 599, 0, false, 0, 0, 0, {}},
      {8192, 9000, 0, false, 0, 0, 0, {}},
      {500, 65536, 0, false, 0, 0, 0, {}},
      {500, 600, 8, false, 0, 0, 0, {}},
      {500, 600, -1, false, 0, 0, 0, {}},
      {500, 600, INT_MAX, false, 0, 0, 0, {}},
      {INT_MIN, 600, 0, false, 0, 0, 0, {}},
  };
  for (const PlanCase& c : cases) {
    BasebandPlan plan;
    plan.points = -9;
    ASSERT_EQ(PlanBasebandSweep(c.start, c.stop, c.mode, &plan), c.ok)
        << c.start << ".." << c.stop << " mode " << c.mode;
    if (!c.ok) {
      EXPECT_EQ(plan.points, -9) << "untouched on a refusal";
      continue;
    }
    EXPECT_EQ(plan.points, c.points) << c.start << ".." << c.stop << " mode " << c.mode;
    EXPECT_EQ(plan.firstMHz, c.firstMHz) << c.start << ".." << c.stop << " mode " << c.mode;
    EXPECT_EQ(plan.stepMHz, c.stepMHz) << c.start << ".." << c.stop << " mode " << c.mode;
    EXPECT_EQ(Bytes(plan.command.begin() + 1, plan.command.end()), c.bytes)
        << c.start << ".." << c.stop << " mode " << c.mode;
  }
}

// Packets whose tail holds the constant pair (c, c) with c = 100 (k + 1):
// mean power 2 c^2 / 2^30 before the correction. The head holds a strong tone
// that must not count.
void ConstantTail(int k, int t, int* i, int* q) {
  if (t < 256) {
    test::TailTone(0, 0, t, i, q);
    return;
  }
  *i = *q = 100 * (k + 1);
}
double ConstantTailDb(int k) { return 10 * std::log10(2.0 * std::pow(100.0 * (k + 1), 2) / 1073741824.0); }

class BasebandSweep : public ::testing::Test {
 protected:
  static constexpr int kRecord = 2;
  void SetUp() override {
    for (int k = 0; k < kMaxDevices; ++k) test::ResetRecord(library.deviceTable[k]);
    library.currentDevice = &record();
  }
  void TearDown() override { library.currentDevice = nullptr; }
  static DeviceContext& record() { return library.deviceTable[kRecord]; }
};

TEST_F(BasebandSweep, SwitchesToIfPathOneThenSendsTheCommand) {
  test::Session rx(record(), test::SteppedReplies('B', ConstantTail));
  std::vector<double> dbm(101);
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), 1000, 1100, 0), KVAPI_OK);
  EXPECT_EQ(rx.Commands(), (std::vector<Bytes>{{'F', 1}, {'B', 0xE8, 0x03, 0x4C, 0x04}}));
  ASSERT_EQ(rx.Requests().size(), 2u);
  EXPECT_EQ(rx.Requests()[1][0], 0xF5) << "SendRead";
  EXPECT_EQ(record().ifPath, 1);
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 5), KVAPI_OK);
  EXPECT_EQ(rx.Commands(), (std::vector<Bytes>{{'B', 0xF4, 0x61, 0xFE, 0x01}}))
      << "no second IF switch";
}

TEST_F(BasebandSweep, EachPointIsCorrectedAtTheFrequencyOfItsPacket) {
  struct Case {
    int start, stop, mode;
    int firstMHz, stepMHz;
  };
  // Above 2147 MHz an int product of MHz and 10^6 would overflow.
  const Case cases[] = {{1000, 1010, 0, 1000, 1}, {2101, 2121, 2, 2100, 2},
                        {4003, 4400, 5, 4000, 5}, {8100, 8120, 1, 8100, 1}};
  test::Session rx(record(), test::SteppedReplies('B', ConstantTail));
  record().initialized = 1;  // the calibrated reference: the high band's tilt is 4e-9 dB per Hz
  for (const Case& c : cases) {
    BasebandPlan plan;
    ASSERT_TRUE(PlanBasebandSweep(c.start, c.stop, c.mode, &plan));
    std::vector<double> dbm(static_cast<std::size_t>(plan.points) + 1, -7.0);
    ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), c.start, c.stop, c.mode), KVAPI_OK) << c.start;
    for (int j = 0; j < plan.points; ++j) {
      const double rf = (c.firstMHz + j * c.stepMHz) * 1e6;
      EXPECT_NEAR(dbm[j], ConstantTailDb(j) + LevelCorrection(record(), rf), 1e-9)
          << c.start << " mode " << c.mode << " point " << j;
    }
    EXPECT_EQ(dbm.back(), -7.0) << "one point per packet, no more";
  }
}

TEST_F(BasebandSweep, RefusalsAndTheIfSwitchTheyLeave) {
  test::Session rx(record(), test::SteppedReplies('B', ConstantTail));
  std::vector<double> dbm(4, -7.0);
  // Out of the command's reach: nothing at all is sent.
  EXPECT_EQ(KVAPI_BBSPSweep(nullptr, 500, 510, 1), KVAPI_ERR_REJECTED);
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 8), KVAPI_ERR_REJECTED);
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, -3), KVAPI_ERR_REJECTED);
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 8192, 9000, 1), KVAPI_ERR_REJECTED);
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 70000, 1), KVAPI_ERR_REJECTED);
  EXPECT_TRUE(rx.Commands().empty());
  EXPECT_EQ(record().ifPath, 2);
  // Below 140 MHz or backwards: the IF switch is made all the same.
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 139, 500, 1), KVAPI_ERR_REJECTED);
  EXPECT_EQ(rx.Commands(), (std::vector<Bytes>{{'F', 1}}));
  EXPECT_EQ(record().ifPath, 1);
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 600, 500, 1), KVAPI_ERR_REJECTED);
  EXPECT_TRUE(rx.Commands().empty());
  EXPECT_EQ(dbm, std::vector<double>(4, -7.0));

  library.currentDevice = &library.deviceTable[6];  // never opened
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 1), KVAPI_ERR_LINK);
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 1), KVAPI_ERR_LINK);
}

TEST_F(BasebandSweep, PacketsInOddPiecesStayAligned) {
  test::SteppedReplyShape shape;
  shape.piece = 700;
  test::Session rx(record(), test::SteppedReplies('B', ConstantTail, shape));
  std::vector<double> dbm(11);
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 0), KVAPI_OK);
  for (int j = 0; j < 11; ++j) {
    EXPECT_NEAR(dbm[j], ConstantTailDb(j) + LevelCorrection(record(), (500 + j) * 1e6), 1e-9) << j;
  }
}

TEST_F(BasebandSweep, ALatePacketIsReportedAndTheNextSweepReadsItsOwnPackets) {
  test::SteppedReplyShape shape;
  shape.pauseAfterPackets = 3;
  shape.pauseMs = 1300;  // past the packet time-out, within the pump's own
  test::Session rx(record(), test::SteppedReplies('B', ConstantTail, shape));
  std::vector<double> dbm(11, -7.0);
  const std::uint64_t began = platform::TickCountMs();
  EXPECT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 0), KVAPI_ERR_REJECTED);
  EXPECT_LT(platform::TickCountMs() - began, 5000u);
  EXPECT_EQ(dbm, std::vector<double>(11, -7.0)) << "dbmOut untouched";
  platform::SleepMs(600);
  EXPECT_EQ(record().pipeHandle->Available(), 0u) << "late packets left in the pipe";
  ASSERT_EQ(KVAPI_BBSPSweep(dbm.data(), 500, 510, 0), KVAPI_OK);
  for (int j = 0; j < 11; ++j) {
    EXPECT_NEAR(dbm[j], ConstantTailDb(j) + LevelCorrection(record(), (500 + j) * 1e6), 1e-9) << j;
  }
}

}  // namespace
}  // namespace kv
