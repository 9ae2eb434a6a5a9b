// Slow sweeps on the virtual receiver at its real rate: wall time beside the
// floor that the exchanges impose (the pause after every request, the wait
// before a capture is read, and the sample time of every capture), and the
// host's own processing time per step beside its capture time. Prints figures;
// asserts nothing.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/control/channel_power.h"
#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/link/device_table.h"
#include "api/link/transport.h"
#include "api/sweep/slow_sweep.h"
#include "api/sweep/sweep_plan.h"
#include "api/sweep/sweep_window.h"
#include "bench/bench_clock.h"
#include "kv_api.h"
#include "protocol/data_format.h"
#include "sim/calibration.h"
#include "api/library_state.h"

namespace {

constexpr int kRepetitions = 3;        // sweeps per configuration; the fastest counts
constexpr int kProcessingRounds = 20;  // offline runs of one step's processing
// The tuning of one LO setting: four requests (three register words and the
// divider code).
constexpr int kRequestsPerTuning = 4;
// CaptureSamples waits its expected time before reading when that is at most
// this long and the reply fits the record's buffer.
constexpr int kCaptureWaitLimitMs = 500;
constexpr std::size_t kInBufferCaptureMax = 65536;

struct Config {
  const char* name;
  double start, stop;
  int fftSize, blockCount, imageMode, decimation;
};

using kv::bench::OwnCpuSeconds;
using kv::bench::Seconds;

// The floor of one capture in seconds: the request's pause, the wait before
// reading (when CaptureSamples waits), and the samples' time at the true rate.
struct CaptureFloor {
  double pausesS;
  double samplesS;
};
CaptureFloor FloorOfCapture(int pairs, int decimation, double sampleRate) {
  double pauses = kv::kRequestPauseMs;
  const int expectedMs = static_cast<int>(pairs * 0.0022 * (decimation + 1) + 25);
  const std::size_t reply = kv::protocol::kPairBytes * static_cast<std::size_t>(pairs) +
                            kv::protocol::kHeaderBytes;
  if (expectedMs <= kCaptureWaitLimitMs && reply <= kInBufferCaptureMax) pauses += expectedMs;
  return {pauses / 1000.0, pairs / sampleRate};
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kvbench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("KV_RUNTIME_DIR", folder.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  const std::string scene = folder + "/scene.json";
  std::ofstream(scene) << R"({ "receivers": [ { "serial": "41000001" } ], "pace": "realtime",
    "signals": [ { "freq_hz": 100.3e6, "level_dbm": -40 },
                 { "freq_hz": 433.92e6, "level_dbm": -50,
                   "fm": { "rate_hz": 1000, "deviation_hz": 5000 } } ] })";
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  if (KVAPI_InitializeEx(kv::sim::FactoryCalibration(0.0).data(), 0) != KVAPI_OK) {
    std::fprintf(stderr, "virtual receiver did not start\n");
    return 1;
  }

