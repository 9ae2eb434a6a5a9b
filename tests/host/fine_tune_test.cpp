// Digital fine-tuning through the C interface: a tone at the shift lands on
// 0 Hz, however the stream is cut into blocks and across a gap.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "kv_host.h"

namespace {

constexpr double kRate = 486111.111111111;

// Pairs n = first .. first + count - 1 of a tone at `hz`, amplitude `amplitude`.
std::vector<std::complex<double>> Tone(double hz, double amplitude, std::size_t first,
                                       std::size_t count) {
  std::vector<std::complex<double>> pairs;
  for (std::size_t n = first; n < first + count; ++n)
    pairs.push_back(std::polar(amplitude, 2 * M_PI * hz * static_cast<double>(n) / kRate));
  return pairs;
}

struct Owned {
  KvHostFineTune* tune;
  ~Owned() { KvHost_FineTuneFree(tune); }
};

TEST(FineTune, RefusesShiftsAndRatesOutsideTheirRanges) {
  struct Case {
    double shift;
    double rate;
    bool accepted;
  };
  const Case cases[] = {
      {0.0, kRate, true},        {940.0, kRate, true},     {-3230.0, 30381.9, true},
      {kRate / 2, kRate, false}, {-kRate / 2, kRate, false}, {100.0, 0.0, false},
      {100.0, -kRate, false},    {NAN, kRate, false},      {100.0, INFINITY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    Owned owned{KvHost_FineTuneNew(c.shift, c.rate)};
    EXPECT_EQ(owned.tune != nullptr, c.accepted);
  }
}

// The tone at +shift comes out as a steady pair at 0 Hz, with the phase of
// pair 0 kept from block to block and across `gap` lost pairs.
TEST(FineTune, ToneAtTheShiftStaysStillAcrossBlocksAndGaps) {
  struct Case {
    double shift;
    std::vector<std::size_t> blocks;  // sizes of the blocks handed over, in turn
    std::size_t gapAfterFirst;        // pairs lost after the first block
  };
  const Case cases[] = {
      {940.0, {4096, 4096, 4096}, 0},
      {-126.0, {1, 1023, 1024, 1025, 3, 2500}, 0},
      {3230.0, {5000}, 0},  // longer than one stretch between fresh rotations
      {1758.25, {4096, 4096}, 12345},
      {-99999.5, {700, 4096}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    Owned owned{KvHost_FineTuneNew(c.shift, kRate)};
    ASSERT_NE(owned.tune, nullptr);
    std::size_t first = 0;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const std::size_t gap = b == 1 ? c.gapAfterFirst : 0;
      first += gap;
      const std::vector<std::complex<double>> tone = Tone(c.shift, 1.0, first, c.blocks[b]);
      std::vector<float> iq;
      for (const auto& pair : tone) {
        iq.push_back(static_cast<float>(pair.real()));
        iq.push_back(static_cast<float>(pair.imag()));
      }
      KvHost_FineTuneFloat(owned.tune, iq.data(), c.blocks[b], gap);
      for (std::size_t k = 0; k < c.blocks[b]; ++k) {
        ASSERT_NEAR(iq[2 * k], 1.0, 1e-5) << "block " << b << " pair " << k;
        ASSERT_NEAR(iq[2 * k + 1], 0.0, 1e-5) << "block " << b << " pair " << k;
      }
      first += c.blocks[b];
    }
  }
}

TEST(FineTune, IntegerPairsAreRotatedAndRounded) {
  Owned owned{KvHost_FineTuneNew(-940.0, kRate)};
  ASSERT_NE(owned.tune, nullptr);
  // A tone at -940 Hz of amplitude 30000.4, in integers, comes to 0 Hz: every
  // pair is (30000, 0) give or take the rounding of the input and the output.
  for (std::size_t first = 0; first < 3 * 4096; first += 4096) {
    std::vector<int> i, q;
    for (const auto& pair : Tone(-940.0, 30000.4, first, 4096)) {
      i.push_back(static_cast<int>(std::lround(pair.real())));
      q.push_back(static_cast<int>(std::lround(pair.imag())));
    }
    KvHost_FineTuneInt(owned.tune, i.data(), q.data(), i.size(), 0);
    for (std::size_t k = 0; k < i.size(); ++k) {
      ASSERT_NEAR(i[k], 30000, 1) << first + k;
      ASSERT_NEAR(q[k], 0, 1) << first + k;
    }
  }
}

}  // namespace
