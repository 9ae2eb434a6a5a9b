#include "tools/clockpeek/timeutil.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aborts on a null output buffer in every build: a caller that passes one has
// a fault that must not pass silently.
#define KV_REQUIRE_TEXT(text)                                                        \
  do {                                                                               \
    if ((text) == nullptr) {                                                         \
      std::fprintf(stderr, "Assertion failed: text != NULL, file %s, line %d\n",     \
                   __FILE__, __LINE__);                                              \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace kv::tools {
namespace {

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// Room for one formatted date or time before it is cut to the caller's size.
constexpr int kPartSize = 1024;

// The time formats of the locale the environment names, for one call.
class TimeLocale {
 public:
  TimeLocale() : locale_(newlocale(LC_TIME_MASK, "", locale_t{})) {
    if (locale_ == locale_t{}) locale_ = newlocale(LC_TIME_MASK, "C", locale_t{});
  }
  ~TimeLocale() {
    if (locale_ != locale_t{}) freelocale(locale_);
  }
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  // The locale's own format for `item` (D_FMT, T_FMT).
  const char* Format(nl_item item) const {
    const char* format = locale_ != locale_t{} ? nl_langinfo_l(item, locale_) : nullptr;
    if (format == nullptr || *format == '\0') return item == D_FMT ? "%m/%d/%y" : "%H:%M:%S";
    return format;
  }

  // Formats `when` into `text` (zero-filled, at most size - 1 characters).
  void Write(const char* format, const tm& when, char* text, int size) const {
    if (size <= 0) return;
    std::memset(text, 0, static_cast<std::size_t>(size));
    // strftime leaves its buffer undefined when the text does not fit, so it
    // writes into room of its own and the caller gets as much as fits.
    char part[kPartSize] = {};
    const std::size_t length = locale_ != locale_t{}
                                   ? strftime_l(part, sizeof part, format, &when, locale_)
                                   : ::strftime(part, sizeof part, format, &when);
    std::memcpy(text, part, std::min(length, static_cast<std::size_t>(size) - 1));
  }

 private:
  locale_t locale_;
};

// Local broken-down time of `microseconds` since 1601; false if it has none.
bool LocalTime(std::uint64_t microseconds, tm* when) {
  const auto seconds = static_cast<std::int64_t>(microseconds / kMicrosecondsPerSecond) -
                       static_cast<std::int64_t>(kUnixEpochMicroseconds / kMicrosecondsPerSecond);
  const auto systemSeconds = static_cast<time_t>(seconds);
  tzset();  // localtime_r need not read TZ by itself
  return localtime_r(&systemSeconds, when) != nullptr;
}

void WriteLocal(std::uint64_t microseconds, char* text, int size, const char* picture,
                nl_item localeFormat) {
  if (size <= 0) return;
  std::memset(text, 0, static_cast<std::size_t>(size));
  tm when{};
  if (!LocalTime(microseconds, &when)) return;
  const TimeLocale locale;
  locale.Write(picture != nullptr ? picture : locale.Format(localeFormat), when, text, size);
}

}  // namespace

std::uint64_t currentMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochMicroseconds +
         static_cast<std::uint64_t>(now.tv_sec) * kMicrosecondsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::uint64_t ntpToMicroseconds(const std::uint8_t timestamp[8]) {
  std::uint64_t seconds = 0;
  std::uint64_t fraction = 0;
  for (int i = 0; i < 4; ++i) {
    seconds = (seconds << 8) | timestamp[i];
    fraction = (fraction << 8) | timestamp[4 + i];
  }
  return seconds * kMicrosecondsPerSecond + ((fraction * kMicrosecondsPerSecond) >> 32) +
         kNtpEraMicroseconds;
}

char* timeText(std::uint64_t microseconds, char* text, int size) {
  KV_REQUIRE_TEXT(text);
  WriteLocal(microseconds, text, size, nullptr, T_FMT);
  return text;
}

char* dateText(std::uint64_t microseconds, char* text, int size, const char* picture) {
  KV_REQUIRE_TEXT(text);
  WriteLocal(microseconds, text, size, picture, D_FMT);
  return text;
}

char* dateTimeText(char* text, int size, std::uint64_t microseconds) {
  KV_REQUIRE_TEXT(text);
  if (size <= 0) return text;
  if (microseconds == 0) microseconds = currentMicroseconds();
  std::memset(text, 0, static_cast<std::size_t>(size));
  char datePart[kPartSize];
  char timePart[kPartSize];
  dateText(microseconds, datePart, sizeof datePart, nullptr);
  timeText(microseconds, timePart, sizeof timePart);
  std::snprintf(text, static_cast<std::size_t>(size), "%s %s", datePart, timePart);
  return text;
}

}  // namespace kv::tools
