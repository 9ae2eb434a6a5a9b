/*
 * Keeps the fields of the LO's register words and works out the frequency they give, and plans
 * words for a wanted LO. Writes only store fields, and LoHz() combines them when asked, so the
 * words may come in any order.
 */
#include "sim/synthesizer.h"

#include <algorithm>
#include <cmath>

namespace kv::sim {

void Synthesizer::WriteRegister(std::uint32_t word) {
  switch (word & 0x7u) {
    case 0:  // integer/fraction: N in bits 15..30, F in bits 3..14
      n_ = static_cast<int>((word >> 15) & 0xFFFFu);
      f_ = static_cast<int>((word >> 3) & 0xFFFu);
      break;
    case 1:  // modulus: M in bits 3..14
      m_ = static_cast<int>((word >> 3) & 0xFFFu);
      break;
    case 4:  // output divider: exponent in bits 20..22
      d_ = static_cast<int>((word >> 20) & 0x7u);
      break;
    default:
      break;
  }
}

bool Synthesizer::SetDividerChain(int code) {
  if (code < 0 || code > kDirectBand) return false;
  chain_ = code;
  return true;
}

namespace {
constexpr double kVcoLowHz = 2.2e9;
constexpr double kNominalReferenceHz = 10e6;
constexpr int kPlanModulus = 4093;  // the largest prime the 12-bit field holds
constexpr int kMaxOutputExp = 7;
}  // namespace

// Doubles the wanted LO up to the VCO range and counts the doublings in k. For 100 MHz in the
// divided band, k = 5 and the VCO runs at 3.2 GHz: N = 320, F = 0, and d = 1 with q = 1 divides by
// 2^(1 + 1 + 3) = 32.
SynthesizerPlan PlanSynthesizer(double loHz, bool dividedBand) {
  int k = 0;
  // Zero, negative and NaN inputs become 1 Hz, so the integer conversions below get a finite
  // value.
  double vco = loHz > 0 ? loHz : 1.0;
  while (vco < kVcoLowHz && k < kMaxOutputExp + Synthesizer::kMaxDividedCode + 3) {
    vco *= 2;
    ++k;
  }
  int d = std::min(k, kMaxOutputExp);
  int q = Synthesizer::kDirectBand;
  if (dividedBand) {
    d = 1;
    q = 0;
    while (d + q < k - 3) {
      if (q < Synthesizer::kMaxDividedCode) {
        ++q;
      } else {
        ++d;
      }
    }
  }
  int n = static_cast<int>(std::floor(vco / kNominalReferenceHz));
  int f = static_cast<int>(std::lround((vco / kNominalReferenceHz - n) * kPlanModulus));
  // A fraction that rounds up to a whole carries into N, which keeps F below M.
  if (f == kPlanModulus) {
    f = 0;
    ++n;
  }
  SynthesizerPlan plan;
  plan.outputDividerWord = 0x008641BCu | static_cast<std::uint32_t>(d) << 20;
  plan.dividerChain = q;
  plan.modulusWord = 0x08008001u | static_cast<std::uint32_t>(kPlanModulus) << 3;
  plan.integerWord = static_cast<std::uint32_t>(n) << 15 | static_cast<std::uint32_t>(f) << 3;
  return plan;
}

double Synthesizer::LoHz(double referenceHz) const {
  // A modulus of 0 leaves only the integer part, as the hardware's fraction logic would.
  const double ratio = n_ + (m_ != 0 ? static_cast<double>(f_) / m_ : 0.0);
  const double vco = ratio * referenceHz;
  const int exponent = chain_ == kDirectBand ? d_ : d_ + chain_ + 3;
  return std::ldexp(vco, -exponent);
}

}  // namespace kv::sim