  const Config configs[] = {
      {"2 MHz, fft 1024, primary only", 100e6, 102e6, 1024, 1, 1, 1},
      {"2 MHz, fft 1024, image rejection", 100e6, 102e6, 1024, 1, 0, 1},
      {"1 MHz, fft 4096 x 4, image rejection", 100e6, 101e6, 4096, 4, 0, 1},
      {"1 MHz, fft 16384, alternate only", 433.5e6, 434.5e6, 16384, 1, 2, 1},
      {"0.4 MHz, fft 512 x 255, image rejection", 100e6, 100.4e6, 512, 255, 0, 1},
      {"0.5 MHz, fft 1024, decimation 4, primary only", 100e6, 100.5e6, 1024, 1, 1, 4},
      {"0.5 MHz, fft 4096, decimation 4, image rejection", 100e6, 100.5e6, 4096, 1, 0, 4},
  };
  std::printf("%-50s %5s %8s %8s %6s | %9s %9s %6s\n", "slow sweep (virtual receiver, real rate)",
              "steps", "wall s", "floor s", "ratio", "proc ms", "capt ms", "share");
  for (const Config& c : configs) {
    if (KVAPI_Configure(10, 1, 1, c.decimation, 0, 0) != KVAPI_OK) {
      std::fprintf(stderr, "%s: configure failed\n", c.name);
      continue;
    }
    kv::DeviceContext& record = *kv::library.currentDevice;
    const int count = KVAPI_GetSlowSweepCount(c.start, c.stop, c.fftSize);
    std::vector<double> dbm(static_cast<std::size_t>(count));
    kv::SlowSweepPlan plan;
    kv::PlanSlowSweep(record, c.start, c.stop, c.fftSize, &plan);

    double best = 1e9, cpu = 0;
    int status = 0;
    for (int r = 0; r < kRepetitions; ++r) {
      int points = 0;
      const double cpu0 = OwnCpuSeconds(), t0 = Seconds();
      status = KVAPI_GetSlowSweep(dbm.data(), c.start, c.stop, &points, c.fftSize, c.blockCount,
                                  c.imageMode);
      const double wall = Seconds() - t0;
      if (wall < best) {
        best = wall;
        cpu = OwnCpuSeconds() - cpu0;
      }
    }

    const bool two = c.imageMode == 0 || c.imageMode == 2;
    const int pairs = c.fftSize * c.blockCount;
    const CaptureFloor capture = FloorOfCapture(pairs, c.decimation, kv::GetSampleRate(record));
    const double tuning = kRequestsPerTuning * kv::kRequestPauseMs / 1000.0;
    const double perStep = (two ? 2 : 1) * (tuning + capture.pausesS + capture.samplesS);
    const double floor = plan.stepCount * perStep;
    // The samples flow while the library pauses after the request and waits
    // before reading: the least a step can take when nothing else costs time.
    const double overlapped =
        plan.stepCount * (two ? 2 : 1) * (tuning + std::max(capture.pausesS, capture.samplesS));

    // One step's host processing, offline on a real capture of the same size.
    kv::SlowSweepWork work(c.fftSize, c.blockCount);
    work.alternateI.resize(static_cast<std::size_t>(work.total));
    work.alternateQ.resize(static_cast<std::size_t>(work.total));
    kv::SweepWindowScope window(c.fftSize);
    const double centre = kv::StepCentre(plan, 0);
    kv::TuneLO(centre, plan.stepWidth, 0, -1);
    kv::CaptureSamples(record, work.primaryI.data(), work.primaryQ.data(), work.total);
    work.alternateI = work.primaryI;
    work.alternateQ = work.primaryQ;
    std::vector<double> out(static_cast<std::size_t>(plan.binsPerStep));
    double freq = 0;
    const double p0 = Seconds();
    for (int r = 0; r < kProcessingRounds; ++r) {
      kv::ChannelPowerDbm(centre, work.primaryI.data(), work.primaryQ.data(), work.total);
      kv::ProcessStepCaptures(record, centre, plan.binsPerStep, c.imageMode, work, out.data(),
                              &freq);
    }
    const double processing = (Seconds() - p0) / kProcessingRounds;
    const double captureTime = (two ? 2 : 1) * capture.samplesS;

    std::printf("%-50s %5d %8.3f %8.3f %6.3f | %9.2f %9.2f %5.1f%%%s\n", c.name, plan.stepCount,
                best, floor, best / floor, 1e3 * processing, 1e3 * captureTime,
                100 * processing / captureTime, status == KVAPI_OK ? "" : "  (sweep failed)");
    std::printf("%-50s samples overlapping the pauses: floor %.3f s, ratio %.3f; host CPU "
                "during the sweep %.3f s (%.1f ms per step)\n",
                "", overlapped, best / overlapped, cpu, 1e3 * cpu / plan.stepCount);
  }
  std::printf("floor = per LO setting %d requests x %d ms, per capture %d ms + the wait before "
              "reading + pairs / sample rate; the samples arrive during that wait, so short "
              "captures can beat the floor\n",
              kRequestsPerTuning, kv::kRequestPauseMs, kv::kRequestPauseMs);
  KVAPI_CyclePowerOnExit();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
