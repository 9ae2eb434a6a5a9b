/*
 * Cuts a range, scaled by the record's oscillatorRatio, into equal LO steps laid end to end. Step
 * count and bins per step are both rounded up, so the steps may run past the stop. StepCentre then
 * places each step from the finished plan.
 */
#include "api/sweep/sweep_plan.h"

#include <climits>
#include <cmath>

#include "api/control/clocks.h"
#include "api/dsp/fft.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {

int PlanSlowSweep(const DeviceContext& record, double startHz, double stopHz, int fftSize,
                  SlowSweepPlan* plan) {
  if (!std::isfinite(startHz) || !std::isfinite(stopHz) || stopHz < startHz) {
    return KVAPI_ERR_FREQUENCY;
  }
  if (!IsFftSize(fftSize) || fftSize > kMaxSlowSweepFftSize) return KVAPI_ERR_ARGUMENT;

  SlowSweepPlan p;
  p.scaledStart = startHz * record.oscillatorRatio;
  p.scaledStop = stopHz * record.oscillatorRatio;
  const double span = p.scaledStop - p.scaledStart;
  if (!std::isfinite(span)) return KVAPI_ERR_FREQUENCY;
  p.binWidth = GetSampleClock(record) / fftSize / record.decimation;

  // At decimation 1 a scaled span of 1 MHz gives 4.98, so 5 steps.
  const double steps = std::ceil(span * record.decimation / kSlowSweepStepLimitHz);
  // Negated so that NaN is refused too; converting an out-of-range double to int is undefined.
  if (!(steps <= INT_MAX)) return KVAPI_ERR_ARGUMENT;
  p.stepCount = static_cast<int>(steps);
  if (p.stepCount > 0) {
    const double bins = std::ceil((span / p.stepCount) / p.binWidth);
    // A step keeps its central bins only: never more than its FFT has.
    if (!(bins <= fftSize)) return KVAPI_ERR_ARGUMENT;
    p.binsPerStep = static_cast<int>(bins);
    // An even count lets StepCentre halve it exactly.
    if (p.binsPerStep % 2 == 1) ++p.binsPerStep;
    if (p.binsPerStep > fftSize) return KVAPI_ERR_ARGUMENT;
    const long long points = static_cast<long long>(p.stepCount) * p.binsPerStep;
    if (points > INT_MAX) return KVAPI_ERR_ARGUMENT;
    p.pointCount = static_cast<int>(points);
    p.stepWidth = p.binsPerStep * p.binWidth;
  }
  *plan = p;
  return KVAPI_OK;
}

double StepCentre(const SlowSweepPlan& plan, int step) {
  // With 106 bins per step, the centres lie 53, 159, 265 bins above scaledStart. For steps below
  // stepCount the int product stays under pointCount, so it cannot overflow.
  return plan.scaledStart +
         (step * plan.binsPerStep + plan.binsPerStep / 2) * plan.binWidth;
}

int SlowSweepCount(double startHz, double stopHz, int fftSize) {
  if (library.currentDevice == nullptr) return 0;
  SlowSweepPlan plan;
  if (PlanSlowSweep(*library.currentDevice, startHz, stopHz, fftSize, &plan) != KVAPI_OK) return 0;
  return plan.pointCount;
}

}  // namespace kv
