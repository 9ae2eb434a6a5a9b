#include "api/control/front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "api/control/configuration.h"
#include "control_test_util.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;

class FrontEnd : public ::testing::Test {
 protected:
  static constexpr int kRecord = 3;
  void SetUp() override {
    for (int k = 0; k < kMaxDevices; ++k) test::ResetRecord(library.deviceTable[k]);
    library.currentDevice = &record();
  }
  void TearDown() override { library.currentDevice = nullptr; }
  DeviceContext& record() { return library.deviceTable[kRecord]; }
};

// A refused value sends nothing and leaves stored at the 7 that the test presets. An accepted one
// stores the rounded multiple of 5, not the value passed in.
struct AttenuatorCase {
  double db;
  int result;
  std::vector<Bytes> sent;
  int stored;
};

TEST_F(FrontEnd, SetAttenuatorRoundsToFiveDbStepsAndRefusesTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  // The byte sent is db / 5 rounded to the nearest whole number, with halves going up: 2.5 gives
  // 0.5 and becomes 1, while -2.5 gives -0.5 and becomes 0. Codes 0 to 3 are accepted, so 17.5
  // (code 4) and -2.6 (code -1) are the nearest refusals on either side.
  const AttenuatorCase cases[] = {
      {12.4, KVAPI_OK, {{'A', 2}}, 10},  {13.0, KVAPI_OK, {{'A', 3}}, 15},
      {2.5, KVAPI_OK, {{'A', 1}}, 5},    {7.5, KVAPI_OK, {{'A', 2}}, 10},
      {0.0, KVAPI_OK, {{'A', 0}}, 0},    {-2.5, KVAPI_OK, {{'A', 0}}, 0},
      {17.4, KVAPI_OK, {{'A', 3}}, 15},  {17.5, KVAPI_ERR_ILLEGAL_MODE, {}, 7},
      {-2.6, KVAPI_ERR_ILLEGAL_MODE, {}, 7}, {30.0, KVAPI_ERR_ILLEGAL_MODE, {}, 7},
      {std::nan(""), KVAPI_ERR_ILLEGAL_MODE, {}, 7}, {inf, KVAPI_ERR_ILLEGAL_MODE, {}, 7},
      {-inf, KVAPI_ERR_ILLEGAL_MODE, {}, 7}, {1e300, KVAPI_ERR_ILLEGAL_MODE, {}, 7},
  };
  test::Session session(record());
  for (const AttenuatorCase& c : cases) {
    record().attenuationDb = 7;  // a value no call stores
    EXPECT_EQ(KVAPI_SetAttenuator(c.db), c.result) << c.db;
    EXPECT_EQ(session.Commands(), c.sent) << c.db;
    EXPECT_EQ(record().attenuationDb, c.stored) << c.db;
  }
}

TEST_F(FrontEnd, SetAttenuatorNeedsAnOpenLink) {
  EXPECT_EQ(KVAPI_SetAttenuator(5.0), KVAPI_ERR_LINK);
  EXPECT_EQ(record().attenuationDb, 10);
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_SetAttenuator(5.0), KVAPI_ERR_LINK);
}

TEST_F(FrontEnd, PreampOnlyAfterStartUp) {
  test::Session session(record());
  EXPECT_EQ(KVAPI_IsPreampAvailable(), 0);
  KVAPI_SetPreamp(1);
  EXPECT_TRUE(session.Commands().empty());
  EXPECT_EQ(record().preamp, 0);

  record().initialized = 1;
  EXPECT_EQ(KVAPI_IsPreampAvailable(), 1);
  KVAPI_SetPreamp(1);
  KVAPI_SetPreamp(0x1FF);  // the low byte is sent, the value stored
  KVAPI_SetPreamp(0);
  EXPECT_EQ(session.Commands(), (std::vector<Bytes>{{'M', 1}, {'M', 0xFF}, {'M', 0}}));
  for (const Bytes& request : session.Requests()) EXPECT_EQ(request[0], 0xF3);
  EXPECT_EQ(record().preamp, 0);
  KVAPI_SetPreamp(0x1FF);
  EXPECT_EQ(record().preamp, 0x1FF);

  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_IsPreampAvailable(), 0);
  KVAPI_SetPreamp(1);  // no record: nothing
}

