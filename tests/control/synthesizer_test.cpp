/*
 * Checks how a wanted frequency becomes a local-oscillator plan, how the plan is packed into
 * register words and which commands reach the device. The LoPlan tests call the planner and word
 * builders directly and compare them with worked numbers and with BruteForce, a separate search
 * over prime moduli. The Tuning tests work on the shared library object: SetUp makes record 2
 * current and clears the stored plan, TuneLO or KVAPI_SetupLO fills it, and ApplyAlternateLO then
 * sends its second half. A test::Session opened on a record before the call shows the commands
 * sent.
 */
#include "api/control/synthesizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "api/control/clocks.h"
#include "control_test_util.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {
namespace {

using test::Bytes;

constexpr double kIf0 = 10694444.444;  // clock mode 0, IF path 0

// ---- Plans of worked examples -------------------------------------------

struct PlanCase {
  double rf;
  // The output is (N + F / M) x 10 MHz / 2^k. For 100 MHz the wanted LO is 110.694444 MHz; five
  // doublings bring it to 3542.222 MHz, so N is 354, and 15/67 of 10 MHz stands for the remaining
  // 2.222 MHz.
  int k1, n1, f1, m1;
  double primaryActual;
  int k2, n2, f2, m2;
  double alternateActual;
  // The sign depends on the side: a low-side setting gives actual - wanted, 89302884.615 -
  // 89305555.556 = -2670.94 for 100 MHz, while primaryError is wanted - actual in every case.
  double alternateError;
};

const PlanCase kPlanCases[] = {
    {100e6, 5, 354, 15, 67, 110694962.68656716, 5, 285, 10, 13, 89302884.61538462, -2670.9406},
    // Below 20 MHz both settings are high-side and the error is wanted - actual.
    {5e6, 8, 401, 52, 67, 15694379.664179105, 8, 401, 5, 7, 15691964.285714285, 2480.1583},
    // Above 2.2 GHz nothing is doubled.
    {2.4e9, 0, 241, 3, 43, 2410697674.418605, 0, 238, 27, 29, 2389310344.827586, 4789.2716},
};

TEST(LoPlan, WorkedExamplesComeOutExactly) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.rf);
    LoPlanRecord p;
    ASSERT_TRUE(PlanLO(c.rf, 0.0, kIf0, &p));
    EXPECT_EQ(p.primaryDividerExp, c.k1);
    EXPECT_EQ(p.primaryInt, c.n1);
    EXPECT_EQ(p.primaryFrac, c.f1);
    EXPECT_EQ(p.primaryMod, c.m1);
    EXPECT_DOUBLE_EQ(p.primaryActual, c.primaryActual);
    EXPECT_DOUBLE_EQ(p.primaryWanted, c.rf + kIf0);
    EXPECT_DOUBLE_EQ(p.primaryError, p.primaryWanted - p.primaryActual);
    EXPECT_EQ(p.alternateDividerExp, c.k2);
    EXPECT_EQ(p.alternateInt, c.n2);
    EXPECT_EQ(p.alternateFrac, c.f2);
    EXPECT_EQ(p.alternateMod, c.m2);
    EXPECT_DOUBLE_EQ(p.alternateActual, c.alternateActual);
    // The table holds this error to four decimals, so it cannot be compared as tightly as the
    // frequencies.
    EXPECT_NEAR(p.alternateError, c.alternateError, 1e-4);
    EXPECT_EQ(p.belowTwentyMHz, c.rf < 20e6 ? 1 : 0);
  }
  LoPlanRecord p;
  ASSERT_TRUE(PlanLO(100e6, 0.0, kIf0, &p));
  EXPECT_NEAR(p.primaryError, -518.24, 0.005);
}

TEST(LoPlan, IsPrimeByTrialDivision) {
  std::vector<bool> sieve(901, true);
  sieve[0] = sieve[1] = false;
  // Starting at i * i is enough because smaller multiples were struck out by a smaller factor, and
  // i can stop at 30 because 30 x 30 = 900.
  for (int i = 2; i * i <= 900; ++i) {
    for (int j = i * i; j <= 900; j += i) sieve[static_cast<std::size_t>(j)] = false;
  }
  // The n >= 0 test comes first so that a negative n never turns into a huge index into the sieve.
  for (int n = -3; n <= 900; ++n) {
    EXPECT_EQ(IsPrime(n), n >= 0 && sieve[static_cast<std::size_t>(n)]) << n;
  }
  EXPECT_FALSE(IsPrime(INT_MIN));
}

