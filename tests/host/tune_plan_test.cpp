// The tune plan from a table, without a receiver: the band each capture,
// stream and sweep hop is given at every edge the front ends disagreed on,
// and that both LOs it uses lie within that band's reach, as the synthesizer
// lands them (VCO 2.2 to 4.4 GHz; the direct band divides by up to 2^7, the
// divided band by 2^4 to 2^13).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"

namespace {

constexpr double kIf0 = 10694444.444;      // IF path 0, clock family 0
constexpr double kIf1 = 10687500.0;        // IF path 0, clock family 1
constexpr double kSwitchRf = 150e6 - kIf0;  // the high-side LO is 150 MHz here
constexpr double kRate1 = 468750.0;

// The reach of each band, as the synthesizer's words land. The direct band's
// top is the receiver's highest frequency plus the IF (its VCO undivided).
bool Reaches(int band, double lo) {
  constexpr double vcoMin = 2.2e9, vcoMax = 4.4e9;
  if (band == 1) return lo >= vcoMin / 128 && lo <= KVHOST_MAX_FREQUENCY_HZ + kIf0;
  return lo >= vcoMin / 8192 && lo < vcoMax / 16;
}

struct Case {
  const char* name;
  int use;
  double lowHz, highHz, rateHz;
  int band;
  int clockFamily, decimation;
  int inverted;
};

TEST(TunePlan, OneBandRuleForEveryUse) {
  const Case cases[] = {
      {"capture at the lowest frequency", KVHOST_USE_CAPTURE, 20e3, 20e3, 0, 0, 0, 1, 0},
      {"capture 1 Hz below the switch", KVHOST_USE_CAPTURE, kSwitchRf - 1, kSwitchRf - 1, 0, 0, 0, 1, 0},
      {"capture 1 Hz above the switch", KVHOST_USE_CAPTURE, kSwitchRf + 1, kSwitchRf + 1, 0, 1, 0, 1, 0},
      {"capture 199 MHz", KVHOST_USE_CAPTURE, 199e6, 199e6, 0, 1, 0, 1, 0},
      {"capture 200 MHz", KVHOST_USE_CAPTURE, 200e6, 200e6, 0, 1, 0, 1, 0},
      {"capture 220 MHz", KVHOST_USE_CAPTURE, 220e6, 220e6, 0, 1, 0, 1, 0},
      {"capture 240 MHz", KVHOST_USE_CAPTURE, 240e6, 240e6, 0, 1, 0, 1, 0},
      {"capture 250 MHz", KVHOST_USE_CAPTURE, 250e6, 250e6, 0, 1, 0, 1, 0},
      {"capture 264 MHz", KVHOST_USE_CAPTURE, 264e6, 264e6, 0, 1, 0, 1, 0},
      {"capture 275 MHz", KVHOST_USE_CAPTURE, 275e6, 275e6, 0, 1, 0, 1, 0},
      {"capture at the highest frequency", KVHOST_USE_CAPTURE, 4.4e9, 4.4e9, 0, 1, 0, 1, 0},
      {"stream 20 kHz, default rate", KVHOST_USE_STREAM, 20e3, 20e3, 0, 0, 0, 1, 0},
      {"stream 100.3 MHz, default rate", KVHOST_USE_STREAM, 100.3e6, 100.3e6, 0, 0, 0, 1, 0},
      {"stream 1 Hz below the switch", KVHOST_USE_STREAM, kSwitchRf - 1, kSwitchRf - 1, 0, 0, 0, 1, 0},
      {"stream 1 Hz above the switch", KVHOST_USE_STREAM, kSwitchRf + 1, kSwitchRf + 1, 0, 1, 0, 1, 0},
      {"stream 199 MHz", KVHOST_USE_STREAM, 199e6, 199e6, 0, 1, 0, 1, 0},
      {"stream 200 MHz", KVHOST_USE_STREAM, 200e6, 200e6, 0, 1, 0, 1, 0},
      {"stream 220 MHz", KVHOST_USE_STREAM, 220e6, 220e6, 0, 1, 0, 1, 0},
      {"stream 240 MHz", KVHOST_USE_STREAM, 240e6, 240e6, 0, 1, 0, 1, 0},
      {"stream 250 MHz", KVHOST_USE_STREAM, 250e6, 250e6, 0, 1, 0, 1, 0},
      {"stream 264 MHz", KVHOST_USE_STREAM, 264e6, 264e6, 0, 1, 0, 1, 0},
      {"stream 275 MHz", KVHOST_USE_STREAM, 275e6, 275e6, 0, 1, 0, 1, 0},
      {"stream 4.4 GHz", KVHOST_USE_STREAM, 4.4e9, 4.4e9, 0, 1, 0, 1, 0},
      // Family 1's IF is 6944 Hz lower: its switch point lies that much higher.
      {"stream family 1 just below its switch", KVHOST_USE_STREAM, 150e6 - kIf1 - 1,
       150e6 - kIf1 - 1, kRate1, 0, 1, 1, 1},
      {"stream family 1 at 220 MHz", KVHOST_USE_STREAM, 220e6, 220e6, kRate1, 1, 1, 1, 1},
      {"stream at a rounded rate, decimation 4", KVHOST_USE_STREAM, 220e6, 220e6, 121527.8, 1, 0, 4, 0},
      {"slow hop from the lowest frequency", KVHOST_USE_SLOW_SWEEP, 20e3, 2.02e6, 0, 0, 0, 1, 0},
      {"slow hop ending 1 Hz below the switch", KVHOST_USE_SLOW_SWEEP, kSwitchRf - 2e6,
       kSwitchRf - 1, 0, 0, 0, 1, 0},
      {"slow hop ending 1 Hz above the switch", KVHOST_USE_SLOW_SWEEP, kSwitchRf - 2e6,
       kSwitchRf + 1, 0, 1, 0, 1, 0},
      {"slow hop 198 to 200 MHz", KVHOST_USE_SLOW_SWEEP, 198e6, 200e6, 0, 1, 0, 1, 0},
      {"slow hop 199 to 201 MHz", KVHOST_USE_SLOW_SWEEP, 199e6, 201e6, 0, 1, 0, 1, 0},
      {"slow hop 219 to 221 MHz", KVHOST_USE_SLOW_SWEEP, 219e6, 221e6, 0, 1, 0, 1, 0},
      {"slow hop 239 to 241 MHz", KVHOST_USE_SLOW_SWEEP, 239e6, 241e6, 0, 1, 0, 1, 0},
      {"slow hop 249 to 251 MHz", KVHOST_USE_SLOW_SWEEP, 249e6, 251e6, 0, 1, 0, 1, 0},
      {"slow hop 263 to 265 MHz", KVHOST_USE_SLOW_SWEEP, 263e6, 265e6, 0, 1, 0, 1, 0},
      {"slow hop 274 to 276 MHz", KVHOST_USE_SLOW_SWEEP, 274e6, 276e6, 0, 1, 0, 1, 0},
      {"slow hop to the highest frequency", KVHOST_USE_SLOW_SWEEP, 4.398e9, 4.4e9, 0, 1, 0, 1, 0},
      // A low-side LO of 20 to 28 MHz (RF - IF below 17.19 MHz) is out of the
      // direct band's reach: such hops stay below the switch.
      {"slow hop 20 to 28 MHz", KVHOST_USE_SLOW_SWEEP, 20e6, 28e6, 0, 0, 0, 1, 0},
      {"fast hop 20 kHz to 20 MHz", KVHOST_USE_FAST_SWEEP, 20e3, 20e6, 0, 0, 0, 1, 0},
      {"fast hop 120 to 140 MHz", KVHOST_USE_FAST_SWEEP, 120e6, 140e6, 0, 1, 0, 1, 0},
      {"fast hop 240 to 260 MHz", KVHOST_USE_FAST_SWEEP, 240e6, 260e6, 0, 1, 0, 1, 0},
      {"generator sweep 1 to 3 MHz", KVHOST_USE_TG_SWEEP, 1e6, 3e6, 0, 0, 0, 1, 0},
      {"generator sweep 100 to 300 MHz", KVHOST_USE_TG_SWEEP, 100e6, 300e6, 0, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvHostTunePlan plan{};
    char message[256] = {};
    ASSERT_EQ(KvHost_PlanTune(c.use, c.lowHz, c.highHz, c.rateHz, nullptr, &plan, message,
                              sizeof message),
              KVHOST_OK)
        << message;
    EXPECT_EQ(plan.mixer_band, c.band);
    EXPECT_EQ(plan.if_path, 0);
    EXPECT_EQ(plan.clock_family, c.clockFamily);
    EXPECT_EQ(plan.decimation, c.decimation);
    EXPECT_EQ(plan.inverted, c.inverted);
    const double ifHz = c.clockFamily == 0 ? kIf0 : kIf1;
    EXPECT_NEAR(plan.if_hz, ifHz, 1e-3);
    EXPECT_NEAR(plan.highest_lo_hz, c.highHz + ifHz, 1e-3);
    const double lowSide = c.lowHz < 20e6 ? c.lowHz + ifHz : c.lowHz - ifHz;
    EXPECT_NEAR(plan.lowest_lo_hz, lowSide, 1e-3);
    // Both LOs of the measurement are reachable in the band chosen: no
    // fallback is ever needed.
    EXPECT_TRUE(Reaches(plan.mixer_band, plan.highest_lo_hz)) << plan.highest_lo_hz;
    EXPECT_TRUE(Reaches(plan.mixer_band, plan.lowest_lo_hz)) << plan.lowest_lo_hz;
    const double clock = c.clockFamily == 0 ? KVHOST_SAMPLE_CLOCK_FAMILY0_HZ
                                            : KVHOST_SAMPLE_CLOCK_FAMILY1_HZ;
    EXPECT_DOUBLE_EQ(plan.sample_rate_hz, clock / c.decimation);
    EXPECT_EQ(plan.reached_hz, 0.0);
  }
}

// The switch point and the LOs of every hop of a sweep across the whole
// range, every 100 kHz of a hop's top: whatever the hop, both its LOs are in
// the reach of the band it is given.
TEST(TunePlan, EveryHopOfTheRangeIsReachable) {
  for (double low = 20e3; low + 2e6 <= 4.4e9; low += low < 400e6 ? 100e3 : 50e6) {
    KvHostTunePlan plan{};
    ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_SLOW_SWEEP, low, low + 2e6, 0, nullptr, &plan, nullptr, 0),
              KVHOST_OK);
    ASSERT_TRUE(Reaches(plan.mixer_band, plan.highest_lo_hz)) << low;
    ASSERT_TRUE(Reaches(plan.mixer_band, plan.lowest_lo_hz)) << low;
  }
}