TEST_F(FrontEnd, SyncTriggerModeSendsTheLowByte) {
  test::Session session(record());
  // 258 is 0x102, so its low byte is 2, and -1 gives 0xFF.
  for (int mode : {2, 0, 258, -1}) KVAPI_SyncTriggerMode(mode);
  EXPECT_EQ(session.Commands(),
            (std::vector<Bytes>{{'O', 2}, {'O', 0}, {'O', 2}, {'O', 0xFF}}));
}

TEST_F(FrontEnd, MixerBandAlwaysSendsAndIFPathOnlyOnAChange) {
  test::Session session(record());
  // The record already holds band 0, yet the command goes out both times. Band 0 is sent as code 3
  // and the nonzero band 7 as code 4, while the record keeps the 7 itself.
  SetMixerBand(record(), 0);
  SetMixerBand(record(), 0);
  SetMixerBand(record(), 7);
  EXPECT_EQ(record().mixerBand, 7);
  EXPECT_EQ(SetIFPath(record(), 1), KVAPI_OK);
  EXPECT_EQ(SetIFPath(record(), 1), KVAPI_OK);
  EXPECT_EQ(SetIFPath(record(), 0), KVAPI_OK);
  // 2 is what a reset record holds before any path is chosen, but it cannot be requested. The
  // refusal leaves the stored path at 0.
  EXPECT_EQ(SetIFPath(record(), 2), KVAPI_ERR_ILLEGAL_MODE);
  EXPECT_EQ(SetIFPath(record(), -1), KVAPI_ERR_ILLEGAL_MODE);
  EXPECT_EQ(record().ifPath, 0);
  EXPECT_EQ(session.Commands(),
            (std::vector<Bytes>{{'D', 3}, {'D', 3}, {'D', 4}, {'F', 1}, {'F', 0}}));
}

// ---- External reference --------------------------------------------------

struct ReferenceCase {
  // Used as the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  int clockMode;
  std::vector<int> answers;  // -1: no answer
  int result;
  // How many {'C', 2} presence queries the call is expected to send.
  int queries;
  // True when {'C', 1} follows the queries and the record's clockMode becomes 1.
  bool switched;
};

class ExternalReference : public FrontEnd, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ExternalReference, QueriesAndSwitchesOnlyWhenNeeded) {
  const ReferenceCase& c = GetParam();
  record().clockMode = c.clockMode;
  // The mutex and the deque are captured by reference in the session's handler. They are declared
  // first so that the session, destroyed in reverse order, goes before them.
  std::mutex mutex;
  std::deque<int> answers(c.answers.begin(), c.answers.end());
  test::Session session(record(), [&](test::FakePump& pump, const Bytes& message) {
    if (test::CommandOf(message) != Bytes{'C', 2}) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (answers.empty()) return;
    // A scripted -1 is taken off the queue without a reply, so the query stays unanswered and the
    // call has to treat silence as no reference.
    const int answer = answers.front();
    answers.pop_front();
    if (answer >= 0) pump.Reply({static_cast<std::uint8_t>(answer)});
  });
  EXPECT_EQ(KVAPI_SelectExt10MHz(), c.result);
  // The queries come first and the switch last: from clock mode -1 with answers 1 and 1 the list
  // is {'C', 2}, {'C', 2}, {'C', 1}.
  std::vector<Bytes> expected(static_cast<std::size_t>(c.queries), Bytes{'C', 2});
  if (c.switched) expected.push_back({'C', 1});
  EXPECT_EQ(session.Commands(), expected);
  for (int q = 0; q < c.queries; ++q) {
    const Bytes& request = session.Requests()[static_cast<std::size_t>(q)];
    EXPECT_EQ(request[0], 0xF7);  // SendReadCommand
    EXPECT_EQ(request[12], 1);    // one reply byte
  }
  EXPECT_EQ(record().clockMode, c.switched ? 1 : c.clockMode);
}

// A switch needs two positive answers in a row. When the second is 0 nothing is switched, and the
// result depends on the starting clock mode: KVAPI_OK from -1, KVAPI_ERR_NO_EXT_REF from 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ExternalReference,
    ::testing::Values(ReferenceCase{"absent", -1, {0}, KVAPI_ERR_NO_EXT_REF, 1, false},
                      ReferenceCase{"silent", 0, {-1}, KVAPI_ERR_NO_EXT_REF, 1, false},
                      ReferenceCase{"already_in_use", 1, {1}, KVAPI_OK, 1, false},
                      ReferenceCase{"switch_from_unconfigured", -1, {1, 1}, KVAPI_OK, 2, true},
                      ReferenceCase{"switch_from_family_0", 0, {1, 1}, KVAPI_OK, 2, true},
                      ReferenceCase{"gone_on_second_query_unconfigured", -1, {1, 0}, KVAPI_OK, 2,
                                    false},
                      ReferenceCase{"gone_on_second_query_family_0", 0, {1, 0},
                                    KVAPI_ERR_NO_EXT_REF, 2, false}),
    [](const ::testing::TestParamInfo<ReferenceCase>& p) { return std::string(p.param.name); });

