// The receiver setting kvtool measures in: clock family 0, IF path 0 (the
// 10.69 MHz IF the calibration tables describe), decimation 1. Sweeps, I/Q
// captures, the measurement receiver and the generator sweep all use it.
#pragma once

namespace kvtool {

constexpr int kClockFamily = 0;
constexpr int kIfPath = 0;
constexpr int kDecimation = 1;
// Its sample clock and IF, Hz, before the oscillator ratio.
constexpr double kSampleClockHz = 486111.111;
constexpr double kIfHz = 10694444.444;
// Full scale of the 16-bit samples: a tone of amplitude 32768 is 0 dBFS.
constexpr double kFullScale = 32768.0;

}  // namespace kvtool
