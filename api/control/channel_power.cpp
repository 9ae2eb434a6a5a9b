/*
 * Averages i^2 + q^2 over a block, scales the mean to full scale and adds the current record's
 * level correction to its logarithm.
 */
#include "api/control/channel_power.h"

#include <cmath>
#include <limits>

#include "api/control/amplitude.h"
#include "api/link/device_table.h"
#include "api/library_state.h"

namespace kv {

namespace {

// |v|^2 exactly: at most 2^62, so the sum of two squares fits 64 unsigned bits.
std::uint64_t Square(std::int32_t v) {
  // Widening before the negation lets -2147483648 become 2147483648, which 32 signed bits can't
  // hold.
  const std::uint64_t magnitude =
      v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
            : static_cast<std::uint64_t>(v);
  return magnitude * magnitude;
}

}  // namespace

double ChannelPowerDbm(double rf, const std::int32_t* i, const std::int32_t* q, int n) {
  if (n < 1 || i == nullptr || q == nullptr || library.currentDevice == nullptr) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += static_cast<double>(Square(q[k]) + Square(i[k]));
  // Samples of i 32768 and q 0 give p 1, so the result is LevelCorrection alone.
  const double p = sum / n / kFullScalePower;
  return 10.0 * std::log10(p) + LevelCorrection(*library.currentDevice, rf);
}

}  // namespace kv
