// Total power of a block of raw I/Q samples in dBm, and the last channel power
// and frequency that the slow sweep left behind.
#pragma once

#include <cstdint>

namespace kv {

// Square of the 16-bit full scale: a complex tone of amplitude 32768 has power 1.
constexpr double kFullScalePower = 1073741824.0;

// 10 log10(mean of i^2 + q^2 / 2^30) + LevelCorrection(library.currentDevice, rf).
// Any int input is summed without overflow. NaN for n < 1, null arrays or no
// current record; minus infinity for an all-zero block.
double ChannelPowerDbm(double rf, const std::int32_t* i, const std::int32_t* q, int n);

}  // namespace kv
