/*
 * Derives the sample clock, sample rate and IF from a record's selectors and oscillator ratio. The
 * private helpers do the arithmetic on plain values; the public overloads feed them either a given
 * record or the current one, with fixed selectors when none is current. Nothing is cached, so a
 * changed selector or ratio shows at the next call.
 */
#include "api/control/clocks.h"

#include <cmath>

#include "api/control/synthesizer.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The selectors of a record as DeviceContext constructs it, used while no
// record is current.
constexpr std::int32_t kFreshClockMode = -1;
// Any nonzero path takes the sample-clock branch, so the IF here is 6 x 468750 = 2812500 Hz.
constexpr std::int32_t kFreshIfPath = 2;
constexpr std::int32_t kFreshDecimation = 1;
constexpr double kFreshRatio = 1.0;

double FamilyClock(std::int32_t clockMode) {
  return clockMode != 0 ? kSampleClockFamily1Hz : kSampleClockFamily0Hz;
}

double SampleClock(std::int32_t clockMode, double ratio) { return ratio * FamilyClock(clockMode); }

// Family 1 at decimation 4 and ratio 1 gives 117187.5 Hz.
double SampleRate(std::int32_t clockMode, std::int32_t decimation, double ratio) {
  // The division first, then the ratio.
  return ratio * (FamilyClock(clockMode) / decimation);
}

double IfFrequency(std::int32_t clockMode, std::int32_t ifPath, double ratio) {
  // The ratio enters once: through the sample clock in the sample-clock IF path.
  if (ifPath != 0) return kIfSampleClockMultiple * SampleClock(clockMode, ratio);
  return ratio * (clockMode != 0 ? kIfPath0Family1Hz : kIfPath0Family0Hz);
}

}  // namespace

double GetSampleClock(const DeviceContext& record) {
  return SampleClock(record.clockMode, record.oscillatorRatio);
}

double GetSampleRate(const DeviceContext& record) {
  return SampleRate(record.clockMode, record.decimation, record.oscillatorRatio);
}

double GetIFFrequency(const DeviceContext& record) {
  return IfFrequency(record.clockMode, record.ifPath, record.oscillatorRatio);
}

double GetSampleClock() {
  if (library.currentDevice != nullptr) return GetSampleClock(*library.currentDevice);
  return SampleClock(kFreshClockMode, kFreshRatio);
}

double GetSampleRate() {
  if (library.currentDevice != nullptr) return GetSampleRate(*library.currentDevice);
  return SampleRate(kFreshClockMode, kFreshDecimation, kFreshRatio);
}

double GetIFFrequency() {
  if (library.currentDevice != nullptr) return GetIFFrequency(*library.currentDevice);
  return IfFrequency(kFreshClockMode, kFreshIfPath, kFreshRatio);
}

// 1024 points at decimation 1 give 1600 Hz.
double ResolutionBandwidth(int fftLength, int decimation) {
  return kRbwBaseHz / decimation / fftLength;
}

bool SetOscillatorRatio(DeviceContext& record, double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0.0) return false;
  record.oscillatorRatio = ratio;
  return true;
}

// Uses the primary error even when the alternate setting was written. An error of 1000 Hz at
// 468750 Hz gives about 0.0134 radians per sample.
double PhaseStep() { return kPhaseStepTwoPi * library.loPlan.primaryError / GetSampleRate(); }

}  // namespace kv
