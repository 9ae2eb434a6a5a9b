// The measurement receiver's processing time beside the 0.135 s capture it
// analyses: MeasureCapture alone on a synthetic capture for each filter
// setting, then KVAPI_RunMeasurementReceiver on the virtual receiver (wall
// time of the whole call, and this process's own processor time in it).
// Prints figures; asserts nothing.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/dsp/measurement_receiver.h"
#include "bench/bench_clock.h"
#include "kv_api.h"
#include "sim/calibration.h"

namespace {

constexpr int kRuns = 15;
constexpr double kFmHz = 433.92e6;
// 65,536 pairs at 486111.111 pairs per second (decimation 1).
constexpr double kCaptureSeconds = kv::kMeasurePairs / kv::kMeasureSampleClockHz;

using kv::bench::OwnCpuSeconds;
using kv::bench::Seconds;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with kRuns
// = 15 the result is the eighth smallest value, so a few slow runs do not shift it much.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both filter frequencies are filled in for every case and only the two flags differ, so the cases
// stay comparable.
MeasurementReceiverData Settings(bool lowpass, bool bandpass) {
  MeasurementReceiverData d{};
  d.centerFreq = kFmHz;
  d.lowpassCutoff = 15000.0;
  d.bandpassFreq = 1000.0;
  d.lowpassOn = lowpass ? 1 : 0;
  d.bandpassOn = bandpass ? 1 : 0;
  return d;
}

struct FilterCase {
  const char* name;
  bool lowpass, bandpass;
};
constexpr FilterCase kFilters[] = {
    {"no filter", false, false},
    {"band-pass", false, true},
    {"low-pass", true, false},
    {"both", true, true},
};

void AnalysisAlone() {
  // An FM carrier, 1 kHz rate, 5 kHz deviation, at a quarter of full scale.
  std::vector<std::int32_t> i(kv::kMeasurePairs), q(kv::kMeasurePairs);
  const double twoPi = 6.283185307179586;
  for (int k = 0; k < kv::kMeasurePairs; ++k) {
    // The peak phase is deviation over rate, 5000 / 1000 = 5 radians; its slope peaks at 5 x 1000
    // Hz, which is the 5 kHz deviation.
    const double phase = 5.0 * std::sin(twoPi * 1000.0 * k / kv::kMeasureSampleClockHz);
    i[k] = static_cast<std::int32_t>(std::lround(8192 * std::cos(phase)));
    q[k] = static_cast<std::int32_t>(std::lround(8192 * std::sin(phase)));
  }
  std::printf("MeasureCapture of one 65,536-pair capture (median of %d), beside the %.1f ms "
              "the capture takes at decimation 1:\n", kRuns, 1e3 * kCaptureSeconds);
  for (const FilterCase& f : kFilters) {
    std::vector<double> walls, cpus;
    for (int run = 0; run < kRuns; ++run) {
      // Built anew for each run, since the call gets a pointer it can write through; every run
      // then starts from the same settings.
      MeasurementReceiverData d = Settings(f.lowpass, f.bandpass);
      // The processor time is that of the whole process, all threads together, so it can exceed
      // the wall time when work runs in parallel.
      const double w0 = Seconds(), c0 = OwnCpuSeconds();
      kv::MeasureCapture(&d, 1, i.data(), q.data());
      walls.push_back(Seconds() - w0);
      cpus.push_back(OwnCpuSeconds() - c0);
    }
    const double wall = Median(walls), cpu = Median(cpus);
    std::printf("  %-10s wall %6.1f ms = %5.1f %% of the capture time (CPU %6.1f ms)\n", f.name,
                1e3 * wall, 100.0 * wall / kCaptureSeconds, 1e3 * cpu);
  }
}

// Expects KV_RUNTIME_DIR and KV_USB to be set already. The scene holds the same modulation as the
// synthetic capture, on the carrier that Settings tunes to, so both halves of the benchmark
// analyse a like signal.
bool Start(const std::string& folder) {
  const std::string scene = folder + "/scene.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the library starts.
  std::ofstream(scene) << R"({ "receivers": [ { "serial": "40000011" } ],
    "signals": [ { "freq_hz": 433.92e6, "level_dbm": -40,
                   "fm": { "rate_hz": 1000, "deviation_hz": 5000 } } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  const kv::sim::CalTable factory = kv::sim::FactoryCalibration(0.0);
  // Configuration is tried only once initialisation has succeeded; either failure makes the result
  // false.
  return KVAPI_InitializeEx(factory.data(), 0) == KVAPI_OK &&
         KVAPI_Configure(10, 1, 1, 1, 0, 0) == KVAPI_OK;
}

void OnTheVirtualReceiver() {
  std::printf("KVAPI_RunMeasurementReceiver on the virtual receiver (real-time pace, median of "
              "%d calls):\n", kRuns);
  for (const FilterCase& f : kFilters) {
    std::vector<double> walls, cpus;
    int failures = 0;
    for (int run = 0; run < kRuns; ++run) {
      MeasurementReceiverData d = Settings(f.lowpass, f.bandpass);
      const double w0 = Seconds(), c0 = OwnCpuSeconds();
      // A failed call is counted but its times still enter the medians, so read the figures
      // together with the failure count.
      if (KVAPI_RunMeasurementReceiver(&d) != KVAPI_OK) ++failures;
      walls.push_back(Seconds() - w0);
      cpus.push_back(OwnCpuSeconds() - c0);
    }
    const double wall = Median(walls), cpu = Median(cpus);
    std::printf("  %-10s wall %6.1f ms (%.2f x the capture time), library and caller CPU "
                "%6.1f ms, %d failed\n",
                f.name, 1e3 * wall, wall / kCaptureSeconds, 1e3 * cpu, failures);
  }
}

}  // namespace

// The analysis runs first because it needs no receiver, so its figures are printed even when the
// virtual one does not start. That failure is reported on stderr and the exit code stays 0.
int main() {
  AnalysisAlone();

  // mkdtemp writes the generated name over the X's, so this has to be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  if (Start(folder)) {
    OnTheVirtualReceiver();
  } else {
    std::fprintf(stderr, "the virtual receiver did not start\n");
  }
  // Reached on both paths, and ahead of the removal because the folder is the library's runtime
  // directory. The error_code overload keeps a failed removal from throwing.
  KVAPI_CyclePowerOnExit();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
