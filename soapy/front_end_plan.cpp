/*
 * Translates between the terms SoapySDR clients use and the receiver's own: rates to decimations,
 * one overall gain to attenuator and preamplifier, integer pairs to CS16. Every rate is asked of
 * the host layer, so the searches compare with exactly the figures it gives. Nothing here keeps
 * state.
 */
#include "soapy/front_end_plan.h"

#include <algorithm>
#include <cmath>

namespace kv::soapy {

double SampleClockHz(int clockFamily) { return KvHost_StreamRate(clockFamily, 1); }

double SampleRateHz(int clockFamily, int decimation) {
  return KvHost_StreamRate(clockFamily, decimation);
}

int DecimationFor(int clockFamily, double rateHz) {
  int best = kMinDecimation;
  for (int d = kMinDecimation; d <= kMaxDecimation; ++d) {
    // Only a strictly nearer rate wins, so a tie keeps the smaller decimation, and so does a NaN
    // rate, for which no comparison holds.
    if (std::fabs(SampleRateHz(clockFamily, d) - rateHz) <
        std::fabs(SampleRateHz(clockFamily, best) - rateHz)) {
      best = d;
    }
  }
  return best;
}

int DecimationMatching(int clockFamily, double rateHz) {
  const int nearest = DecimationFor(clockFamily, rateHz);
  const double exact = SampleRateHz(clockFamily, nearest);
  return std::fabs(rateHz - exact) <= kRateTolerance * exact ? nearest : 0;
}

std::vector<double> SampleRates(int clockFamily) {
  std::vector<double> rates;
  for (int d = kMaxDecimation; d >= kMinDecimation; --d) rates.push_back(SampleRateHz(clockFamily, d));
  return rates;
}

double AttenuationForGain(double attGainDb) {
  // Half a step rounds up: -7.5 dB is 1.5 steps, hence 10 dB. A positive gain clamps to no
  // attenuation.
  const double steps = std::round(std::clamp(-attGainDb, 0.0, kMaxAttenuationDb) / kAttenuatorStepDb);
  return steps * kAttenuatorStepDb;
}

GainSplit SplitGain(double gainDb, bool preampAvailable) {
  if (!std::isfinite(gainDb)) gainDb = 0.0;
  // The settings with the preamplifier reach +5 to +20 dB, those without it
  // -15 to 0 dB: the preamplifier goes on above the midpoint of that gap.
  const double withoutPreampMaxDb = 0.0;
  const double withPreampMinDb = kPreampGainDb - kMaxAttenuationDb;
  // The midpoint is 2.5 dB: 3 dB turns the preamplifier on with 15 dB of attenuation (+5 overall),
  // 2 dB gives 0 dB without it.
  if (preampAvailable && gainDb > (withoutPreampMaxDb + withPreampMinDb) / 2.0) {
    return GainSplit{AttenuationForGain(std::min(gainDb - kPreampGainDb, 0.0)), true};
  }
  return GainSplit{AttenuationForGain(std::min(gainDb, 0.0)), false};
}

void CopyPairsCs16(const int* i, const int* q, int count, std::int16_t* out) {
  for (int k = 0; k < count; ++k) {
    out[2 * k] = static_cast<std::int16_t>(std::clamp(i[k], -32768, 32767));
    out[2 * k + 1] = static_cast<std::int16_t>(std::clamp(q[k], -32768, 32767));
  }
}

}  // namespace kv::soapy