// ---- An independent search: exact fractions and its own prime list ---------

struct Choice {
  // No valid fraction or modulus is -1, so a search that finds nothing shows up as a mismatch.
  int f = -1, m = -1;
};

// Divides each n by the primes already found, which is enough because a composite number has a
// smaller prime factor. The last entry is 887, the largest modulus BruteForce can choose.
std::vector<int> SievePrimes() {
  std::vector<int> primes;
  for (int n = 2; n <= 900; ++n) {
    bool prime = true;
    for (int d : primes) prime = prime && n % d != 0;
    if (prime) primes.push_back(n);
  }
  return primes;
}

// Largest F with F / p x 10 MHz <= r, by stepping.
long FloorFraction(int p, long double r) {
  // r is below 10 MHz, so f stays below p and f + 1 is at most p. For p = 13 and r = 7777778 Hz, r
  // x p is 101111114: ten steps of 10 MHz fit, the eleventh does not, and the result is 10.
  long f = 0;
  while ((f + 1) * 10000000.0L <= r * p) ++f;
  return f;
}

struct Independent {
  int k1, n1, k2, n2;
  Choice primary, alternate;
};

// Doubles lo until it reaches 2.2 GHz, then splits it into whole 10 MHz steps and a remainder
// below 10 MHz. lo must be positive, as zero or a negative value would never leave the loop. The
// random test keeps to this: the IF is subtracted only from 20 MHz up, and its IFs are below 11
// MHz.
void Vco(double lo, int* k, int* n, long double* r) {
  long double v = lo;
  *k = 0;
  while (v < 2.2e9L) {
    v *= 2;
    ++*k;
  }
  *n = static_cast<int>(std::floor(static_cast<double>(v) / 1e7));
  *r = v - *n * 10000000.0L;
}

Independent BruteForce(double rf, double span, double ifHz) {
  static const std::vector<int> primes = SievePrimes();
  Independent out;
  long double r1, r2;
  Vco(rf + ifHz, &out.k1, &out.n1, &r1);
  // Below 20 MHz the alternate LO lies above the RF like the primary one, so both start from the
  // same k, N and remainder and differ only in the modulus and the aim.
  Vco(rf < 20e6 ? rf + ifHz : rf - ifHz, &out.k2, &out.n2, &r2);
  // The tolerance holds at the LO output, but the search works before the division by 2^k, so it
  // is scaled up: with no span and k = 5, 5000 Hz becomes 160 kHz.
  const long double t1 = (span * 0.05L + 5000) * std::ldexp(1.0L, out.k1);
  const long double t2 = (span * 0.05L + 5000) * std::ldexp(1.0L, out.k2);

  // Primary: every fraction of every prime counts; the nearest wins.
  long double best = 500000;
  // The 500 kHz bound cannot leave the result empty: from p = 11 on, neighbouring fractions are at
  // most 909 kHz apart, so one lies within 455 kHz. The strict comparison keeps the smaller prime
  // on a tie.
  for (int p : primes) {
    // f = p stands for one whole 10 MHz step, so a remainder just under 10 MHz can be met from
    // above without changing N.
    for (int f = 0; f <= p; ++f) {
      const long double err = std::fabs(f * 10000000.0L / p - r1);
      if (err < best) {
        best = err;
        out.primary = {f, p};
      }
    }
    // The primes through 97 are all tried before the search can stop; larger ones are added only
    // while the best error is outside the tolerance.
    if (p > 90 && best < t1) break;
  }
  // Alternate: the neighbours below and above, aimed half a tolerance away.
  best = std::numeric_limits<long double>::infinity();
  for (int p : primes) {
    if (p == out.primary.m) continue;
    const long lo = FloorFraction(p, r2);
    // At 100 MHz the remainder is 7777778 Hz and half the tolerance is 80 kHz. For p = 13 the
    // lower neighbour, 10/13, lies 85470 Hz below and misses the aim by 5470 Hz; the upper one,
    // 11/13, lies 683761 Hz above and misses by far more.
    const long double errHi = std::fabs((lo + 1) * 10000000.0L / p - r2 - t2 / 2);
    if (errHi < best) {
      best = errHi;
      out.alternate = {static_cast<int>(lo + 1), p};
    }
    const long double errLo = std::fabs(r2 - lo * 10000000.0L / p - t2 / 2);
    if (errLo < best) {
      best = errLo;
      out.alternate = {static_cast<int>(lo), p};
    }
    if (p > 90 && best < t2) break;
  }
  return out;
}

