/*
 * Turns un-framed command bytes into the generator's settings. A fixed-frequency command and a
 * sweep step write the same frequency field, so the later one wins.
 */
#include "sim/tracking_generator.h"

namespace kv::sim {

using protocol::tg::Letter;

bool TrackingGenerator::Command(const std::uint8_t* b, std::size_t n) {
  if (n == 0) return false;
  const auto letter = static_cast<Letter>(b[0]);
  const int wanted = protocol::tg::ArgumentBytes(letter);
  // n counts the letter too: a command with 4 argument bytes needs n of at least 5, and bytes
  // beyond that are ignored.
  if (wanted < 0 || n - 1 < static_cast<std::size_t>(wanted)) return false;
  switch (letter) {
    case Letter::Frequency:
      frequencyHz_ = protocol::tg::ReadUnits(b) * kFrequencyUnitHz;
      on_ = true;
      return true;
    case Letter::Attenuation:
      attenuationCode_ = b[1];
      return true;
    case Letter::SweepSetup: {
      const protocol::tg::SweepSetupFields setup = protocol::tg::ReadSweepSetup(b);
      attenuationCode_ = setup.attenuationCode;
      points_ = setup.points;
      return true;
    }
    case Letter::SweepStart:
      startHz_ = protocol::tg::ReadUnits(b) * kFrequencyUnitHz;
      return true;
    case Letter::SweepStep:
      stepHz_ = protocol::tg::ReadUnits(b) * kFrequencyUnitHz;
      return true;
    case Letter::SweepPoints:
      points_ = protocol::tg::ReadSweepPoints(b);
      return true;
  }
  return false;
}

void TrackingGenerator::TuneToSweepPoint(int k) {
  // Points count from 0: a start of 100 MHz and a step of 1 MHz put k = 3 at 103 MHz.
  frequencyHz_ = SweepPointHz(k);
  on_ = true;
}

}  // namespace kv::sim
