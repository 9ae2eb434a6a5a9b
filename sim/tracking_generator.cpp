#include "sim/tracking_generator.h"

namespace kv::sim {
namespace {

std::uint32_t Le32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

bool TrackingGenerator::Command(const std::uint8_t* b, std::size_t n) {
  if (n == 0) return false;
  const std::size_t args = n - 1;
  switch (b[0]) {
    case 'F':  // fixed output frequency, 10 Hz units, little-endian
      if (args < 4) return false;
      frequencyHz_ = Le32(b + 1) * kFrequencyUnitHz;
      on_ = true;
      return true;
    case 'A':  // attenuation code, dB
      if (args < 1) return false;
      attenuationCode_ = b[1];
      return true;
    case 'L':  // sweep set-up: 0x00, attenuation, points high byte, points low byte
      if (args < 4) return false;
      attenuationCode_ = b[2];
      points_ = b[3] << 8 | b[4];
      return true;
    case 'S':  // sweep start, 10 Hz units
      if (args < 4) return false;
      startHz_ = Le32(b + 1) * kFrequencyUnitHz;
      return true;
    case 'T':  // sweep step, 10 Hz units
      if (args < 4) return false;
      stepHz_ = Le32(b + 1) * kFrequencyUnitHz;
      return true;
    case 'G':  // number of sweep points, little-endian
      if (args < 2) return false;
      points_ = b[1] | b[2] << 8;
      return true;
    default:
      return false;
  }
}

void TrackingGenerator::TuneToSweepPoint(int k) {
  frequencyHz_ = SweepPointHz(k);
  on_ = true;
}

}  // namespace kv::sim
