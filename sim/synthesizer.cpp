#include "sim/synthesizer.h"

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

double Synthesizer::LoHz(double referenceHz) const {
  // A modulus of 0 leaves only the integer part, as the hardware's fraction logic would.
  const double ratio = n_ + (m_ != 0 ? static_cast<double>(f_) / m_ : 0.0);
  const double vco = ratio * referenceHz;
  const int exponent = chain_ == kDirectBand ? d_ : d_ + chain_ + 3;
  return std::ldexp(vco, -exponent);
}

}  // namespace kv::sim
