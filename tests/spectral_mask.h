// Spectra and responses checked against mask tables: over each range of
// frequencies (or of bins), the level must lie within the range allowed there.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kv::test {

struct Mask {
  double first;  // the range's first frequency or bin (fraction of the sample rate, or index)
  double last;   // its last one, included; >= first
  double minDb;  // lowest level allowed there [dB]; kNoFloorDb for none
  double maxDb;  // highest level allowed there [dB]
};

// A mask's minDb where any level down to none at all passes.
constexpr double kNoFloorDb = -std::numeric_limits<double>::infinity();

// Looks at levelDb(x) for x = first, first + step, ... up to last of every
// mask (step > 0: 1 for bins). Fails naming, for each mask broken, its first
// point outside and how many there were; a NaN level is outside every mask.
template <typename Level>
::testing::AssertionResult WithinMasks(const std::vector<Mask>& masks, double step,
                                       Level levelDb) {
  // Leaves a range's last point in when the steps add up to a hair short of it.
  constexpr double kEdgeSlack = 1e-9;
  if (!(step > 0)) return ::testing::AssertionFailure() << "mask step " << step;
  bool pass = true;
  ::testing::Message broken;
  for (const Mask& mask : masks) {
    const auto points = static_cast<std::size_t>(
        std::floor((mask.last - mask.first) / step + kEdgeSlack) + 1);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < points; ++i) {
      const double x = mask.first + static_cast<double>(i) * step;
      const double db = levelDb(x);
      if (db >= mask.minDb && db <= mask.maxDb) continue;
      if (outside++ == 0) {
        broken << "\n  at " << x << ": " << db << " dB, allowed " << mask.minDb << " to "
               << mask.maxDb;
      }
    }
    if (outside > 0) {
      pass = false;
      broken << " (" << outside << " of " << points << " points of " << mask.first << " to "
             << mask.last << " outside)";
    }
  }
  if (pass) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "outside the mask:" << broken;
}

// The same for a table of levels by bin: levelsDb(k) of bin k, masks in bins.
template <typename Level>
::testing::AssertionResult BinsWithinMasks(std::size_t bins, const std::vector<Mask>& masks,
                                           Level levelsDb) {
  return WithinMasks(masks, 1.0, [&](double x) {
    const auto k = static_cast<std::size_t>(std::llround(x));
    return x >= 0 && k < bins ? levelsDb(k) : std::numeric_limits<double>::quiet_NaN();
  });
}

}  // namespace kv::test
