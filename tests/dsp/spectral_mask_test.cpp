// The mask checker the spectrum and filter tests lean on: it must look at
// every point of every range, last ones included, and let nothing outside pass.
#include "spectral_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kv::test {
namespace {

// A level of 0 dB everywhere but at one spot, where it is `spotDb`.
struct MaskCase {
  const char* what;
  std::vector<Mask> masks;
  double step;
  double spot;
  double spotDb;
  bool pass;
};

TEST(SpectralMask, EveryPointOfEveryRangeCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const MaskCase cases[] = {
      {"all within", {{0.1, 0.3, -1, 1}}, 0.1, 0.2, 0.5, true},
      {"the last point, reached in steps a hair short of it", {{0.1, 0.3, -1, 1}}, 0.1, 0.3, 2,
       false},
      {"the first point", {{0.1, 0.3, -1, 1}}, 0.1, 0.1, -2, false},
      {"a range of one point", {{0.25, 0.25, -1, 1}}, 0.1, 0.25, 1.5, false},
      {"the limits themselves pass", {{0, 4, 0, 3}}, 1, 2, 3, true},
      {"a NaN level is outside", {{0, 4, kNoFloorDb, 3}}, 1, 2, nan, false},
      {"no floor: any level down to none", {{0, 4, kNoFloorDb, 3}}, 1, 2, -1e300, true},
      {"the second mask is looked at too", {{0, 1, -1, 1}, {2, 4, -1, 1}}, 1, 3, 9, false},
      {"between the points looked at, nothing is", {{0, 1, -1, 1}}, 0.5, 0.25, 9, true},
  };
  for (const MaskCase& c : cases) {
    const auto level = [&c](double x) { return std::fabs(x - c.spot) < 1e-12 ? c.spotDb : 0.0; };
    const ::testing::AssertionResult result = WithinMasks(c.masks, c.step, level);
    EXPECT_EQ(static_cast<bool>(result), c.pass) << c.what << result.message();
  }
}

TEST(SpectralMask, BinsOutsideTheSpectrumNeverPass) {
  const std::vector<double> levels = {-50, -3, -50};
  const auto level = [&levels](std::size_t k) { return levels[k]; };
  EXPECT_TRUE(BinsWithinMasks(levels.size(), {{1, 1, -4, -2}, {0, 2, kNoFloorDb, -2}}, level));
  EXPECT_FALSE(BinsWithinMasks(levels.size(), {{0, 2, kNoFloorDb, -40}}, level));
  EXPECT_FALSE(BinsWithinMasks(levels.size(), {{2, 3, kNoFloorDb, 0}}, level))
      << "a mask past the last bin is a table's mistake";
}

}  // namespace
}  // namespace kv::test
