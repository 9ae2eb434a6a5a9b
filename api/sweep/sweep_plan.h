// How a slow sweep cuts a frequency range into LO steps and FFT bins. The count
// export and the sweep both plan through PlanSlowSweep, so the number of points
// a host allocates is always the number the sweep writes.
#pragma once

#include "api/link/device_table.h"

namespace kv {

// The widest slice of spectrum one step may contribute at decimation 1 (divided
// by the decimation above it): about 41 % of the sample rate, so the kept bins
// stay well inside the flat part of the decimation filter.
constexpr double kSlowSweepStepLimitHz = 201000.0;

// Largest FFT a sweep can use: one capture holds at most 130,560 pairs, and the
// largest power of two within that is 65,536.
constexpr int kMaxSlowSweepFftSize = 65536;

struct SlowSweepPlan {
  double scaledStart = 0.0;  // startHz x oscillatorRatio
  double scaledStop = 0.0;   // stopHz x oscillatorRatio
  int stepCount = 0;         // LO steps
  double binWidth = 0.0;     // Hz, at the decimated sample rate
  int binsPerStep = 0;       // kept from each step; even
  double stepWidth = 0.0;    // binsPerStep x binWidth, the span handed to the LO tuning
  int pointCount = 0;        // stepCount x binsPerStep
};

// Plans a sweep from startHz to stopHz (Hz, as the host states them) with
// fftSize-point FFTs on `record` (its oscillatorRatio, decimation and clock
// family). A range of zero width plans no step and no point. Returns
// KVAPI_OK; KVAPI_ERR_FREQUENCY for a frequency that is not finite or a stop
// below the start; KVAPI_ERR_ARGUMENT for an fftSize that is not a power
// of two from 2 to kMaxSlowSweepFftSize, for a step that would keep more bins
// than its FFT has, or for a point count beyond int. `plan` is written only on
// success.
int PlanSlowSweep(const DeviceContext& record, double startHz, double stopHz, int fftSize,
                  SlowSweepPlan* plan);

// Centre of step i (Hz, in the scaled terms of the plan).
double StepCentre(const SlowSweepPlan& plan, int step);

// KVAPI_GetSlowSweepCount: the point count of the plan on library.currentDevice, or 0
// when there is no current record or the plan is refused.
int SlowSweepCount(double startHz, double stopHz, int fftSize);

}  // namespace kv
