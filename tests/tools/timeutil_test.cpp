// NTP timestamps and the local date and time texts of clockpeek.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "tools/clockpeek/timeutil.h"

namespace kv::tools {
namespace {

constexpr std::uint64_t kSecond = 1000000;

// Sets TZ and LC_ALL for one test and puts the old values back.
class FixedZone {
 public:
  FixedZone(const char* zone, const char* locale = "C") {
    Save("TZ", &hadZone_, &zone_);
    Save("LC_ALL", &hadLocale_, &locale_);
    setenv("TZ", zone, 1);
    setenv("LC_ALL", locale, 1);
  }
  ~FixedZone() {
    Restore("TZ", hadZone_, zone_);
    Restore("LC_ALL", hadLocale_, locale_);
    // Changing the environment does not by itself refresh the zone data the C library holds, so it
    // has to read the restored TZ again.
    tzset();
  }

 private:
  // `had` keeps an unset variable apart from one set to an empty string, so Restore() can remove
  // the first and rewrite the second.
  static void Save(const char* name, bool* had, std::string* value) {
    const char* old = getenv(name);
    *had = old != nullptr;
    // The text is copied because a later setenv may invalidate the pointer getenv returned.
    if (old != nullptr) *value = old;
  }
  static void Restore(const char* name, bool had, const std::string& value) {
    if (had) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  bool hadZone_ = false;
  bool hadLocale_ = false;
  std::string zone_;
  std::string locale_;
};

// The zero timestamp maps to 9435484800 s, the 109207 days from 1601 to 1900. The fraction is cut,
// not rounded: 0xFFFFFFFF is about 999999.77 us and must give 999999.
TEST(NtpToMicroseconds, SecondsPlusCutFractionSince1601) {
  const struct {
    std::uint8_t timestamp[8];
    std::uint64_t expected;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 9435484800000000ULL},
      {{0, 0, 0, 1, 0, 0, 0, 0}, 9435484801000000ULL},
      {{0, 0, 0, 0, 0x80, 0, 0, 0}, 9435484800500000ULL},
      {{0, 0, 0, 0, 0, 1, 0, 0}, 9435484800000015ULL},  // 15.26 us, cut
      {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 9435484800999999ULL},
      // 2024-01-01 00:00:00 UTC
      {{0xE9, 0x3C, 0x7F, 0x00, 0, 0, 0, 0}, 13348540800000000ULL},
      // the last second of NTP era 0, 2036-02-07 06:28:15 UTC
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 13730452095999999ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntpToMicroseconds(c.timestamp), c.expected)
        << "first byte " << int(c.timestamp[0]) << ", fraction byte " << int(c.timestamp[4]);
  }
}

TEST(CurrentMicroseconds, AgreesWithTheSystemClock) {
  const time_t before = time(nullptr);
  const std::uint64_t now = currentMicroseconds();
  const time_t after = time(nullptr);
  EXPECT_GE(now, kUnixEpochMicroseconds + static_cast<std::uint64_t>(before) * kSecond);
  // time() gives whole seconds, so the upper bound is the end of the last one: if both calls
  // return 100, `now` must lie from 100 s up to but not including 101 s after the Unix epoch.
  EXPECT_LT(now, kUnixEpochMicroseconds + static_cast<std::uint64_t>(after + 1) * kSecond);
}

// POSIX zone strings count hours west of UTC as positive. EST5 therefore moves midnight on 1
// January 1900 back to 19:00 the day before, and JST-9 moves midnight forward to 09:00. Adding
// 999999 us must not change the displayed second.
TEST(TimeTexts, LocalDateAndTimeInTheLocaleFormat) {
  const std::uint64_t year2024 = 13348540800000000ULL;
  const struct {
    std::uint64_t microseconds;
    const char* zone;
    const char* date;
    const char* time;
  } cases[] = {
      {kNtpEraMicroseconds, "UTC", "01/01/00", "00:00:00"},
      {kNtpEraMicroseconds, "EST5", "12/31/99", "19:00:00"},
      {kUnixEpochMicroseconds, "UTC", "01/01/70", "00:00:00"},
      {year2024 + 999999, "UTC", "01/01/24", "00:00:00"},
      {year2024, "JST-9", "01/01/24", "09:00:00"},
      {year2024 - kSecond, "UTC", "12/31/23", "23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    // Scoped to one pass of the loop, so each case starts from the original environment.
    FixedZone zone(c.zone);
    char date[64];
    char time[64];
    char both[64];
    EXPECT_STREQ(dateText(c.microseconds, date, sizeof date, nullptr), c.date);
    EXPECT_STREQ(timeText(c.microseconds, time, sizeof time), c.time);
    EXPECT_EQ(std::string(dateTimeText(both, sizeof both, c.microseconds)),
              std::string(c.date) + " " + c.time);
  }
}

// The weekday name depends on the locale, so the expected "Monday" relies on the "C" default of
// FixedZone.
TEST(TimeTexts, DatePictureReplacesTheLocaleFormat) {
  FixedZone zone("UTC");
  char date[64];
  EXPECT_STREQ(dateText(kNtpEraMicroseconds, date, sizeof date, "%Y-%m-%d (%A)"),
               "1900-01-01 (Monday)");
}

// The full text has 17 characters and needs 18 bytes with its terminator. Size 17 loses the last
// digit, size 9 leaves just the date, and size 1 has room for the terminator alone.
TEST(TimeTexts, OutputIsZeroFilledAndCutToTheGivenSize) {
  FixedZone zone("UTC");
  const struct {
    int size;
    const char* expected;
  } cases[] = {{18, "01/01/00 00:00:00"}, {17, "01/01/00 00:00:0"}, {9, "01/01/00"}, {1, ""}};
  for (const auto& c : cases) {
    char text[32];
    // The filler makes a write past the end visible: text[c.size] is the first byte outside the
    // allowed range and must still be 'G'.
    std::memset(text, 'G', sizeof text);
    dateTimeText(text, c.size, kNtpEraMicroseconds);
    EXPECT_STREQ(text, c.expected) << "size " << c.size;
    EXPECT_EQ(text[c.size], 'G') << "wrote past size " << c.size;

    std::memset(text, 'G', sizeof text);
    // A lone date or time is 8 characters long, so sizes 18 and 17 would not cut it; 6 is used in
    // their place. Size 9 fits exactly.
    timeText(kNtpEraMicroseconds, text, c.size > 9 ? 6 : c.size);
    EXPECT_EQ(text[c.size > 9 ? 6 : c.size], 'G');
    dateText(kNtpEraMicroseconds, text, c.size > 9 ? 6 : c.size, nullptr);
    EXPECT_EQ(text[c.size > 9 ? 6 : c.size], 'G');
  }
  // With size 0 not even a terminator may be written. The array has none of its own, hence the
  // explicit length in the comparison.
  char untouched[4] = {'G', 'G', 'G', 'G'};
  dateTimeText(untouched, 0, kNtpEraMicroseconds);
  timeText(kNtpEraMicroseconds, untouched, 0);
  dateText(kNtpEraMicroseconds, untouched, 0, nullptr);
  EXPECT_EQ(std::string(untouched, 4), "GGGG");
}

TEST(TimeTexts, ZeroMeansNow) {
  FixedZone zone("UTC");
  char before[64];
  char now[64];
  char after[64];
  dateTimeText(before, sizeof before, currentMicroseconds());
  dateTimeText(now, sizeof now, 0);
  dateTimeText(after, sizeof after, currentMicroseconds());
  // The second may tick over between the calls, so matching either neighbour is enough.
  EXPECT_TRUE(std::strcmp(now, before) == 0 || std::strcmp(now, after) == 0)
      << before << " / " << now << " / " << after;
  // This is how a literal zero, the start of 1601, would look with a two-digit year.
  EXPECT_STRNE(now, "01/01/01 00:00:00");
}

TEST(TimeTextsDeathTest, NullBufferIsAProgrammingError) {
  // This style runs the test binary afresh for the child process instead of continuing from a
  // plain fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char* none = nullptr;
  // The pattern is matched against the child's stderr, so the failed expression and the source
  // file name are both part of what is tested.
  EXPECT_DEATH(timeText(0, none, 8), "text != NULL, file .*timeutil\\.cpp, line [0-9]+");
  EXPECT_DEATH(dateText(0, none, 8, nullptr), "text != NULL, file .*timeutil\\.cpp");
  EXPECT_DEATH(dateTimeText(none, 8, 0), "text != NULL, file .*timeutil\\.cpp");
}

}  // namespace
}  // namespace kv::tools
