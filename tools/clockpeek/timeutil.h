// Time values and their text for clockpeek. Times are 64-bit counts of
// microseconds since 1601-01-01 00:00 UTC; texts are in local time and in the
// date and time formats of the locale the environment names (LC_ALL, LC_TIME,
// LANG), falling back to the C locale's when that one is not installed.
//
// Each text helper zero-fills its `text` buffer of `size` bytes and writes at
// most size - 1 characters. A null `text` is a programming error: the helper
// reports "text != NULL" with its source file and line and aborts.
#pragma once

#include <cstdint>

namespace kv::tools {

// Microseconds from 1601-01-01 to 1900-01-01, where NTP seconds count from.
constexpr std::uint64_t kNtpEraMicroseconds = 9435484800000000ULL;
// Microseconds from 1601-01-01 to 1970-01-01, where the system clock counts from.
constexpr std::uint64_t kUnixEpochMicroseconds = 11644473600000000ULL;

// The system time (UTC) in microseconds since 1601.
std::uint64_t currentMicroseconds();

// An NTP timestamp (big-endian seconds since 1900, then big-endian fraction in
// units of 2^-32 s) as microseconds since 1601; the fraction is cut, not rounded.
std::uint64_t ntpToMicroseconds(const std::uint8_t timestamp[8]);

// The local time of day in the locale's time format. Returns text.
char* timeText(std::uint64_t microseconds, char* text, int size);

// The local date with `picture` (strftime conversions), or in the locale's date
// format when picture is null. Returns text.
char* dateText(std::uint64_t microseconds, char* text, int size, const char* picture);

// "date time" of dateText (locale format) and timeText; microseconds 0 means
// now. Returns text.
char* dateTimeText(char* text, int size, std::uint64_t microseconds);

}  // namespace kv::tools
