/*
 * Plans local oscillator settings and writes them to the receiver. PlanLO doubles each wanted LO
 * into the VCO range, splits it into a whole multiple of 10 MHz and a remainder, and searches
 * prime moduli for a fraction near that remainder. It yields a primary and an alternate setting
 * with different moduli. TuneLO stores the plan in library.loPlan and writes one of the two;
 * ApplyAlternateLO later writes the alternate from that stored plan, so it needs an earlier
 * successful tuning. The record's mixerBand decides which divider exponents are reachable and
 * which writer is used.
 */
#include "api/control/synthesizer.h"

#include <array>
#include <cmath>
#include <limits>

#include "api/control/clocks.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {

namespace {

constexpr double kComparisonScale = 1e-7;  // 1 / kComparisonHz, as the search multiplies
// The primary search takes nothing this far or farther from the wanted VCO.
constexpr double kPrimarySearchBoundHz = 500000.0;
// Past this modulus the searches stop as soon as a candidate is within tolerance.
constexpr int kEarlyStopAboveModulus = 90;
// Tolerance at the LO output: 5 kHz plus 5 % of the span.
constexpr double kToleranceBaseHz = 5000.0;
constexpr double kToleranceSpanShare = 0.05;
// Modulus and fraction fields are 12 bits wide (bits 3 to 14).
constexpr int kMaxFieldValue = 0xFFF;

constexpr std::uint32_t kOutputDividerBase = 0x008641BC;
constexpr int kOutputDividerShift = 20;
constexpr std::uint32_t kModulusBase = 0x08008001;  // bits 27 and 15, address 1
constexpr int kFieldShift = 3;
constexpr int kIntegerShift = 15;

struct PrimeTable {
  std::array<int, kMaxModulus> values{};
  int count = 0;
};

// Built once, on first use. The primes are in ascending order, which the early stop in both
// searches relies on.
const PrimeTable& Primes() {
  static const PrimeTable table = [] {
    PrimeTable t;
    for (int n = 2; n <= kMaxModulus; ++n) {
      if (IsPrime(n)) t.values[static_cast<std::size_t>(t.count++)] = n;
    }
    return t;
  }();
  return table;
}

struct Vco {
  double hz = 0.0;
  int k = 0;       // doublings from the wanted LO
  int n = 0;       // integer part
  double r = 0.0;  // remainder above n x 10 MHz
};

// Doubles `lo` into the VCO range. False when no band could divide back down
// to it or N would not fit its field; this also bounds the doubling.
bool VcoFor(double lo, Vco* vco) {
  // Zero or a negative value would never reach the VCO range by doubling.
  if (!std::isfinite(lo) || !(lo > 0.0)) return false;
  double v = lo;
  int k = 0;
  while (v < kVcoMinHz) {
    if (k == kMaxDividedExp) return false;
    v *= 2.0;
    ++k;
  }
  // A VCO of 3214 MHz gives n 321 and a remainder r of 4 MHz.
  const double n = std::floor(v / kComparisonHz);
  if (n > kMaxIntegerPart) return false;
  vco->hz = v;
  vco->k = k;
  vco->n = static_cast<int>(n);
  vco->r = v - n * kComparisonHz;
  return true;
}

struct Fraction {
  int f = 0;
  int m = 0;
};

// The nearest fractions F/i below and above r; a fraction below zero (r a
// rounding error below a multiple of 10 MHz) is no candidate.
struct Candidates {
  double lo, hi;
};
Candidates Around(int i, double r) {
  const double lo = std::floor(i * r * kComparisonScale);
  return {lo, lo + 1.0};
}

// As close to r as possible; early candidates win ties.
Fraction PrimarySearch(double r, double tolerance) {
  double best = kPrimarySearchBoundHz;
  Fraction chosen;
  const PrimeTable& primes = Primes();
  for (int p = 0; p < primes.count; ++p) {
    const int i = primes.values[static_cast<std::size_t>(p)];
    const Candidates c = Around(i, r);
    const double errHi = (c.hi / i) * kComparisonHz - r;
    if (errHi < best) {
      best = errHi;
      chosen = {static_cast<int>(c.hi), i};
    }
    const double errLo = r - (c.lo / i) * kComparisonHz;
    if (c.lo >= 0.0 && errLo < best) {
      best = errLo;
      chosen = {static_cast<int>(c.lo), i};
    }
    // Primes up to 89 are always tried; the first that can end the search is 97. The best match
    // may come from an earlier, smaller modulus.
    if (i > kEarlyStopAboveModulus && best < tolerance) break;
  }
  return chosen;
}

// About half the tolerance above or below r, never with the primary modulus.
// The search has no starting bound, so it always ends with a candidate.
Fraction AlternateSearch(double r, double tolerance, int primaryModulus) {
  double best = std::numeric_limits<double>::infinity();
  Fraction chosen;
  // Aiming off r keeps the alternate apart from the primary. With a tolerance of 80 kHz the target
  // is 40 kHz to either side, and best measures the distance from that target, not from r.
  const double offset = tolerance / 2.0;
  const PrimeTable& primes = Primes();
  for (int p = 0; p < primes.count; ++p) {
    const int i = primes.values[static_cast<std::size_t>(p)];
    // A shared modulus is ruled out even when it would give the closest match.
    if (i == primaryModulus) continue;
    const Candidates c = Around(i, r);
    const double errHi = std::fabs((c.hi / i) * kComparisonHz - r - offset);
    if (errHi < best) {
      best = errHi;
      chosen = {static_cast<int>(c.hi), i};
    }
    const double errLo = std::fabs(r - (c.lo / i) * kComparisonHz - offset);
    if (c.lo >= 0.0 && errLo < best) {
      best = errLo;
      chosen = {static_cast<int>(c.lo), i};
    }
    if (i > kEarlyStopAboveModulus && best < tolerance) break;
  }
  return chosen;
}

// Undoes the doublings: n 321, f 2, m 5 and k 3 give 321.4 x 10 MHz / 8 = 401.75 MHz.
double ActualLo(int n, int f, int m, int k) {
  return (n + static_cast<double>(f) / m) * kComparisonHz / std::ldexp(1.0, k);
}

struct Setting {
  int n, f, m, k;
};

Setting PrimaryOf(const LoPlanRecord& plan) {
  return {plan.primaryInt, plan.primaryFrac, plan.primaryMod, plan.primaryDividerExp};
}

Setting AlternateOf(const LoPlanRecord& plan) {
  return {plan.alternateInt, plan.alternateFrac, plan.alternateMod, plan.alternateDividerExp};
}

// The word builders shift without masking, so an oversized value would spill into neighbouring
// bits. The lower limit on m also rejects an empty plan.
bool FieldsFit(int n, int f, int m) {
  return n >= 0 && n <= kMaxIntegerPart && f >= 0 && f <= kMaxFieldValue && m >= 1 &&
         m <= kMaxFieldValue;
}

bool Writable(std::int32_t mixerBand, const Setting& s) {
  return MixerBandReaches(mixerBand, s.k) && FieldsFit(s.n, s.f, s.m);
}

void SendWord(DeviceContext& record, std::uint32_t word) {
  SendRequest(record, protocol::SynthWord(word), protocol::Opcode::SendOnly, 0);
}

void SendChainCode(DeviceContext& record, std::uint8_t code) {
  SendRequest(record, protocol::DividerChain(code), protocol::Opcode::SendOnly, 0);
}

// Sends four requests in a fixed order, with the integer and fraction last. It checks nothing, so
// callers must have tested the fields and the band first.
void SendSetting(DeviceContext& record, int d, std::uint8_t chainCode, int n, int f, int m) {
  SendWord(record, OutputDividerWord(d));
  SendChainCode(record, chainCode);
  SendWord(record, ModulusWord(m));
  SendWord(record, IntegerFractionWord(n, f));
}

// Drops the writers' result, so callers test Writable beforehand; otherwise a refused setting
// would pass unnoticed.
void WriteSetting(DeviceContext& record, const Setting& s) {
  if (record.mixerBand != 0) {
    WriteSynthDirect(record, s.n, s.f, s.m, s.k);
  } else {
    WriteSynthDivided(record, s.n, s.f, s.m, s.k);
  }
}

int ResolveTarget(int deviceIndex, DeviceContext** record) {
  if (deviceIndex >= kMaxDevices) return KVAPI_ERR_DEVICE_INDEX;
  *record = ResolveDevice(deviceIndex);
  return *record != nullptr ? KVAPI_OK : KVAPI_ERR_LINK;
}

}  // namespace