TEST_F(FrontEnd, SelectExt10MHzWithoutARecord) {
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_SelectExt10MHz(), KVAPI_ERR_LINK);
}

// ---- Configuration -------------------------------------------------------

// 'C' 8 + m, then the digitizer's five reset writes.
bool IsClockChange(const std::vector<Bytes>& sent, std::size_t at, int m) {
  // Exactly six commands must remain from position at, so this matches only when the clock change
  // ends the batch. For m = 1 the first is {'C', 9}. The register values in the five 'I' writes
  // are not compared.
  if (sent.size() != at + 6 || sent[at] != Bytes{'C', static_cast<std::uint8_t>(8 + m)}) {
    return false;
  }
  for (std::size_t k = at + 1; k < sent.size(); ++k) {
    if (sent[k].size() != 3 || sent[k][0] != 'I') return false;
  }
  return true;
}

TEST_F(FrontEnd, ConfigureSendsTheWholePathThenOnlyWhatDiffers) {
  test::Session session(record());
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 0), KVAPI_OK);
  std::vector<Bytes> sent = session.Commands();
  // The attenuator command is sent although the record already holds 10 dB. {'F', 0} appears
  // because the reset IF path is 2.
  const std::vector<Bytes> head = {{'A', 2}, {'F', 0}, {'D', 4}, {'I', 0x06, 0x00},
                                   {'I', 0x0C, 0x00}};
  ASSERT_GE(sent.size(), head.size());
  EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 5), head);
  EXPECT_TRUE(IsClockChange(sent, 5, 0)) << sent.size();
  EXPECT_EQ(record().attenuationDb, 10);
  EXPECT_EQ(record().mixerBand, 1);
  EXPECT_EQ(record().sensitivityMode, 1);
  EXPECT_EQ(record().decimation, 1);
  EXPECT_EQ(record().ifPath, 0);
  EXPECT_EQ(record().clockMode, 0);

  // The same arguments again: the IF path and the clock family now match and are skipped, while
  // attenuator, mixer band and sensitivity are written regardless.
  ASSERT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 0), KVAPI_OK);
  EXPECT_EQ(session.Commands(), (std::vector<Bytes>{{'A', 2}, {'D', 4}, {'I', 0x06, 0x00},
                                                    {'I', 0x0C, 0x00}}));

  // The rows run in order on one record and each relies on the state left by the one before. For
  // example, 12 dB is sent as code 2 and stored as 10, so the following 9 dB is only 1 dB away and
  // sends nothing. In the decimation rows the last byte is 15 + decimation: 4 gives 19 and 16
  // gives 31.
  const struct {
    double attenuation;
    int mixerBand, sensitivity, decimation, ifPath, clockMode;
    std::vector<Bytes> sent;
  } fast[] = {
      {10, 1, 1, 1, 0, 0, {}},
      {11, 1, 1, 1, 0, 0, {}},  // 1 dB away is not more than 1 dB
      {12, 1, 1, 1, 0, 0, {{'A', 2}}},
      {9, 1, 1, 1, 0, 0, {}},
      {15, 1, 1, 1, 0, 0, {{'A', 3}}},
      {15, 0, 1, 1, 0, 0, {{'D', 3}}},
      {15, 0, 0, 1, 0, 0, {{'I', 0x06, 0x80}, {'I', 0x0C, 0x00}}},
      {15, 0, 2, 1, 0, 0, {{'I', 0x06, 0x00}, {'I', 0x0C, 0x80}}},
      {15, 0, 2, 1, 0, 0, {}},
      // 5 is stored as 2, so it never matches and is sent every time.
      {15, 0, 5, 1, 0, 0, {{'I', 0x06, 0x00}, {'I', 0x0C, 0x80}}},
      {15, 0, 5, 1, 0, 0, {{'I', 0x06, 0x00}, {'I', 0x0C, 0x80}}},
      {15, 0, 2, 4, 1, 0, {{'F', 1}, {'I', 0x0E, 19}}},
      {15, 0, 2, 16, 1, 0, {{'I', 0x0E, 31}}},
  };
  for (const auto& c : fast) {
    ASSERT_EQ(KVAPI_ConfigureFast(c.attenuation, c.mixerBand, c.sensitivity, c.decimation,
                                  c.ifPath, c.clockMode),
              KVAPI_OK);
    EXPECT_EQ(session.Commands(), c.sent) << c.attenuation << " " << c.sensitivity;
  }
  EXPECT_EQ(record().sensitivityMode, 2);
  EXPECT_EQ(record().decimation, 16);
  EXPECT_EQ(record().attenuationDb, 15);
  // This sees the requests of the last row only, since each Commands() call replaces them.
  for (const Bytes& request : session.Requests()) EXPECT_EQ(request[0], 0xF3);
}

