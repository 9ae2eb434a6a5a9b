// The tracking generator: a signal source on its own USB interface whose output
// reaches the receiver's input through the scene's network. It outputs
// -10 dBm minus its attenuation code in dB, at a fixed frequency ('F') or, in
// step sync with the receiver, at the points of its sweep plan ('S', 'T', 'G').
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/receiver_commands.h"

namespace kv::sim {

class TrackingGenerator {
 public:
  static constexpr double kFullOutputDbm = -10.0;
  static constexpr double kFrequencyUnitHz = protocol::tg::kFrequencyUnitHz;

  // Takes one un-framed command; false when it is unknown or too short.
  bool Command(const std::uint8_t* bytes, std::size_t count);

  bool outputOn() const { return on_; }
  double frequencyHz() const { return frequencyHz_; }
  double OutputDbm() const { return kFullOutputDbm - attenuationCode_; }
  int sweepPoints() const { return points_; }
  double SweepPointHz(int k) const { return startHz_ + k * stepHz_; }
  // Used while the receiver steps through the sweep; the output stays at the last point.
  void TuneToSweepPoint(int k);

 private:
  bool on_ = false;
  double frequencyHz_ = 0;
  int attenuationCode_ = 0;
  double startHz_ = 0;
  double stepHz_ = 0;
  int points_ = 0;
};

}  // namespace kv::sim