// Even draws are spread over the decades and odd ones evenly up to 4.4 GHz; an even spread alone
// would rarely reach the low frequencies that need many doublings. As the span index is n % 4,
// logarithmic draws meet only spans 0 and 50 kHz, linear ones 1 kHz and 2 MHz.
TEST(LoPlan, RandomFrequenciesMatchAnIndependentSearchAndStayWithinTolerance) {
  std::mt19937_64 rng(20240605);
  std::uniform_real_distribution<double> linear(1.0, 4.4e9);
  std::uniform_real_distribution<double> decades(0.0, std::log10(4.4e9));
  const double spans[] = {0.0, 1000.0, 50000.0, 2e6};
  const double ifs[] = {kIf0, 10687500.0, 2916666.666666666, 2812500.0 * 1.000003};
  int compared = 0;
  for (int n = 0; n < 6000; ++n) {
    const double rf = n % 2 ? linear(rng) : std::pow(10.0, decades(rng));
    const double span = spans[n % 4];
    const double ifHz = ifs[(n / 4) % 4];
    SCOPED_TRACE(::testing::Message() << "rf " << rf << " span " << span << " IF " << ifHz);
    LoPlanRecord p;
    ASSERT_TRUE(PlanLO(rf, span, ifHz, &p));
    const Independent b = BruteForce(rf, span, ifHz);
    EXPECT_EQ(p.primaryDividerExp, b.k1);
    EXPECT_EQ(p.primaryInt, b.n1);
    EXPECT_EQ(p.primaryFrac, b.primary.f);
    EXPECT_EQ(p.primaryMod, b.primary.m);
    EXPECT_EQ(p.alternateDividerExp, b.k2);
    EXPECT_EQ(p.alternateInt, b.n2);
    EXPECT_EQ(p.alternateFrac, b.alternate.f);
    EXPECT_EQ(p.alternateMod, b.alternate.m);
    EXPECT_NE(p.alternateMod, p.primaryMod);

    // 5 kHz plus 5 % of the span at the LO output; the alternate setting is
    // aimed at half of that and lands within one and a half.
    const double tolerance = 5000.0 + 0.05 * span;
    EXPECT_LT(std::fabs(p.primaryError), tolerance);
    EXPECT_LT(std::fabs(p.alternateError), 1.5 * tolerance);
    EXPECT_TRUE(std::isfinite(p.alternateActual));
    ++compared;
    // Stops after the first bad draw so that its trace is not buried under thousands more.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(compared, 6000);
}

// The alternate search used to start from a bound of 500 kHz and keep the
// previous plan's fraction when nothing beat it: a modulus of 0 right after
// load. Sweep steps below 40 MHz, where the alternate LO needs 7 or more
// doublings, got there (dozens of these steps in IF path 1).
TEST(LoPlan, AlternateSettingAlwaysHasAModulus) {
  // Each sweep step is also the span, so the tolerance grows with it: at 200 kHz it is 5000 +
  // 10000 = 15000 Hz at the LO output.
  for (double ifHz : {kIf0, 2916666.666666666}) {
    for (double span : {20e3, 50e3, 100e3, 200e3}) {
      for (double rf = 1e6; rf < 40e6; rf += span) {
        LoPlanRecord p;
        ASSERT_TRUE(PlanLO(rf, span, ifHz, &p));
        // 2 is the smallest prime, so a modulus below it means that no fraction was chosen.
        ASSERT_GE(p.alternateMod, 2) << rf << " " << span << " " << ifHz;
        ASSERT_TRUE(std::isfinite(p.alternateActual)) << rf;
      }
    }
  }
}

TEST(LoPlan, RefusesWhatNoBandCanProduce) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const struct {
    double rf, span, ifHz;
  } refused[] = {
      {nan, 0, kIf0},       {inf, 0, kIf0},     {-inf, 0, kIf0},   {100e6, nan, kIf0},
      {100e6, inf, kIf0},   {100e6, 0, nan},    {-kIf0, 0, kIf0},  // wanted LO 0
      {-20e6, 0, kIf0},     {-kIf0 + 1000, 0, kIf0},  // LO of 1 kHz: 2^21 doublings
      {700e9, 0, kIf0},     // N beyond its 16 bits
      {1e300, 0, kIf0},
      {25e6, 0, 30e6},      // alternate LO (RF - IF) below zero
  };
  for (const auto& c : refused) {
    LoPlanRecord p;
    p.primaryMod = 12345;
    EXPECT_FALSE(PlanLO(c.rf, c.span, c.ifHz, &p)) << c.rf << " " << c.span << " " << c.ifHz;
    EXPECT_EQ(p.primaryMod, 12345) << "a refused plan is not written";
  }
  LoPlanRecord p;
  // 0 Hz and 1 Hz are accepted because both LO settings still lie near the IF of 10.69 MHz. 600
  // GHz gives N = 60001, inside 16 bits, where 700 GHz would need 70001.
  EXPECT_TRUE(PlanLO(1.0, 0.0, kIf0, &p));
  EXPECT_TRUE(PlanLO(0.0, 0.0, kIf0, &p));
  EXPECT_TRUE(PlanLO(600e9, 0.0, kIf0, &p));
  EXPECT_EQ(p.primaryInt, 60001);
}

