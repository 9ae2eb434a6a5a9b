/*
 * Checks how a raw power becomes a level in dBm: the calibration correction, the temperature term,
 * and the channel power built on them. The calibration and temperature tables are synthetic,
 * filled by arithmetic rules, so a case's expected value is worked out from table indices rather
 * than recorded from a run. The fixture puts the calibration table into one device record and
 * makes that record the library's current device. Tests then change the record's settings and
 * compare the result with the sum written in the case. The temperature term is first tested alone
 * on its own tables, then inside the full correction.
 */
#include "api/control/amplitude.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "api/control/channel_power.h"
#include "control_test_util.h"
#include "kv_api.h"
#include "protocol/cal_table.h"
#include "api/library_state.h"

namespace kv {
namespace {

namespace cal = protocol::cal;

// A calibration table whose every field follows a simple rule, so each
// expected value below can be worked out by hand.
int GainLowByte(int a, int i) { return 128 + 4 * a + i % 16; }
// Row a is the attenuator step (dB / 5) and i counts 10 MHz steps from 150 MHz. For 5 GHz the
// index stops at 425 (4.4 GHz), and 425 % 32 = 9 gives 120 + 4 + 9 = 133 in row 2, the byte in the
// clamped case.
int GainHighByte(int a, int i) { return 120 + 2 * a + i % 32; }
int PreampLowByte(int i) { return 150 + i % 50; }
int PreampHighByte(int i) { return 200 + i % 40; }
int VlfByte(int j) { return 10 + 3 * j; }

// Stores w low byte first, and w must lie in 0..65535. For example 32768 + 1500 = 0x85DC is stored
// as DC, 85.
void Put16(std::uint8_t* t, std::size_t offset, int w) {
  t[offset] = static_cast<std::uint8_t>(w & 0xFF);
  t[offset + 1] = static_cast<std::uint8_t>(w >> 8);
}

// The buffer must hold kCalTableBytes. It is zeroed first, so bytes that no rule covers have a
// known value. The rules here and the constants in dB below describe the same table and have to
// change together.
void FillCalTable(std::uint8_t* t) {
  std::memset(t, 0, kCalTableBytes);
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < cal::kLowEntries; ++i) {
      // The four attenuator rows lie one after another, each kLowEntries long, so a wrong row
      // stride reads a byte of another rule value.
      t[cal::kGainLowTable + static_cast<std::size_t>(a * cal::kLowEntries + i)] =
          static_cast<std::uint8_t>(GainLowByte(a, i));
    }
    for (int i = 0; i < cal::kHighEntries; ++i) {
      t[cal::kGainHighTable + static_cast<std::size_t>(a * cal::kHighEntries + i)] =
          static_cast<std::uint8_t>(GainHighByte(a, i));
    }
  }
  for (int i = 0; i < cal::kLowEntries; ++i) {
    t[cal::kPreampLowTable + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(PreampLowByte(i));
  }
  for (int i = 0; i < cal::kHighEntries; ++i) {
    t[cal::kPreampHighTable + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(PreampHighByte(i));
  }
  for (int j = 0; j < cal::kPreampVlfEntries; ++j) {
    t[cal::kPreampVlfTable + static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(VlfByte(j));
  }
  t[cal::kIfPathOffsetLow] = 25;   // 2.5 dB
  t[cal::kIfPathOffsetHigh] = 40;  // 4.0 dB
  // The two reference words are 4000 apart and their levels 4 dB apart, which makes one step 0.001
  // dB.
  Put16(t, cal::kRefLevelLow, 32768 + 1500);   // -9.0 dB
  Put16(t, cal::kRefLevelHigh, 32768 - 2500);  // -13.0 dB
  Put16(t, cal::kReducedGainOffset, 200);      // 17.44 dB
  Put16(t, cal::kRaisedGainOffset, 100);       // 11.44 dB
}

// The offsets written by FillCalTable, in dB, as the expected sums below use them.
constexpr double kRefLow = -9.0, kRefHigh = -13.0, kOffLow = 2.5, kOffHigh = 4.0;
constexpr double kReduced = 17.44, kRaised = 11.44;

// The defaults are the plain case: 10 dB attenuation selects row 2, the preamplifier is off,
// sensitivity 1 adds no gain offset, and IF path 0 adds the IF path offset.
struct Settings {
  int attenuationDb = 10;
  int preamp = 0;
  int sensitivity = 1;
  int ifPath = 0;
  bool initialized = true;
};

// The expected sum is reference level, IF path offset, gain-table part, attenuation and, if on,
// minus the preamplifier gain. At 100 MHz in row 2 the low table is read at index 99: 128 + 8 + 99
// % 16 = 139, so the gain part is 11 / 32 dB. High-band bytes are divided by 16 instead.
struct LevelCase {
  const char* name;
  double rf;
  Settings s;
  double expected;
};

Settings With(int att, int preamp, int sens, int ifPath, bool initialized = true) {
  return {att, preamp, sens, ifPath, initialized};
}

const Settings kPlain;

// Worked by hand from the rules above (attenuator 10 dB is row 2).
const LevelCase kLevelCases[] = {
    {"100MHz", 100e6, kPlain, kRefLow + kOffLow + (139 - 128) / 32.0 + 10},
    {"100_25MHz", 100.25e6, kPlain, kRefLow + kOffLow + (0.75 * 139 + 0.25 * 140 - 128) / 32 + 10},
    {"150MHz_high_band", 150e6, kPlain, kRefHigh + kOffHigh + 0.6 + (124 - 128) / 16.0 + 10},
    {"5GHz_clamped", 5e9, kPlain, kRefHigh + kOffHigh + 20.0 + (133 - 128) / 16.0 + 10},
    {"0_5MHz_entry_0", 0.5e6, kPlain, kRefLow + kOffLow + (136 - 128) / 32.0 + 10},
    {"negative_rf", -5e6, kPlain, kRefLow + kOffLow + (136 - 128) / 32.0 + 10},
    {"att_15", 100e6, With(15, 0, 1, 0), kRefLow + kOffLow + (143 - 128) / 32.0 + 15},
    {"att_0", 100e6, With(0, 0, 1, 0), kRefLow + kOffLow + (131 - 128) / 32.0},
    {"att_5", 150e6, With(5, 0, 1, 0), kRefHigh + kOffHigh + 0.6 + (122 - 128) / 16.0 + 5},
    {"if_path_1", 100e6, With(10, 0, 1, 1), kRefLow + (139 - 128) / 32.0 + 10},
    {"if_path_1_high", 150e6, With(10, 0, 1, 1), kRefHigh + 0.6 + (124 - 128) / 16.0 + 10},
    {"reduced_gain", 100e6, With(10, 0, 0, 0), kRefLow + kOffLow + kReduced + 11 / 32.0 + 10},
    {"raised_gain", 100e6, With(10, 0, 2, 0), kRefLow + kOffLow - kRaised + 11 / 32.0 + 10},
    {"never_configured", 100e6, With(10, 0, -1, 0), kRefLow + kOffLow + 11 / 32.0 + 10},
    {"uncalibrated_reduced", 100e6, With(10, 0, 0, 1, false), kRefLow + 15.83 + 11 / 32.0 + 10},
    {"uncalibrated_raised_high", 150e6, With(10, 0, 2, 0, false),
     kRefHigh - 12.0 + 150e6 * 2.5e-9 + (124 - 128) / 16.0 + 10},
    {"preamp_150MHz", 150e6, With(10, 1, 1, 0), kRefHigh + kOffHigh + 0.6 - 0.25 + 10 - 20.0},
    {"preamp_155MHz", 155e6, With(10, 1, 1, 0),
     kRefHigh + kOffHigh + 0.62 + (124.5 - 128) / 16 + 10 - 20.05},
    {"preamp_100MHz", 100e6, With(10, 1, 1, 0), kRefLow + kOffLow + 11 / 32.0 + 10 - 19.9},
    {"preamp_475kHz", 475e3, With(10, 1, 1, 0),
     kRefLow + kOffLow + 0.25 + 10 - (15.0 - (19 + 22) / 2.0 / 32)},
    // Both preamplifier formulas meet at 300 kHz: 15.0 - VLF entry 0 / 32.
    {"preamp_300kHz", 300e3, With(10, 1, 1, 0), kRefLow + kOffLow + 0.25 + 10 - (15.0 - 10 / 32.0)},
    {"preamp_100kHz", 100e3, With(10, 1, 1, 0),
     kRefLow + kOffLow + 0.25 + 10 - (15.0 - (10 / 32.0 + 0.8) * 3 + 0.8)},
};

// Gives each test a reset record with the synthetic calibration table, reachable both directly and
// as the library's current device. The functions without a record argument, such as RawPowerToDbm,
// find it only through that pointer.
class Level : public ::testing::Test {
 protected:
  static constexpr int kRecord = 4;
  void SetUp() override {
    test::ResetRecord(record());
    FillCalTable(record().calTable);
    library.currentDevice = &record();
  }
  void TearDown() override {
    // The library state is global and outlives the fixture, so the record and the pointer are both
    // put back for whichever test runs next in the process.
    test::ResetRecord(record());
    library.currentDevice = nullptr;
  }
  DeviceContext& record() { return library.deviceTable[kRecord]; }
  // Sets only these five fields. The calibration and temperature tables stay, so a test can apply
  // several settings in turn to the same tables.
  void Apply(const Settings& s) {
    record().attenuationDb = s.attenuationDb;
    record().preamp = s.preamp;
    record().sensitivityMode = s.sensitivity;
    record().ifPath = s.ifPath;
    record().initialized = s.initialized ? 1 : 0;
  }
};

TEST_F(Level, CorrectionFromTheCalibrationTable) {
  for (const LevelCase& c : kLevelCases) {
    Apply(c.s);
    EXPECT_NEAR(LevelCorrection(record(), c.rf), c.expected, 1e-9) << c.name;
  }
}

// Below 300 kHz the preamplifier formula scales with 300 kHz / rf, above it the formula
// interpolates the VLF entries 50 kHz apart. Near the joint both change by only a few millionths
// of a dB per Hz, so a step of 0.001 Hz stays far inside the 1e-6 bound unless the two formulas
// disagree.
TEST_F(Level, PreampTermIsContinuousAt300kHzAndInfiniteAt0Hz) {
  Apply(With(10, 1, 1, 0));
  EXPECT_NEAR(LevelCorrection(record(), 300e3 + 1e-3), LevelCorrection(record(), 300e3), 1e-6);
  EXPECT_NEAR(LevelCorrection(record(), 300e3 - 1e-3), LevelCorrection(record(), 300e3), 1e-6);
  // At 0 Hz the ratio is infinite and the gain falls to minus infinity; subtracting it makes the
  // correction plus infinity, not NaN.
  const double atZero = LevelCorrection(record(), 0.0);
  EXPECT_TRUE(std::isinf(atZero) && atZero > 0);
}

TEST_F(Level, NoTableIndexLeavesItsRange) {
  const double inf = std::numeric_limits<double>::infinity();
  Apply(With(10, 1, 1, 0));
  EXPECT_TRUE(std::isnan(LevelCorrection(record(), std::nan(""))));
  EXPECT_TRUE(std::isnan(LevelCorrection(record(), inf)));
  EXPECT_TRUE(std::isnan(LevelCorrection(record(), -inf)));
  // Includes values just past the last high-band point at 4.4 GHz and just below the band change
  // at 150 MHz, where an index that is off by one would show.
  for (double rf : {1e300, -1e300, 4.4e9 + 1, 149999999.9, -299999.0}) {
    EXPECT_FALSE(std::isnan(LevelCorrection(record(), rf))) << rf;
  }
  // A stored attenuation no setter leaves (the field is plain data) uses the
  // nearest table row.
  for (int att : {-100, 20, INT_MAX, INT_MIN}) {
    record().attenuationDb = att;
    EXPECT_TRUE(std::isfinite(LevelCorrection(record(), 100e6))) << att;
  }
}

// A raw power of 0.01 is -20 dB and 1.0 is 0 dB, so the second check sees the correction alone.
// With no current device there is no correction to add and the result is NaN.
TEST_F(Level, RawPowerToDbmAddsTheCorrectionOfTheCurrentRecord) {
  Apply(kPlain);
  EXPECT_NEAR(RawPowerToDbm(0.01, 100e6), -20.0 + LevelCorrection(record(), 100e6), 1e-12);
  EXPECT_NEAR(RawPowerToDbm(1.0, 150e6), LevelCorrection(record(), 150e6), 1e-12);
  library.currentDevice = nullptr;
  EXPECT_TRUE(std::isnan(RawPowerToDbm(1.0, 100e6)));
}

// ---- Temperature term -----------------------------------------------------

std::unique_ptr<TemperatureCorrections> MakeTables() {
  // Each table grows at its own rate per record, frequency point and attenuator row, so an index
  // taken from the wrong axis changes the sum. Growth is linear in the record, which keeps
  // interpolated values easy to work out.
  auto t = std::make_unique<TemperatureCorrections>();
  for (int r = 0; r < kTemperatureRecords; ++r) {
    // Row 2 holds the temperatures the search compares: record 6 is 40 degrees and record 12, the
    // last one searched, is 70.
    t->recordScalars[2][r] = 10.0 + 5.0 * r;  // 10 .. 85 degrees
    for (int m = 0; m < kLowGridPoints; ++m) {
      for (int a = 0; a < 4; ++a) t->levelLow[r][m][a] = r + 0.01 * m + 0.1 * a;
      t->ifPath0Low[r][m] = 0.5 * r + 0.001 * m;
    }
    for (int n = 0; n < kHighGridPoints; ++n) {
      for (int a = 0; a < 4; ++a) t->levelHigh[r][n][a] = 2.0 * r + 0.001 * n + 0.1 * a;
      t->ifPath0High[r][n] = 0.25 * r + 0.0001 * n;
      t->preampDelta[r][n] = 0.125 * r + 0.00001 * n;
    }
  }
  t->loaded = 1;
  return t;
}

// Here a is the attenuator row, not dB. With ifPathNonzero set the IF path tables add nothing to
// the expected value.
struct TermCase {
  const char* name;
  double temperature, rf;
  int a;
  bool preamp, ifPathNonzero;
  double expected;
};

// The term is the level at the measured temperature minus that of record 6, plus the IF path part
// and the change in preamplifier delta. In between_records, 42.5 degrees lies halfway between
// records 6 and 7. The level is read at point 100 (6 + 1.0 + 0.2 = 7.2), while the IF path part is
// read at point 101 (3 + 0.101 = 3.101). In the high band the level is also interpolated over
// frequency: 1155 MHz is point 100.5.
const TermCase kTermCases[] = {
    // At the reference record's own temperature: t = 5 with weight 0, record 6
    // with weight 1; the level terms cancel, the preamplifier reads record 5.
    {"at_record_6", 40.0, 100e6, 2, true, false, 3.1 - 0.125},
    {"between_records", 42.5, 100.7e6, 2, false, false,
     0.5 * (3.101 + 7.2) + 0.5 * (3.601 + 8.2) - 7.2},
    {"above_record_12", 100.0, 100e6, 0, true, true, 13.0 - 7.0 + 0.75},
    {"below_record_0", -40.0, 100e6, 2, false, false, 0.1 + 1.2 - 7.2},
    {"high_band_interpolated", 42.5, 1155e6, 1, true, false,
     0.25 * (13.71 + 15.96 + 13.711 + 15.961) - 12.2005},
    {"high_band_clamped", 100.0, 5e9, 0, true, false, 3.0425 + 24.425 - 12.425 + 0.75},
    {"negative_rf", 40.0, -5e6, 2, false, false, 3.0},
    // The preamplifier term below 150 MHz takes the 1 MHz index into the
    // 10 MHz rows (entry 100 here).
    {"low_band_preamp", 100.0, 100e6, 0, true, true, 6.0 + 0.125 * 6},
};

TEST(TemperatureTermTest, InterpolatesBetweenRecordsAgainstRecord6) {
  const auto tables = MakeTables();
  for (const TermCase& c : kTermCases) {
    EXPECT_NEAR(TemperatureTerm(*tables, c.temperature, c.rf, c.a, c.preamp, c.ifPathNonzero),
                c.expected, 1e-9)
        << c.name;
  }
}

TEST(TemperatureTermTest, SearchStopsAtItsBound) {
  auto tables = MakeTables();
  // Record 12 against record 6 gives 13 - 7 = 6.0, the value that a search ending at its bound
  // must return.
  const double hottest = TemperatureTerm(*tables, 100.0, 100e6, 0, false, true);
  // A NaN temperature finds no record and takes the last searched one.
  EXPECT_NEAR(TemperatureTerm(*tables, std::nan(""), 100e6, 0, false, true), hottest, 1e-12);
  // No entry up to 12 reaches 66 degrees: the search must not run on into
  // the records past it (whose temperatures would make the term NaN).
  tables->recordScalars[2][12] = std::nan("");
  // 1000 degrees would end an unbounded search at record 13, and interpolating from record 12
  // would then bring in its NaN temperature.
  for (int r = 13; r < kTemperatureRecords; ++r) tables->recordScalars[2][r] = 1000.0;
  EXPECT_NEAR(TemperatureTerm(*tables, 66.0, 100e6, 0, false, true), hottest, 1e-12);
  // Attenuator steps outside 0..3 read the nearest row.
  EXPECT_NEAR(TemperatureTerm(*tables, 40.0, 100e6, 7, false, true),
              TemperatureTerm(*tables, 40.0, 100e6, 3, false, true), 1e-12);
  EXPECT_NEAR(TemperatureTerm(*tables, 40.0, 100e6, -2, false, true),
              TemperatureTerm(*tables, 40.0, 100e6, 0, false, true), 1e-12);
  // Without the loaded flag the term is exactly zero whatever the tables hold, hence the exact
  // comparison.
  tables->loaded = 0;
  EXPECT_EQ(TemperatureTerm(*tables, 40.0, 100e6, 2, true, false), 0.0);
}

// At 40 degrees the level parts cancel, leaving only the IF path part: 0.5 * 6 + 0.001 * 100 =
// 3.1, plus the calibrated 2.5 dB. The correction subtracts this term, so path 0 gives -9 + 2.5 -
// 5.6 + 10.34375 = -1.75625 dB.
TEST_F(Level, TemperatureTablesMoveTheIFPathOffset) {
  record().temperatureCorrections = MakeTables();
  record().correctionTemperature = 40.0;
  const double gain = 11 / 32.0 + 10;
  // IF path 0: the offset enters the reference and again the term: it cancels.
  Apply(kPlain);
  EXPECT_NEAR(LevelCorrection(record(), 100e6), kRefLow + kOffLow - (3.1 + kOffLow) + gain, 1e-9);
  // IF path 1: the term has no IF-path part and the offset stays.
  Apply(With(10, 0, 1, 1));
  EXPECT_NEAR(LevelCorrection(record(), 100e6), kRefLow + kOffLow + gain, 1e-9);
  // Not started: no temperature term at all.
  Apply(With(10, 0, 1, 0, false));
  EXPECT_NEAR(LevelCorrection(record(), 100e6), kRefLow + gain, 1e-9);
  // Loaded flag clear: as without tables.
  Apply(kPlain);
  record().temperatureCorrections->loaded = 0;
  EXPECT_NEAR(LevelCorrection(record(), 100e6), kRefLow + kOffLow + gain, 1e-9);
}

// ---- Channel power --------------------------------------------------------

TEST_F(Level, ChannelPowerOfRawBlocks) {
  // The expected values are relative to full scale, 32768 squared = 2^30. The three-pair block
  // averages its square sums before the logarithm: 250050 / 3 = 83350, about -41.1 dB. One pair of
  // INT_MIN already sums to 2^63, more than a signed 64-bit integer holds.
  Apply(kPlain);
  const double rf = 100e6;
  const double corr = LevelCorrection(record(), rf);
  const int full = 32768;
  const struct {
    const char* name;
    std::vector<int> i, q;
    double expected;  // before the correction
  } cases[] = {
      {"full_scale_tone", {full}, {0}, 0.0},
      {"both_at_minus_full_scale", {-full, -full, -full}, {-full, -full, -full},
       10 * std::log10(2.0)},
      {"mean_of_the_block", {3, 0, 300}, {4, 5, 400},
       10 * std::log10((25 + 25 + 250000) / 3.0 / 1073741824.0)},
      // Any int: the square sum of INT_MIN is 2^62 per component.
      {"int_min", {INT_MIN, INT_MIN}, {INT_MIN, INT_MIN}, 10 * std::log10(std::ldexp(1.0, 33))},
      {"int_max", {INT_MAX}, {INT_MIN}, 10 * std::log10((std::ldexp(1.0, 62) +
                                                        std::pow(2147483647.0, 2)) /
                                                       1073741824.0)},
  };
  for (const auto& c : cases) {
    // The cases are const, so these copies provide the non-const pointers passed to the call.
    std::vector<int> i = c.i, q = c.q;
    EXPECT_NEAR(KVAPI_GetChannelPower(rf, i.data(), q.data(), static_cast<int>(i.size())),
                c.expected + corr, 1e-9)
        << c.name;
  }
  int zeros[4] = {0, 0, 0, 0};
  // Silence is a valid measurement and reads minus infinity, whereas an empty or negative count, a
  // null buffer or no current device reads NaN. The two outcomes must stay distinct.
  const double silent = KVAPI_GetChannelPower(rf, zeros, zeros, 4);
  EXPECT_TRUE(std::isinf(silent) && silent < 0);
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(rf, zeros, zeros, 0)));
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(rf, zeros, zeros, -5)));
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(rf, nullptr, zeros, 4)));
  library.currentDevice = nullptr;
  EXPECT_TRUE(std::isnan(KVAPI_GetChannelPower(rf, zeros, zeros, 4)));
}

TEST(ChannelPower, LastValuesStartAtZero) {
  EXPECT_EQ(KVAPI_GetLastChannelPower(), 0.0);
  EXPECT_EQ(KVAPI_GetLastChannelFreq(), 0.0);
  library.lastChannelPower = -42.5;
  library.lastChannelFreq = 100.1e6;
  EXPECT_EQ(KVAPI_GetLastChannelPower(), -42.5);
  EXPECT_EQ(KVAPI_GetLastChannelFreq(), 100.1e6);
  // Puts the globals back to zero, so the first two checks also hold when the test is repeated in
  // one process.
  library.lastChannelPower = library.lastChannelFreq = 0.0;
}

}  // namespace
}  // namespace kv
