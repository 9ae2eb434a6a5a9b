// The fast sweep and its capture loop on the virtual receiver at its real
// rate. Prints figures; asserts nothing.
//  - Fast-sweep loop: the library's processing time per sweep
//    (KVAPI_ProcessFSLoopData) beside the time the receiver takes to capture
//    that sweep, as a ratio.
//  - KVAPI_GetFastSweep over a range: wall time beside its floor, the sum of
//    the pauses the exchange mandates that no data can fill (6 ms after the
//    mixer-band and modulus commands, 5 ms between the two segments of a
//    narrow sweep; the pause after a stepping request overlaps its first
//    packets) and the receiver's own time (one settling millisecond and 512
//    pairs at the sample rate per LO step).
// Usage: kv_bench_fast_sweep [--quick]   (--quick skips the 1 MHz - 4.4 GHz
// sweep)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "kv_api.h"
#include "sim/calibration.h"

namespace {

constexpr double kSampleRateHz = 486111.111111111;
constexpr double kSettleS = 1e-3;  // the receiver's settling after each LO step
constexpr double kPacketPairs = 512.0;
constexpr double kRequestPauseS = 6e-3;  // after every request
constexpr int kLoopSweeps = 12;

using kv::bench::Seconds;

double StepSeconds() { return kSettleS + kPacketPairs / kSampleRateHz; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct LoopCase {
  double start, stop;
  int fftSize, maxSegments;
};

void BenchLoop(const LoopCase &c) {
  int points = 0;
  if (KVAPI_SetupFastSweepLoop(c.start, c.stop, &points, c.fftSize, 0, c.maxSegments, 0) <= 0) {
    std::printf("loop setup refused\n");
    return;
  }
  const int size = KVAPI_GetFSLoopIQSize(c.start, c.stop, c.fftSize);
  std::vector<int> iH(size), qH(size), iL(size), qL(size);
  std::vector<double> trace(static_cast<std::size_t>(points));
  std::vector<double> fetch, process;
  for (int k = 0; k < kLoopSweeps; ++k) {
    const double t0 = Seconds();
    const int r = KVAPI_GetFSLoopIQ(iH.data(), qH.data(), iL.data(), qL.data(), c.start, c.stop,
                                    c.fftSize, 0, 0);
    const double t1 = Seconds();
    int count = 0;
    KVAPI_ProcessFSLoopData(trace.data(), iH.data(), qH.data(), iL.data(), qL.data(), c.start,
                            c.stop, &count, c.fftSize, c.fftSize, 0);
    const double t2 = Seconds();
    if (r != KVAPI_OK) {
      std::printf("fetch failed: %d\n", r);
      break;
    }
    // The first fetch also waits for the loop to start.
    if (k > 0) fetch.push_back(t1 - t0);
    process.push_back(t2 - t1);
  }
  KVAPI_StopStreamingData(0);
  if (fetch.empty()) return;
  const int packetsPerStep = (c.fftSize + 128) / 512 + 1;
  const double capture = 2.0 * (size / kPacketPairs / packetsPerStep) *
                         (kSettleS + packetsPerStep * kPacketPairs / kSampleRateHz);
  const double p = Median(process);
  std::printf(
      "loop %.0f-%.0f MHz fftSize %d maxSegments %d (%d points): "
      "processing %.3f ms/sweep, "
      "capture %.1f ms/sweep (receiver's rate; fetched in %.1f ms), "
      "ratio %.2f %%\n",
      c.start / 1e6, c.stop / 1e6, c.fftSize, c.maxSegments, points, p * 1e3, capture * 1e3,
      Median(fetch) * 1e3, 100.0 * p / capture);
}

// LO steps and commands without data (mixer band, modulus word) of a fast
// sweep with image rejection, as it plans them.
struct SweepShape {
  long long steps = 0;
  int requests = 0;
  double gapS = 0;
};
// Each segment sends the modulus word (no data) and a stepping request.
constexpr int kSegmentCommandsWithoutData = 1;
SweepShape Shape(double start, double stop) {
  const int startIndex = static_cast<int>(start / 200e3);
  const int stopIndex = static_cast<int>(std::ceil(stop / 200e3 + 0.0001));
  SweepShape s;
  s.requests = 1;  // the mixer band
  const int lowCount = std::max(0, 80 - startIndex);
  if (lowCount > 0) {
    s.steps += 133 - (startIndex + 53) + 1;
    s.requests += kSegmentCommandsWithoutData;
  }
  const int first = startIndex + lowCount - 53;
  if (stop - start < 20e6) {
    if (stopIndex >= 80) {
      s.steps += stopIndex - 53 - first + 1;
      s.requests += kSegmentCommandsWithoutData;
    }
    s.steps += stopIndex - startIndex + 1;
    s.requests += kSegmentCommandsWithoutData;
    s.gapS = 5e-3;
  } else if (startIndex < 750 && stopIndex > 850) {
    s.steps += 750 - first + 1 + stopIndex + 53 - 750 + 1;
    s.requests += 1 + 2 * kSegmentCommandsWithoutData;  // a band change
  } else {
    s.steps += stopIndex + 53 - first + 1;
    s.requests += kSegmentCommandsWithoutData;
  }
  return s;
}

void BenchSweep(double start, double stop, int fftSize, int repeats) {
  const int count = KVAPI_GetFastSweepCount(start, stop, fftSize);
  std::vector<double> dbm(static_cast<std::size_t>(count));
  std::vector<double> wall;
  for (int k = 0; k < repeats; ++k) {
    int points = 0;
    const double t0 = Seconds();
    const int r = KVAPI_GetFastSweep(dbm.data(), start, stop, &points, fftSize, 0);
    wall.push_back(Seconds() - t0);
    if (r != KVAPI_OK) std::printf("sweep returned %d\n", r);
  }
  const SweepShape s = Shape(start, stop);
  const double floor =
      static_cast<double>(s.steps) * StepSeconds() + s.requests * kRequestPauseS + s.gapS;
  const double w = Median(wall);
  std::printf(
      "fast sweep %.0f-%.0f MHz fftSize %d (%d points, %lld LO steps, "
      "%d commands without data): "
      "wall %.3f s, "
      "floor %.3f s (%.3f s samples and settling, %.3f s pauses), wall "
      "/ floor %.3f\n",
      start / 1e6, stop / 1e6, fftSize, count, s.steps, s.requests, w, floor,
      static_cast<double>(s.steps) * StepSeconds(), s.requests * kRequestPauseS + s.gapS,
      w / floor);
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  const std::string scene = folder + "/scene.json";
  std::ofstream(scene) << R"({ "receivers": [ { "serial": "40000011" } ],
    "signals": [ { "freq_hz": 104.5123e6, "level_dbm": -40 } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  if (KVAPI_InitializeEx(kv::sim::FactoryCalibration(0.0).data(), 0) != KVAPI_OK ||
      KVAPI_Configure(10, 0, 1, 1, 0, 0) != KVAPI_OK) {
    std::fprintf(stderr, "receiver did not start\n");
    return 1;
  }
  for (const LoopCase &c : {LoopCase{100e6, 110e6, 256, 1}, LoopCase{100e6, 110e6, 128, 9},
                            LoopCase{100e6, 112e6, 512, 64}}) {
    BenchLoop(c);
  }
  BenchSweep(100e6, 110e6, 256, 5);
  if (!quick) BenchSweep(1e6, 4.4e9, 256, 1);
  KVAPI_CyclePowerOnExit();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