TEST_F(FrontEnd, ConfigureFastChangesTheClockFamilyOnlyWhenItDiffers) {
  // Starts in family 0 so that asking for family 1 is a change. Attenuation 10, mixer band 0 and
  // decimation 1 equal the reset values and send nothing.
  record().clockMode = 0;
  test::Session session(record());
  ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 1), KVAPI_OK);
  std::vector<Bytes> sent = session.Commands();
  // IF path 0 differs from the constructed 2; sensitivity from -1.
  const std::vector<Bytes> head = {{'F', 0}, {'I', 0x06, 0x00}, {'I', 0x0C, 0x00}};
  ASSERT_GE(sent.size(), head.size());
  EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 3), head);
  EXPECT_TRUE(IsClockChange(sent, 3, 1));
  EXPECT_EQ(record().clockMode, 1);
  ASSERT_EQ(KVAPI_ConfigureFast(10, 0, 1, 1, 0, 1), KVAPI_OK);
  EXPECT_TRUE(session.Commands().empty());
}

TEST_F(FrontEnd, ConfigureRefusesIllegalArgumentsBeforeTheLinkAndChangesNothing) {
  const double nan = std::nan("");
  // Each row breaks one rule: decimation within 1 to 16, clock mode 0 or 1, IF path 0 or 1, or an
  // attenuation that rounds to a code from 0 to 3. 17.5 dB rounds to 4.
  const struct {
    double attenuation;
    int decimation, ifPath, clockMode;
  } illegal[] = {{10, 0, 0, 0},  {10, 17, 0, 0}, {10, 1, 0, 2},  {10, 1, 0, -1},
                 {20, 1, 0, 0},  {-5, 1, 0, 0},  {nan, 1, 0, 0}, {10, 1, 2, 0},
                 {10, 1, -1, 0}, {17.5, 1, 1, 1}};
  // Without a link, KVAPI_ERR_ILLEGAL_MODE instead of KVAPI_ERR_LINK shows that the arguments are
  // checked first. With a link, the empty batch shows that no part of the setup went out before
  // the refusal.
  for (bool open : {false, true}) {
    std::unique_ptr<test::Session> session;
    if (open) session = std::make_unique<test::Session>(record());
    for (const auto& c : illegal) {
      for (auto configure : {&KVAPI_Configure, &KVAPI_ConfigureFast}) {
        EXPECT_EQ(configure(c.attenuation, 1, 0, c.decimation, c.ifPath, c.clockMode),
                  KVAPI_ERR_ILLEGAL_MODE)
            << c.attenuation << " " << c.decimation << " " << c.ifPath << " " << c.clockMode;
      }
    }
    if (session) {
      EXPECT_TRUE(session->Commands().empty());
    }
    EXPECT_EQ(record().attenuationDb, 10);
    EXPECT_EQ(record().mixerBand, 0);
    EXPECT_EQ(record().sensitivityMode, -1);
    EXPECT_EQ(record().decimation, 1);
    EXPECT_EQ(record().ifPath, 2);
    EXPECT_EQ(record().clockMode, -1);
  }
}

TEST_F(FrontEnd, ConfigureNeedsAnOpenLink) {
  EXPECT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_ConfigureFast(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
  EXPECT_EQ(record().mixerBand, 0);
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_Configure(10, 1, 1, 1, 0, 1), KVAPI_ERR_LINK);
}

}  // namespace
}  // namespace kv