// ---- Register words and divider pairs ------------------------------------

TEST(LoPlan, DividedBandSplitsTheDivision) {
  const struct {
    int k, d, q;
  } cases[] = {{4, 1, 0}, {5, 1, 1}, {6, 1, 2},  {7, 1, 3},  {8, 2, 3},
               {9, 3, 3}, {10, 4, 3}, {11, 5, 3}, {12, 6, 3}, {13, 7, 3}};
  // q fills up first, from 0 to 3, and only then does d grow from 1 to 7. For k = 8 the split is 2
  // + 3, and the constant 3 is the part that neither value carries.
  for (const auto& c : cases) {
    int d = 0, q = 0;
    DividedBandPair(c.k, &d, &q);
    EXPECT_EQ(d, c.d) << c.k;
    EXPECT_EQ(q, c.q) << c.k;
    EXPECT_EQ(d + q + 3, c.k);
  }
  const struct {
    int band, k;
    bool reaches;
  } reach[] = {{1, 0, true},  {1, 7, true},  {1, 8, false}, {1, -1, false}, {5, 7, true},
               {0, 3, false}, {0, 4, true},  {0, 13, true}, {0, 14, false}};
  // Band 0 reaches k from 4 to 13 and the direct band 0 to 7; the row with band 5 shows a non-zero
  // value other than 1 taken as direct.
  for (const auto& c : reach) EXPECT_EQ(MixerBandReaches(c.band, c.k), c.reaches) << c.k;
}

TEST(LoPlan, RegisterWordsHoldTheirFields) {
  // k sits at bit 20: 5 adds 0x00500000 to the word for 0, turning 86 into D6.
  EXPECT_EQ(OutputDividerWord(0), 0x008641BCu);
  EXPECT_EQ(OutputDividerWord(5), 0x00D641BCu);
  EXPECT_EQ(OutputDividerWord(7), 0x00F641BCu);
  // The modulus sits at bit 3: 67 x 8 = 0x218 is added to 0x08008001.
  EXPECT_EQ(ModulusWord(67), 0x08008219u);
  EXPECT_EQ(ModulusWord(887), 0x08009BB9u);
  // N sits at bit 15 and F at bit 3: 354 x 2^15 = 0x00B10000 and 15 x 8 = 0x78.
  EXPECT_EQ(IntegerFractionWord(354, 15), 0x00B10078u);
  // N of 512 and more reaches into the top byte.
  EXPECT_EQ(IntegerFractionWord(512, 0), 0x01000000u);
  EXPECT_EQ(IntegerFractionWord(601, 887), 0x012C9BB8u);
  // With both fields full, the top bit and the low three bits must still be clear.
  EXPECT_EQ(IntegerFractionWord(65535, 4095), 0x7FFFFFF8u);
}

