// The receiver's LO: a fractional-N synthesizer with its own output divider,
// followed either directly by the mixer or by a divider chain. It goes where its
// register words say, whatever the host meant by them.
#pragma once

#include <cstdint>

#include "protocol/receiver_commands.h"

namespace kv::sim {

class Synthesizer {
 public:
  // Divider-chain codes of the 'D' command: the direct band gives LO = VCO / 2^d,
  // codes 0..3 give LO = VCO / 2^(d + q + 3).
  static constexpr int kDirectBand = protocol::kDirectChainCode;
  static constexpr int kMaxDividedCode = protocol::kMaxDividedChainCode;

  // Takes one 32-bit register word (register address in bits 0..2). Addresses
  // 0 (N, F), 1 (M) and 4 (output-divider exponent) are used; the others are
  // accepted and change nothing.
  void WriteRegister(std::uint32_t word);

  // Takes a divider-chain code; false (and no change) for codes above 4.
  bool SetDividerChain(int code);

  // The LO in Hz for a reference running at `referenceHz`.
  double LoHz(double referenceHz) const;

  int integer() const { return n_; }
  int fraction() const { return f_; }
  int modulus() const { return m_; }
  int outputDividerExp() const { return d_; }
  int dividerChain() const { return chain_; }

 private:
  int n_ = 0;
  int f_ = 0;
  int m_ = 0;
  int d_ = 0;
  int chain_ = kDirectBand;
};

// Register words that put the LO near `loHz` (at a nominal 10 MHz reference):
// the smallest output division that lifts the VCO to 2.2 GHz, split between the
// output divider and the divider chain in the divided band. For tools that
// drive the receiver without the library's planning.
struct SynthesizerPlan {
  std::uint32_t outputDividerWord = 0;  // address 4
  int dividerChain = Synthesizer::kDirectBand;
  std::uint32_t modulusWord = 0;        // address 1
  std::uint32_t integerWord = 0;        // address 0
};
SynthesizerPlan PlanSynthesizer(double loHz, bool dividedBand);

}  // namespace kv::sim