TEST(TunePlan, FrontEndIsTakenToItsSteps) {
  struct FrontEndCase {
    double attenuationDb;
    int preamp, sensitivity;
    int result;
    double usedDb;
  };
  const FrontEndCase cases[] = {
      {0, 0, 1, KVHOST_OK, 0},      {7.4, 1, 0, KVHOST_OK, 5},     {7.5, 0, 2, KVHOST_OK, 10},
      {-2.5, 0, 1, KVHOST_OK, 0},   {17.4, 0, 1, KVHOST_OK, 15},   {17.5, 0, 1, KVHOST_ARGUMENT, 0},
      {-2.6, 0, 1, KVHOST_ARGUMENT, 0}, {NAN, 0, 1, KVHOST_ARGUMENT, 0},
      {10, 2, 1, KVHOST_ARGUMENT, 0}, {10, 0, 3, KVHOST_ARGUMENT, 0}, {10, 0, -1, KVHOST_ARGUMENT, 0},
  };
  for (const FrontEndCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.attenuationDb) + " dB, preamp " + std::to_string(c.preamp) +
                 ", sensitivity " + std::to_string(c.sensitivity));
    const KvHostFrontEnd frontEnd{c.attenuationDb, c.preamp, c.sensitivity};
    KvHostTunePlan plan{};
    plan.use = -7;  // a refusal leaves the plan as it was
    char message[256] = {};
    ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_CAPTURE, 100e6, 100e6, 0, &frontEnd, &plan, message,
                              sizeof message),
              c.result);
    if (c.result != KVHOST_OK) {
      EXPECT_EQ(plan.use, -7);
      EXPECT_NE(message[0], '\0');
      continue;
    }
    EXPECT_EQ(plan.attenuation_db, c.usedDb);
    EXPECT_EQ(plan.preamp, c.preamp);
    EXPECT_EQ(plan.sensitivity, c.sensitivity);
  }
  // Without a front end: the defaults every front end starts with.
  KvHostTunePlan plan{};
  ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_CAPTURE, 100e6, 100e6, 0, nullptr, &plan, nullptr, 0),
            KVHOST_OK);
  EXPECT_EQ(plan.attenuation_db, KVHOST_DEFAULT_ATTENUATION_DB);
  EXPECT_EQ(plan.preamp, 0);
  EXPECT_EQ(plan.sensitivity, 1);
}

