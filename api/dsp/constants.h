// Numerical constants shared by the FFT, window and filter kit.
#pragma once

namespace kv {

// Pi as the window generator and the low-pass design have always used it. The
// twelve digits are part of their results: a tap or window value computed with
// full-precision pi differs in the last bits, so keep this value for them.
constexpr double kKitPi = 3.14159265359;

// 2 pi to full double precision, for the band-pass design.
constexpr double kTwoPi = 6.283185307179586;

// Raw samples are 16-bit two's complement: dividing by this makes full scale 1.0.
constexpr double kRawFullScale = 32768.0;

}  // namespace kv
