// The receiver's tuning range and stream rates: the one place every host
// program takes them from, so that kvtool, the SoapySDR module and the Python
// package accept and refuse the same frequencies with the same words.
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "api/control/clocks.h"
#include "kv_api.h"
#include "kv_host.h"
#include "platform/c_boundary.h"
#include "protocol/cal_table.h"
#include "protocol/data_format.h"

namespace {

// The sample clocks of the two clock families, as the library tunes them (at
// an oscillator ratio of 1).
constexpr double kSampleClockHz[] = {kv::kSampleClockFamily0Hz, kv::kSampleClockFamily1Hz};
// The header's names for the clocks and IFs are the library's figures.
static_assert(KVHOST_SAMPLE_CLOCK_FAMILY0_HZ == kv::kSampleClockFamily0Hz &&
              KVHOST_SAMPLE_CLOCK_FAMILY1_HZ == kv::kSampleClockFamily1Hz &&
              KVHOST_IF_PATH0_FAMILY0_HZ == kv::kIfPath0Family0Hz &&
              KVHOST_IF_PATH0_FAMILY1_HZ == kv::kIfPath0Family1Hz);
static_assert(KVHOST_CAPTURE_UNIT_PAIRS == kv::protocol::kCaptureUnitPairs &&
              KVHOST_STREAM_PACKET_PAIRS == kv::protocol::kStreamBlockPairs);
constexpr int kClockFamilies = 2;
// The fixed final IF of IF path 0 in each family; IF path 1 sits at a multiple
// of the sample clock.
constexpr double kIfPath0Hz[] = {kv::kIfPath0Family0Hz, kv::kIfPath0Family1Hz};
// The decimations the receiver takes: any from 1 to 16.
constexpr int kMinDecimation = 1;
constexpr int kMaxDecimation = 16;

bool IsDecimation(int decimation) {
  return decimation >= kMinDecimation && decimation <= kMaxDecimation;
}

// "100.3 MHz", "20 kHz", "4.4 GHz": as a person writes a frequency, with the
// digits to tell a frequency just outside the range from the range's end.
std::string FormatFrequency(double hz) {
  const double size = std::fabs(hz);
  const double scale = size >= 1e9 ? 1e9 : size >= 1e6 ? 1e6 : size >= 1e3 ? 1e3 : 1.0;
  const char* unit = size >= 1e9 ? "GHz" : size >= 1e6 ? "MHz" : size >= 1e3 ? "kHz" : "Hz";
  char text[64];
  std::snprintf(text, sizeof text, "%.12g %s", hz / scale, unit);
  return text;
}

void WriteMessage(const std::string& text, char* message, size_t message_size) {
  if (message == nullptr || message_size == 0) return;
  std::snprintf(message, message_size, "%s", text.c_str());
}

bool InRange(double hz) { return hz >= KVHOST_MIN_FREQUENCY_HZ && hz <= KVHOST_MAX_FREQUENCY_HZ; }

}  // namespace

extern "C" {

double KvHost_StreamRate(int clock_family, int decimation) {
  return kv::platform::Guarded(0.0, 0.0, [&] {
    if (clock_family < 0 || clock_family >= kClockFamilies || !IsDecimation(decimation)) {
      return 0.0;
    }
    return kSampleClockHz[clock_family] / decimation;
  });
}

int KvHost_FindStreamRate(double rate, double tolerance, int* clock_family, int* decimation,
                          double* exact_rate) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&]() -> int {
    if (!std::isfinite(rate) || !(rate > 0) || !std::isfinite(tolerance) || !(tolerance >= 0)) {
      return KVHOST_ARGUMENT;
    }
    for (int family = 0; family < kClockFamilies; ++family) {
      for (int d = kMinDecimation; d <= kMaxDecimation; ++d) {
        const double exact = KvHost_StreamRate(family, d);
        if (std::fabs(rate - exact) <= tolerance * exact) {
          if (clock_family != nullptr) *clock_family = family;
          if (decimation != nullptr) *decimation = d;
          if (exact_rate != nullptr) *exact_rate = exact;
          return KVHOST_OK;
        }
      }
    }
    return KVHOST_ARGUMENT;
  });
}

int KvHost_CheckRange(double start_hz, double stop_hz, char* message, size_t message_size) {
  try {
    std::string problem;
    if (!std::isfinite(start_hz) || !std::isfinite(stop_hz)) {
      problem = "a frequency must be a finite number of Hz";
    } else if (!InRange(start_hz) || !InRange(stop_hz)) {
      problem = FormatFrequency(InRange(start_hz) ? stop_hz : start_hz) +
                " is outside the receiver's range of " + FormatFrequency(KVHOST_MIN_FREQUENCY_HZ) +
                " to " + FormatFrequency(KVHOST_MAX_FREQUENCY_HZ);
    } else if (start_hz > stop_hz) {
      problem = "the start " + FormatFrequency(start_hz) + " lies above the stop " +
                FormatFrequency(stop_hz);
    }
    WriteMessage(problem, message, message_size);
    return problem.empty() ? KVHOST_OK : KVHOST_ARGUMENT;
  } catch (const std::bad_alloc&) {
    // Only the texts allocate; a message may be written without them.
    if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "out of memory");
    return KVHOST_OUT_OF_MEMORY;
  } catch (...) {
    if (message != nullptr && message_size > 0) message[0] = '\0';
    return KVHOST_INTERNAL;
  }
}

double KvHost_CentreCorrection(int record, int clock_family, int if_path) {
  return kv::platform::Guarded(0.0, 0.0, [&] {
    std::array<unsigned char, kv::protocol::kCalTableSize> table{};
    if (clock_family < 0 || clock_family >= kClockFamilies || (if_path != 0 && if_path != 1) ||
        KVAPI_CopyCalTable(table.data(), record) != KVAPI_OK) {
      return 0.0;
    }
    const double ratio = kv::protocol::CalTableView(table.data()).OscillatorRatio();
    if (!std::isfinite(ratio) || !(ratio > 0)) return 0.0;
    const double ifHz = if_path == 0 ? kIfPath0Hz[clock_family]
                                     : kv::kIfSampleClockMultiple * kSampleClockHz[clock_family];
    // The IF is high by the reference's error, so the samples' centre is low by it.
    return -ifHz * (1.0 / ratio - 1.0);
  });
}

}  // extern "C"
