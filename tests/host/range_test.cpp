// The receiver's range and stream rates as the host layer states them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kv_host.h"

namespace {

// One third of this is about 162037.037, the row for decimation 3 below. EXPECT_DOUBLE_EQ allows
// four units in the last place, roughly 2.3e-10 at this size, so the digits after the point count.
constexpr double kFamily0Hz = 486111.111111111;
constexpr double kFamily1Hz = 468750.0;
// Every ordered comparison with NaN is false, so a limit check written only as "refuse if below or
// above" would let it through; the rows using it guard against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HostRange, StreamRatesOfEachFamilyAndDecimation) {
  struct Case {
    int family, decimation;
    double rate;  // 0: a pair the receiver does not have
  };
  // Decimation 3 has a rate, so the divisors are not just powers of two; 0, 32 and -2 have none,
  // nor do families 2 and -1.
  const Case cases[] = {
      {0, 1, kFamily0Hz},  {0, 2, kFamily0Hz / 2}, {0, 16, kFamily0Hz / 16},
      {1, 1, kFamily1Hz},  {1, 4, 117187.5},        {1, 16, 29296.875},
      {0, 3, kFamily0Hz / 3}, {0, 0, 0},               {0, 32, 0},
      {1, -2, 0},          {2, 1, 0},               {-1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(KvHost_StreamRate(c.family, c.decimation), c.rate)
        << "family " << c.family << ", decimation " << c.decimation;
  }
}

TEST(HostRange, FindsTheRateNearestWithinTheTolerance) {
  struct Case {
    double rate, tolerance;
    int result, family, decimation;
  };
  // The tolerance is a fraction of the rate, not a number of Hz: 486111 lies 0.11 Hz off the exact
  // rate, about 2.3e-7 of it, and passes at 1e-3, while 487000 is off by about 1.8e-3 and fails.
  const Case cases[] = {
      // The rate a client types for each exact one.
      {486111, 1e-3, KVHOST_OK, 0, 1},
      {486111.111111111, 0, KVHOST_OK, 0, 1},
      {243055.5, 1e-3, KVHOST_OK, 0, 2},
      {30382, 1e-3, KVHOST_OK, 0, 16},
      {162037, 1e-3, KVHOST_OK, 0, 3},
      {468750, 0, KVHOST_OK, 1, 1},
      {234375, 1e-3, KVHOST_OK, 1, 2},
      {29297, 1e-3, KVHOST_OK, 1, 16},
      // Within a wide tolerance of both families: the lower family wins.
      {480000, 0.05, KVHOST_OK, 0, 1},
      // Outside the tolerance, or no rate at all.
      {486111, 0, KVHOST_ARGUMENT, -1, -1},
      {487000, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {300000, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {1e6, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {0, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {-486111, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {kNaN, 1e-3, KVHOST_ARGUMENT, -1, -1},
      {486111, -1e-3, KVHOST_ARGUMENT, -1, -1},
      {486111, kNaN, KVHOST_ARGUMENT, -1, -1},
  };
  for (const Case& c : cases) {
    // Preset to values no match gives, so the refused rows also prove that a failed search leaves
    // all three outputs unwritten.
    int family = -1, decimation = -1;
    double exact = -1;
    EXPECT_EQ(KvHost_FindStreamRate(c.rate, c.tolerance, &family, &decimation, &exact), c.result)
        << c.rate << " within " << c.tolerance;
    EXPECT_EQ(family, c.family) << c.rate;
    EXPECT_EQ(decimation, c.decimation) << c.rate;
    // The rate reported is the exact one the pair gives, not the one asked.
    EXPECT_DOUBLE_EQ(exact, c.result == KVHOST_OK ? KvHost_StreamRate(c.family, c.decimation) : -1)
        << c.rate;
  }
}

TEST(HostRange, RangesOutsideTheReceiverAreRefusedNamingTheRange) {
  struct Case {
    double start, stop;
    const char* problem;  // "": within the range
  };
  // Both limits belong to the range. The row at 4.400000001 GHz is 1 Hz too high, and its message
  // must keep all ten digits or it would name the limit itself as outside.
  const Case cases[] = {
      {20e3, 20e3, ""},
      {4.4e9, 4.4e9, ""},
      {20e3, 4.4e9, ""},
      {88e6, 108e6, ""},
      {19999, 1e6, "19.999 kHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {0, 0, "0 Hz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {-100e6, 100e6, "-100 MHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {4.3e9, 5e9, "5 GHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {4.400000001e9, 4.400000001e9,
       "4.400000001 GHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      // Both ends outside: the start is named.
      {10e3, 5e9, "10 kHz is outside the receiver's range of 20 kHz to 4.4 GHz"},
      {108e6, 88e6, "the start 108 MHz lies above the stop 88 MHz"},
      {kNaN, 1e6, "a frequency must be a finite number of Hz"},
      {1e6, kInf, "a frequency must be a finite number of Hz"},
  };
  for (const Case& c : cases) {
    // The preset text shows that an accepted range still writes the buffer, leaving an empty
    // string.
    char message[200] = "untouched";
    const int result = KvHost_CheckRange(c.start, c.stop, message, sizeof message);
    EXPECT_EQ(result, *c.problem ? KVHOST_ARGUMENT : KVHOST_OK) << c.start << ".." << c.stop;
    EXPECT_EQ(std::string(message), c.problem) << c.start << ".." << c.stop;
  }
}

TEST(HostRange, TheMessageIsCutToItsBufferOrLeftOut) {
  char message[8];
  std::fill(std::begin(message), std::end(message), 'x');
  // Size 6 holds the five characters of "5 GHz" and the terminator, so byte 6 must keep its 'x'
  // although the array is longer.
  EXPECT_EQ(KvHost_CheckRange(5e9, 5e9, message, 6), KVHOST_ARGUMENT);
  EXPECT_EQ(std::string(message), "5 GHz");
  EXPECT_EQ(message[6], 'x');
  EXPECT_EQ(KvHost_CheckRange(5e9, 5e9, nullptr, 0), KVHOST_ARGUMENT);
  // With size 0 not even a terminator may be written: the '5' from the first call has to survive.
  EXPECT_EQ(KvHost_CheckRange(5e9, 5e9, message, 0), KVHOST_ARGUMENT);
  EXPECT_EQ(message[0], '5');
}

}  // namespace
