// The clocks the benchmarks read: wall time and this process's processor time.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace kv::bench {

// Seconds on the monotonic clock.
inline double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Processor seconds (user and system) this process has used.
inline double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace kv::bench