// ---- What tuning sends ------------------------------------------------------

class Tuning : public ::testing::Test {
 protected:
  static constexpr int kRecord = 2;
  // The library object outlives each test, so records, current pointer and plan are set afresh
  // here. The test that applies an alternate setting before any plan depends on the cleared plan,
  // and the expected numbers depend on clock mode 0 and IF path 0.
  void SetUp() override {
    for (int k = 0; k < kMaxDevices; ++k) test::ResetRecord(library.deviceTable[k]);
    library.currentDevice = &library.deviceTable[kRecord];
    record().clockMode = 0;
    record().ifPath = 0;
    library.loPlan = LoPlanRecord{};
  }
  void TearDown() override { library.currentDevice = nullptr; }
  DeviceContext& record() { return library.deviceTable[kRecord]; }
};

// Puts the word out high byte first: 0x08008219 becomes 'L', 08, 00, 82, 19.
Bytes L(std::uint32_t w) {
  return {'L', static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

struct WriteCase {
  const char* name;
  double rf;
  int alternate;
  int mixerBand;
  std::vector<Bytes> sent;
  // The RF that the rounded plan really gives, which KVAPI_SetupLO writes back over the requested
  // one.
  double reported;
};

class TuningWrites : public Tuning, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(TuningWrites, SetupLOSendsTheFourCommandsAndReportsTheFrequencyReached) {
  const WriteCase& c = GetParam();
  record().mixerBand = c.mixerBand;
  test::Session session(record());
  double frequency = c.rf;
  ASSERT_EQ(KVAPI_SetupLO(&frequency, c.alternate, kRecord), KVAPI_OK);
  const std::vector<Bytes> sent = session.Commands();
  EXPECT_EQ(sent, c.sent);
  for (const Bytes& request : session.Requests()) EXPECT_EQ(request[0], 0xF3);  // SendOnly
  EXPECT_NEAR(frequency, c.reported, 1e-6);
}

// The first two rows reach the same LO with k = 5 on different bands. The direct band puts 5 in
// the divider word (D6) and sends 'D' 4; the divided band splits it into d = 1 (96) and 'D' with q
// = 1. Both report 110694962.687 - 10694444.444 = 100000518.24 Hz.
INSTANTIATE_TEST_SUITE_P(
    Examples, TuningWrites,
    ::testing::Values(
        WriteCase{"direct_100MHz", 100e6, 0, 1,
                  {{'L', 0x00, 0xD6, 0x41, 0xBC}, {'D', 4}, {'L', 0x08, 0x00, 0x82, 0x19},
                   {'L', 0x00, 0xB1, 0x00, 0x78}},
                  110694962.68656716 - kIf0},
        WriteCase{"divided_100MHz", 100e6, 0, 0,
                  {{'L', 0x00, 0x96, 0x41, 0xBC}, {'D', 1}, {'L', 0x08, 0x00, 0x82, 0x19},
                   {'L', 0x00, 0xB1, 0x00, 0x78}},
                  110694962.68656716 - kIf0},
        // The alternate setting is low-side: RF = LO + IF.
        WriteCase{"direct_100MHz_alternate", 100e6, 1, 1,
                  {L(OutputDividerWord(5)), {'D', 4}, L(ModulusWord(13)),
                   L(IntegerFractionWord(285, 10))},
                  89302884.61538462 + kIf0},
        // k = 8: output divider 4, chain code 3.
        WriteCase{"divided_5MHz", 5e6, 0, 0,
                  {L(OutputDividerWord(2)), {'D', 3}, L(ModulusWord(67)),
                   L(IntegerFractionWord(401, 52))},
                  15694379.664179105 - kIf0},
        // Below 20 MHz the alternate setting is high-side too: RF = LO - IF.
        WriteCase{"divided_5MHz_alternate", 5e6, 1, 0,
                  {L(OutputDividerWord(2)), {'D', 3}, L(ModulusWord(7)),
                   L(IntegerFractionWord(401, 5))},
                  15691964.285714285 - kIf0}),
    [](const ::testing::TestParamInfo<WriteCase>& p) { return std::string(p.param.name); });

TEST_F(Tuning, N512AndAboveGoesOutIntact) {
  record().mixerBand = 1;
  test::Session session(record());
  // 5.2 GHz plus the IF needs no doubling and gives N = 521, whose top bit lands in the word's
  // highest byte.
  for (double rf : {5.2e9, 5.9e9, 6.6e9}) {
    ASSERT_EQ(TuneLO(rf, 0.0, 0, kRecord), KVAPI_OK);
    const std::vector<Bytes> sent = session.Commands();
    ASSERT_EQ(sent.size(), 4u);
    const Bytes& w = sent[3];
    // w[0] is the letter. The first byte is widened before the shift because a plain byte is
    // promoted to signed int, where a set top bit would not fit.
    const std::uint32_t word = std::uint32_t{w[1]} << 24 | w[2] << 16 | w[3] << 8 | w[4];
    EXPECT_GE(library.loPlan.primaryInt, 512);
    EXPECT_EQ(static_cast<int>(word >> 15), library.loPlan.primaryInt) << rf;
    EXPECT_EQ(static_cast<int>((word >> 3) & 0xFFF), library.loPlan.primaryFrac) << rf;
    // In these three bits the modulus word holds 1 and the divider word 4, so zero marks the word
    // with N and F.
    EXPECT_EQ(word & 7u, 0u);
  }
}

TEST_F(Tuning, TuneLOAndApplyAlternateLOWriteBothSettingsOfOnePlan) {
  record().mixerBand = 0;
  test::Session session(record());
  ASSERT_EQ(TuneLO(100e6, 0.0, 0, -1), KVAPI_OK);  // negative: the current record
  const LoPlanRecord plan = library.loPlan;
  ASSERT_EQ(ApplyAlternateLO(-1), KVAPI_OK);
  const std::vector<Bytes> sent = session.Commands();
  ASSERT_EQ(sent.size(), 8u);
  // Each setting takes four commands: divider word, 'D', modulus word, then N and F. Index 3
  // therefore ends the primary setting, and 4 to 7 belong to the alternate one.
  EXPECT_EQ(sent[3], L(IntegerFractionWord(plan.primaryInt, plan.primaryFrac)));
  EXPECT_EQ(sent[6], L(ModulusWord(plan.alternateMod)));
  EXPECT_EQ(sent[7], L(IntegerFractionWord(plan.alternateInt, plan.alternateFrac)));
  EXPECT_EQ(library.loPlan.primaryMod, plan.primaryMod);
}

TEST_F(Tuning, ApplyAlternateLOBeforeAnyPlanSendsNothing) {
  test::Session session(record());
  EXPECT_EQ(ApplyAlternateLO(kRecord), KVAPI_ERR_FREQUENCY);
  EXPECT_TRUE(session.Commands().empty());
}

struct RefusedCase {
  const char* name;
  double rf;
  int alternate;
  int mixerBand;
  int ifPath;
  int result;
};

class TuningRefusals : public Tuning, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TuningRefusals, SendNothingAndChangeNothing) {
  const RefusedCase& c = GetParam();
  record().mixerBand = c.mixerBand;
  record().ifPath = c.ifPath;
  test::Session session(record());
  // 100 MHz needs k = 5, which both bands reach, so this call can succeed in every row.
  ASSERT_EQ(TuneLO(100e6, 0.0, 0, kRecord), KVAPI_OK);  // a plan to keep
  // Takes away the commands of the first tuning, so the empty check below covers only the refused
  // call.
  session.Commands();
  const LoPlanRecord before = library.loPlan;
  double frequency = c.rf;
  EXPECT_EQ(KVAPI_SetupLO(&frequency, c.alternate, kRecord), c.result);
  EXPECT_TRUE(session.Commands().empty());
  // NaN is unequal to itself, so an untouched NaN needs its own check.
  if (std::isnan(c.rf)) {
    EXPECT_TRUE(std::isnan(frequency));
  } else {
    EXPECT_EQ(frequency, c.rf);
  }
  EXPECT_EQ(library.loPlan.primaryActual, before.primaryActual);
  EXPECT_EQ(library.loPlan.primaryMod, before.primaryMod);
  EXPECT_EQ(library.loPlan.alternateMod, before.alternateMod);
}

// The limits follow from 2.2 GHz. The divided band needs k of at least 4, so an LO below 2200 / 8
// = 275 MHz; the direct band needs at most 7, so an LO from 2200 / 128 = 17.19 MHz up. Less the IF
// of 10.69 MHz, these are the 264 and 6.5 MHz named below.
INSTANTIATE_TEST_SUITE_P(
    Table, TuningRefusals,
    ::testing::Values(
        // Divided band above about 264 MHz: 2^3 or less cannot be divided out.
        RefusedCase{"divided_300MHz", 300e6, 0, 0, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"divided_2GHz", 2e9, 0, 0, 0, KVAPI_ERR_FREQUENCY},
        // Direct band below about 6.5 MHz (IF path 0): 2^8 does not fit 3 bits.
        RefusedCase{"direct_5MHz", 5e6, 0, 1, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"direct_1Hz", 1.0, 0, 1, 0, KVAPI_ERR_FREQUENCY},
        // In IF path 1 the direct band's limit is about 14.4 MHz.
        RefusedCase{"direct_10MHz_if1", 10e6, 0, 1, 1, KVAPI_ERR_FREQUENCY},
        // The low-side alternate LO of 25 MHz is 14.3 MHz: 2^8 again.
        RefusedCase{"direct_25MHz_alternate", 25e6, 1, 1, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"wanted_lo_zero", -kIf0, 0, 0, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"negative", -50e6, 0, 0, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"nan", std::nan(""), 0, 0, 0, KVAPI_ERR_FREQUENCY},
        RefusedCase{"infinite", std::numeric_limits<double>::infinity(), 0, 1, 0,
                    KVAPI_ERR_FREQUENCY},
        RefusedCase{"huge", 1e300, 0, 1, 0, KVAPI_ERR_FREQUENCY}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

TEST_F(Tuning, BandEdgesThatCanBeReached) {
  const struct {
    double rf;
    int alternate, mixerBand;
  } reached[] = {{250e6, 0, 0}, {7e6, 0, 1}, {25e6, 0, 1}, {30e6, 1, 1}, {4.4e9, 1, 1},
                 {1.0, 0, 0},   {1.0, 1, 0}};
  // 250 MHz gives an LO of 260.7 MHz and k = 4, the smallest for the divided band; 7 MHz gives
  // 17.69 MHz and k = 7, the largest for the direct one.
  for (const auto& c : reached) {
    record().mixerBand = c.mixerBand;
    double frequency = c.rf;
    EXPECT_EQ(KVAPI_SetupLO(&frequency, c.alternate, kRecord), KVAPI_OK) << c.rf;
    // 7500 Hz is one and a half times the 5000 Hz tolerance without a span, the bound that the
    // alternate setting is held to.
    EXPECT_NEAR(frequency, c.rf, 7500.0) << c.rf;
  }
}

TEST_F(Tuning, DeviceIndexRule) {
  double frequency = 100e6;
  for (int index : {8, 9, 100, INT_MAX}) {
    EXPECT_EQ(KVAPI_SetupLO(&frequency, 0, index), KVAPI_ERR_DEVICE_INDEX) << index;
    EXPECT_EQ(TuneLO(100e6, 0.0, 0, index), KVAPI_ERR_DEVICE_INDEX) << index;
    EXPECT_EQ(ApplyAlternateLO(index), KVAPI_ERR_DEVICE_INDEX) << index;
  }
  EXPECT_EQ(frequency, 100e6);
  EXPECT_EQ(KVAPI_SetupLO(nullptr, 0, kRecord), KVAPI_ERR_FREQUENCY);

  // A negative index means the current record; there is none before a selection.
  library.currentDevice = nullptr;
  EXPECT_EQ(KVAPI_SetupLO(&frequency, 0, -1), KVAPI_ERR_LINK);
  EXPECT_EQ(KVAPI_SetupLO(&frequency, 0, INT_MIN), KVAPI_ERR_LINK);
  EXPECT_EQ(frequency, 100e6);

  // Another record is tuned without becoming current; the IF is the current one's.
  library.currentDevice = &record();
  library.deviceTable[5].mixerBand = 0;
  test::Session session(library.deviceTable[5]);
  ASSERT_EQ(KVAPI_SetupLO(&frequency, 0, 5), KVAPI_OK);
  EXPECT_EQ(library.currentDevice, &record());
  EXPECT_EQ(session.Commands().size(), 4u);
  EXPECT_DOUBLE_EQ(library.loPlan.primaryWanted, 100e6 + kIf0);
}

TEST_F(Tuning, RecordWithoutLinkIsPlannedAndReported) {
  ASSERT_EQ(record().linkOpen, 0);
  record().mixerBand = 1;
  double frequency = 1e9;
  ASSERT_EQ(KVAPI_SetupLO(&frequency, 0, kRecord), KVAPI_OK);
  // Moved by the primary error: primaryActual - IF.
  EXPECT_NEAR(frequency, 1e9 - library.loPlan.primaryError, 1e-6);
  // With an error of zero, a frequency that was never written back would pass the check above.
  EXPECT_NE(library.loPlan.primaryError, 0.0);
}

// The sweeps plan frequency x ratio; SetupLO must land where they do and
// report in the same convention, in both directions of the ratio.
TEST_F(Tuning, SetupLOFollowsTheSweepsRatioConvention) {
  for (double ratio : {1.0 / (1.0 + 3e-6), 1.0 + 3e-6, 1.0 - 25e-6}) {
    for (double rf : {1e9, 433.92e6, 100e6, 5e6}) {
      for (int alternate : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << ratio << " " << rf << " " << alternate);
        record().oscillatorRatio = ratio;
        record().mixerBand = rf > 20e6 ? 1 : 0;
        // TuneLO takes a frequency already multiplied by the ratio, while KVAPI_SetupLO takes the
        // plain one, so both calls should end in identical plans.
        ASSERT_EQ(TuneLO(rf * ratio, 0.0, alternate, kRecord), KVAPI_OK);
        const LoPlanRecord sweep = library.loPlan;
        double frequency = rf;
        ASSERT_EQ(KVAPI_SetupLO(&frequency, alternate, kRecord), KVAPI_OK);
        EXPECT_EQ(library.loPlan.primaryWanted, sweep.primaryWanted);
        EXPECT_EQ(library.loPlan.primaryActual, sweep.primaryActual);
        EXPECT_EQ(library.loPlan.alternateActual, sweep.alternateActual);
        const double ifHz = GetIFFrequency();
        double expected;
        // The IF is taken off for an LO above the RF and added for one below it. The side is
        // chosen by the scaled frequency, the one that was planned.
        if (alternate == 0) {
          expected = (sweep.primaryActual - ifHz) / ratio;
        } else if (rf * ratio < 20e6) {
          expected = (sweep.alternateActual - ifHz) / ratio;
        } else {
          expected = (sweep.alternateActual + ifHz) / ratio;
        }
        EXPECT_DOUBLE_EQ(frequency, expected);
        // Reached within the LO error of the requested frequency: a wrong
        // ratio direction misses by 2 e f, a wrong IF sign by 2 IF.
        const double error = alternate ? sweep.alternateError : sweep.primaryError;
        // The LO error belongs to the scaled frequency, hence the division. At 1 GHz and 25e-6 a
        // reversed ratio would miss by 50 kHz, far more than the error allows.
        EXPECT_NEAR(frequency, rf, std::fabs(error) / ratio + 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace kv
