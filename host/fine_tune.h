// Digital fine-tuning: a stream tuned to the LO's grid is moved by the small
// difference between the centre asked for and the centre reached, so that
// the samples are centred on the frequency asked for.
#pragma once

#include <cstddef>

namespace kv::host {

class FineTune {
 public:
  // shiftHz: asked - reached centre, |shiftHz| < rateHz / 2; rateHz > 0.
  // A signal at +shiftHz in the samples given lands at 0 Hz.
  FineTune(double shiftHz, double rateHz);

  // Whether the pair is one FineTune accepts.
  static bool Accepts(double shiftHz, double rateHz);

  // Shifts `count` pairs in place, after `gap` pairs that were lost since the
  // previous block: the phase runs on as if they had passed.
  void Shift(float* iq, std::size_t count, std::size_t gap);
  void Shift(int* i, int* q, std::size_t count, std::size_t gap);

  double ShiftHz() const { return shiftHz_; }

 private:
  // Walks the pairs of a block, handing each pair's rotation (cos, sin) to
  // `rotate`, and advances the phase by the block.
  template <typename Rotate>
  void Walk(std::size_t count, std::size_t gap, Rotate rotate);

  double shiftHz_;
  // Phase advance per pair and the phase of the next pair, in cycles; the
  // phase is kept in [0, 1) so that it never loses precision as a stream runs.
  double cyclesPerPair_;
  double phaseCycles_ = 0.0;
};

}  // namespace kv::host