TEST(TunePlan, RequestsOutsideTheReceiverAreRefusedWithTheReason) {
  struct Refusal {
    const char* name;
    int use;
    double lowHz, highHz, rateHz;
    const char* says;  // a part of the message
  };
  const Refusal cases[] = {
      {"below the range", KVHOST_USE_CAPTURE, 19e3, 19e3, 0, "outside the receiver's range"},
      {"above the range", KVHOST_USE_STREAM, 4.5e9, 4.5e9, 0, "outside the receiver's range"},
      {"not finite", KVHOST_USE_CAPTURE, NAN, NAN, 0, "finite"},
      {"a capture of two centres", KVHOST_USE_CAPTURE, 100e6, 101e6, 0, "one centre"},
      {"a hop of no width", KVHOST_USE_SLOW_SWEEP, 100e6, 100e6, 0, "above low_hz"},
      {"a rate the receiver lacks", KVHOST_USE_STREAM, 100e6, 100e6, 1e6, "not one of the receiver's"},
      {"a rate for a capture", KVHOST_USE_CAPTURE, 100e6, 100e6, 486111.111, "only a stream"},
      {"an unknown use", 5, 100e6, 100e6, 0, "KVHOST_USE_"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    KvHostTunePlan plan{};
    char message[256] = {};
    EXPECT_EQ(KvHost_PlanTune(c.use, c.lowHz, c.highHz, c.rateHz, nullptr, &plan, message,
                              sizeof message),
              KVHOST_ARGUMENT);
    EXPECT_NE(std::strstr(message, c.says), nullptr) << message;
  }
  EXPECT_EQ(KvHost_PlanTune(KVHOST_USE_CAPTURE, 100e6, 100e6, 0, nullptr, nullptr, nullptr, 0),
            KVHOST_ARGUMENT);
}

// A plan that is not KvHost_PlanTune's is refused before anything is sent.
TEST(TunePlan, TuneTakesOnlyAPlanOfThePlanner) {
  KvHostTunePlan plan{};
  ASSERT_EQ(KvHost_PlanTune(KVHOST_USE_CAPTURE, 220e6, 220e6, 0, nullptr, &plan, nullptr, 0),
            KVHOST_OK);
  KvHostTunePlan wrongBand = plan;
  wrongBand.mixer_band = 0;
  char message[256] = {};
  EXPECT_EQ(KvHost_Tune(0, &wrongBand, message, sizeof message), KVHOST_ARGUMENT);
  EXPECT_NE(std::strstr(message, "not the one"), nullptr) << message;
  EXPECT_EQ(KvHost_Tune(8, &plan, message, sizeof message), KVHOST_ARGUMENT);
  EXPECT_EQ(KvHost_Tune(0, nullptr, message, sizeof message), KVHOST_ARGUMENT);
}

// Every code of a table has its own text, and the two tables are kept apart:
// the same value reads differently as a host and as a library result.
TEST(ResultText, EachCodeHasItsTextAndTheKindsAreApart) {
  const int hostCodes[] = {KVHOST_OK, KVHOST_NO_RECEIVER, KVHOST_IN_USE, KVHOST_START_FAILED,
                           KVHOST_ARGUMENT, KVHOST_NO_RECORD, KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL,
                           KVHOST_GONE,
                           KVHOST_NO_DATA, KVHOST_NO_GENERATOR, KVHOST_CANCELLED, KVHOST_TIMEOUT,
                           KVHOST_FAILED};
  const int libraryCodes[] = {KVAPI_OK, KVAPI_ALREADY_OPEN, KVAPI_ERR_NO_DEVICES,
                              KVAPI_ERR_PACKET_INCOMPLETE, KVAPI_ERR_LINK, KVAPI_ERR_NO_DATA,
                              KVAPI_ERR_PACKET_LOST, KVAPI_ERR_NO_TG, KVAPI_ERR_ILLEGAL_MODE,
                              KVAPI_ERR_NO_EXT_REF, KVAPI_ERR_REJECTED, KVAPI_ERR_DEVICE_INDEX,
                              KVAPI_ERR_FREQUENCY, KVAPI_ERR_ARGUMENT, 5, 6};
  const std::string unknownHost = KvHost_ResultText(9999);
  const std::string unknownLibrary = KvHost_LibraryResultText(9999);
  std::vector<std::string> host, library;
  for (int code : hostCodes) host.push_back(KvHost_ResultText(code));
  for (int code : libraryCodes) library.push_back(KvHost_LibraryResultText(code));
  for (const std::vector<std::string>* table : {&host, &library}) {
    const std::vector<std::string>& seen = *table;
    for (std::size_t a = 0; a < seen.size(); ++a) {
      EXPECT_NE(seen[a], unknownHost) << seen[a];
      EXPECT_NE(seen[a], unknownLibrary) << seen[a];
      EXPECT_EQ(seen[a].find('\n'), std::string::npos) << seen[a];
      for (std::size_t b = a + 1; b < seen.size(); ++b) EXPECT_NE(seen[a], seen[b]) << seen[a];
    }
  }
  for (int value : {1, 5, 6}) {
    EXPECT_STRNE(KvHost_ResultText(value), KvHost_LibraryResultText(value)) << value;
  }
}

// The hints a user needs are where the trouble is.
TEST(ResultText, HintsWhatToCheck) {
  struct Hint {
    const char* text;
    const char* says;
  };
  const Hint hints[] = {
      {KvHost_ResultText(KVHOST_NO_RECEIVER), "KV_USB=sim"},
      {KvHost_ResultText(KVHOST_NO_RECEIVER), "udev rule"},
      {KvHost_ResultText(KVHOST_IN_USE), "the message names it"},
      {KvHost_LibraryResultText(KVAPI_ERR_NO_DEVICES), "KV_USB=sim"},
      {KvHost_LibraryResultText(KVAPI_ERR_NO_DEVICES), "udev rule"},
      {KvHost_LibraryResultText(KVAPI_ERR_LINK), "held by another program"},
      {KvHost_ResultText(KVHOST_OUT_OF_MEMORY), "memory"},
  };
  for (const Hint& h : hints) EXPECT_NE(std::strstr(h.text, h.says), nullptr) << h.text;
}

// ---- Sweep plans -------------------------------------------------------------

struct SweepCase {
  const char* name;
  double startHz, stopHz;
  int fast, fftSize, blocks;
  double binHz;
  long long points;
  int hops, perHop;
};

// Hops of about 2 MHz (slow) and 20 MHz (fast) on the sweep's one grid; the
// last hop holds what is left.
TEST(SweepPlan, HopsTileTheRangeOnOneGrid) {
  const SweepCase cases[] = {
      // 486111.111 / 1024 = 474.72 Hz; 20 MHz is 42130.7 bins; 2 MHz 4213.1.
      {"slow, broadcast band", 88e6, 108e6, 0, 1024, 1, 474.7178819, 42131, 11, 4213},
      // 8 blocks of 1024 keep the grid; 99 to 103 MHz is 8426.2 bins.
      {"slow, averaged", 99e6, 103e6, 0, 1024, 8, 474.7178819, 8427, 3, 4213},
      // 200 kHz / 128 = 1562.5 Hz; 10 MHz is 6400 of them, in one hop.
      {"fast, 10 MHz", 95e6, 105e6, 1, 256, 1, 1562.5, 6400, 1, 12800},
      // 4.39998 GHz is 87999.6 points of 50 kHz, 400 to a hop.
      {"fast, whole range", 20e3, 4.4e9, 1, 8, 1, 50e3, 88000, 220, 400},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KvHostSweepSettings settings{c.startHz, c.stopHz, c.fast, c.fftSize, c.blocks, 1, nullptr};
    KvHostSweepPlan plan{};
    char message[256] = {};
    ASSERT_EQ(KvHost_PlanSweep(&settings, &plan, message, sizeof message), KVHOST_OK) << message;
    EXPECT_NEAR(plan.bin_hz, c.binHz, 1e-6);
    EXPECT_EQ(plan.points, c.points);
    EXPECT_EQ(plan.hops, c.hops);
    EXPECT_EQ(plan.points_per_hop, c.perHop);
    long long total = 0;
    double expectedLow = c.startHz;
    for (int h = 0; h < plan.hops; ++h) {
      double low = 0;
      int points = 0;
      ASSERT_EQ(KvHost_SweepHop(&settings, h, &low, &points), KVHOST_OK) << h;
      EXPECT_NEAR(low, expectedLow, 1e-3) << h;
      EXPECT_EQ(points, h + 1 < plan.hops ? c.perHop : c.points - total) << h;
      total += points;
      expectedLow = c.startHz + static_cast<double>(total) * plan.bin_hz;
    }
    EXPECT_EQ(total, c.points);
    double low = 0;
    int points = 0;
    EXPECT_EQ(KvHost_SweepHop(&settings, plan.hops, &low, &points), KVHOST_ARGUMENT);
  }
}

TEST(SweepPlan, SettingsOutsideTheSweepsAreRefused) {
  struct Refusal {
    const char* name;
    KvHostSweepSettings settings;
    const char* says;
  };
  const KvHostFrontEnd loud{20, 0, 1};
  const Refusal cases[] = {
      {"slow FFT not a power of two", {88e6, 108e6, 0, 1000, 1, 1, nullptr}, "power of two"},
      {"capture not a multiple of 512", {88e6, 108e6, 0, 256, 1, 1, nullptr}, "multiple of 512"},
      {"no blocks", {88e6, 108e6, 0, 1024, 0, 1, nullptr}, "multiple of 512"},
      {"capture too long", {88e6, 108e6, 0, 65536, 2, 1, nullptr}, "130560"},
      {"fast FFT too large", {88e6, 108e6, 1, 512, 1, 1, nullptr}, "fast-sweep size"},
      {"stop at start", {88e6, 88e6, 0, 1024, 1, 1, nullptr}, "stop above"},
      {"beyond the range", {88e6, 5e9, 0, 1024, 1, 1, nullptr}, "outside the receiver's range"},
      {"image rejection neither", {88e6, 108e6, 0, 1024, 1, 2, nullptr}, "image_rejection"},
      {"attenuation", {88e6, 108e6, 0, 1024, 1, 1, &loud}, "attenuation"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    KvHostSweepPlan plan{};
    char message[256] = {};
    EXPECT_EQ(KvHost_PlanSweep(&c.settings, &plan, message, sizeof message), KVHOST_ARGUMENT);
    EXPECT_NE(std::strstr(message, c.says), nullptr) << message;
  }
}

}  // namespace