bool IsPrime(int n) {
  if (n < 2) return false;
  // The small addition keeps a square root that lands just under a whole number from losing its
  // divisor, such as 7 for 49.
  const int limit = static_cast<int>(std::floor(std::sqrt(static_cast<double>(n)) + 0.001));
  for (int d = 2; d <= limit; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Fills a local record and copies it out at the end, so a false return leaves *plan unchanged.
// Well above the IF the alternate LO sits below rf; under kAlternateHighSideBelowHz it sits above,
// because rf - ifHz would become very small or negative.
bool PlanLO(double rf, double span, double ifHz, LoPlanRecord* plan) {
  if (!std::isfinite(rf) || !std::isfinite(span) || !std::isfinite(ifHz)) return false;
  const bool below = rf < kAlternateHighSideBelowHz;
  const double primaryWanted = rf + ifHz;
  const double alternateWanted = below ? rf + ifHz : rf - ifHz;
  Vco v1, v2;
  if (!VcoFor(primaryWanted, &v1) || !VcoFor(alternateWanted, &v2)) return false;

  // The search works at the VCO, whose error is divided by 2^k on the way out, so the tolerance
  // grows by the same factor. A span of 100 kHz with k 3 gives (5000 + 5000) x 8 = 80 kHz.
  const double t1 = (span * kToleranceSpanShare + kToleranceBaseHz) * std::ldexp(1.0, v1.k);
  const Fraction primary = PrimarySearch(v1.r, t1);
  const double t2 = (span * kToleranceSpanShare + kToleranceBaseHz) * std::ldexp(1.0, v2.k);
  // Must follow the primary search, whose modulus it excludes.
  const Fraction alternate = AlternateSearch(v2.r, t2, primary.m);

  LoPlanRecord p;
  p.primaryDividerExp = v1.k;
  p.primaryInt = v1.n;
  p.primaryFrac = primary.f;
  p.primaryMod = primary.m;
  p.primaryWanted = primaryWanted;
  p.primaryActual = ActualLo(v1.n, primary.f, primary.m, v1.k);
  p.primaryError = p.primaryWanted - p.primaryActual;
  p.alternateDividerExp = v2.k;
  p.alternateInt = v2.n;
  p.alternateFrac = alternate.f;
  p.alternateMod = alternate.m;
  p.alternateWanted = alternateWanted;
  p.alternateActual = ActualLo(v2.n, alternate.f, alternate.m, v2.k);
  // The sign flips with the side of the LO, so a positive error means in both cases that the
  // signal lands below the wanted IF.
  p.alternateError = below ? alternateWanted - p.alternateActual
                           : p.alternateActual - alternateWanted;
  p.belowTwentyMHz = below ? 1 : 0;
  *plan = p;
  return true;
}

bool MixerBandReaches(std::int32_t mixerBand, int k) {
  if (mixerBand != 0) return k >= 0 && k <= kMaxOutputDividerExp;
  return k >= kMinDividedExp && k <= kMaxDividedExp;
}

// Shares the halvings beyond the fixed ones between the chain code q and the output divider d. d
// starts at 1, q is raised first, and d grows only once q is at kMaxChainCode.
void DividedBandPair(int k, int* d, int* q) {
  *d = 1;
  *q = 0;
  while (*d + *q < k - kChainFixedExp) {
    if (*q < kMaxChainCode) {
      ++*q;
    } else {
      ++*d;
    }
  }
}

// Bits 20 to 22 of the base are clear, so adding d up to 7 carries into nothing: d 3 gives
// 0x00B641BC.
std::uint32_t OutputDividerWord(int d) {
  return kOutputDividerBase + (static_cast<std::uint32_t>(d) << kOutputDividerShift);
}

// m 5 gives 0x08008029; the largest field value ends at bit 14, just below the fixed bit 15.
std::uint32_t ModulusWord(int m) {
  return kModulusBase | (static_cast<std::uint32_t>(m) << kFieldShift);
}

// n 321 and f 2 give 0x00A08010.
std::uint32_t IntegerFractionWord(int n, int f) {
  return (static_cast<std::uint32_t>(n) << kIntegerShift) |
         (static_cast<std::uint32_t>(f) << kFieldShift);
}

bool WriteSynthDirect(DeviceContext& record, int n, int f, int m, int k) {
  if (!MixerBandReaches(1, k) || !FieldsFit(n, f, m)) return false;
  SendSetting(record, k, kDirectChainCode, n, f, m);
  return true;
}

bool WriteSynthDivided(DeviceContext& record, int n, int f, int m, int k) {
  if (!MixerBandReaches(0, k) || !FieldsFit(n, f, m)) return false;
  int d = 0, q = 0;
  DividedBandPair(k, &d, &q);
  SendSetting(record, d, static_cast<std::uint8_t>(q), n, f, m);
  return true;
}

int TuneLO(double rf, double span, int useAlternate, int deviceIndex) {
  DeviceContext* record = nullptr;
  if (const int status = ResolveTarget(deviceIndex, &record); status != KVAPI_OK) return status;
  LoPlanRecord plan;
  if (!PlanLO(rf, span, GetIFFrequency(), &plan)) return KVAPI_ERR_FREQUENCY;
  const Setting written = useAlternate != 0 ? AlternateOf(plan) : PrimaryOf(plan);
  if (!Writable(record->mixerBand, written)) return KVAPI_ERR_FREQUENCY;
  // Stored only after the chosen setting has passed its check, so a refused tuning leaves the
  // previous plan for PhaseStep and ApplyAlternateLO.
  library.loPlan = plan;
  WriteSetting(*record, written);
  return KVAPI_OK;
}

int ApplyAlternateLO(int deviceIndex) {
  DeviceContext* record = nullptr;
  if (const int status = ResolveTarget(deviceIndex, &record); status != KVAPI_OK) return status;
  // Only the setting TuneLO wrote was tested against the band, and the band may have changed
  // since, so the alternate is tested here.
  const Setting alternate = AlternateOf(library.loPlan);
  // A modulus of 0 means nothing has been planned yet.
  if (!Writable(record->mixerBand, alternate)) return KVAPI_ERR_FREQUENCY;
  WriteSetting(*record, alternate);
  return KVAPI_OK;
}

// Replaces *frequency with the frequency actually reached, and only on success.
int SetupLO(double* frequency, int alternate, int deviceIndex) {
  if (frequency == nullptr) return KVAPI_ERR_FREQUENCY;
  DeviceContext* record = nullptr;
  if (const int status = ResolveTarget(deviceIndex, &record); status != KVAPI_OK) return status;
  // The sweeps plan frequency x ratio; the reached frequency undoes it.
  const double ratio = record->oscillatorRatio;
  // A ratio of 1.00001 turns 100 MHz into 100.001 MHz. The zero span leaves the tolerance at its 5
  // kHz base.
  const int status = TuneLO(*frequency * ratio, 0.0, alternate, deviceIndex);
  if (status != KVAPI_OK) return status;
  const double ifHz = GetIFFrequency();
  double reached;
  if (alternate == 0) {
    reached = library.loPlan.primaryActual - ifHz;
  } else if (library.loPlan.belowTwentyMHz != 0) {
    reached = library.loPlan.alternateActual - ifHz;  // high-side there, like the primary
  } else {
    // The LO is below the signal here, so the IF is added back: an LO of 90 MHz with an IF of 10
    // MHz receives 100 MHz.
    reached = library.loPlan.alternateActual + ifHz;
  }
  *frequency = reached / ratio;
  return KVAPI_OK;
}

}  // namespace kv
