// How the SoapySDR module presents the receiver to its clients, who know
// nothing of attenuator steps or decimations: one overall gain, rates by
// family, samples in SoapySDR's formats. Pure functions, tested alone; which
// band, IF path and clock a frequency takes is the host layer's tune plan.
#pragma once

#include <cstdint>
#include <vector>

#include "kv_host.h"

namespace kv::soapy {

// The library's decimations; the rate each gives is the host layer's.
constexpr int kMinDecimation = 1;
constexpr int kMaxDecimation = 16;
// The IF passband is flat to 0.4 of the sample rate on either side.
constexpr double kPassbandFraction = 0.8;

constexpr double kMinFrequencyHz = KVHOST_MIN_FREQUENCY_HZ;
constexpr double kMaxFrequencyHz = KVHOST_MAX_FREQUENCY_HZ;

constexpr double kAttenuatorStepDb = KVHOST_ATTENUATION_STEP_DB;
constexpr double kMaxAttenuationDb = KVHOST_MAX_ATTENUATION_DB;
// Nominal preamplifier gain; the calibration corrects the true one.
constexpr double kPreampGainDb = 20.0;

constexpr float kFullScale = static_cast<float>(KVHOST_FULL_SCALE);
constexpr int kPacketPairs = KVHOST_STREAM_PACKET_PAIRS;

double SampleClockHz(int clockFamily);
double SampleRateHz(int clockFamily, int decimation);
// The decimation whose rate is nearest `rateHz` in that family.
int DecimationFor(int clockFamily, double rateHz);
// A client's rate counts as one of the family's when it is this close
// (relative): clients ask for the rounded figure, 486111 for 486111.111...
constexpr double kRateTolerance = KVHOST_RATE_TOLERANCE;
// The decimation whose rate is within kRateTolerance of `rateHz` in that
// family, or 0 when none is.
int DecimationMatching(int clockFamily, double rateHz);
std::vector<double> SampleRates(int clockFamily);

struct GainSplit {
  double attenuationDb;  // 0, 5, 10 or 15
  bool preampOn;
};

// Splits an overall gain (dB, -15 .. +20 with a preamplifier, -15 .. 0 without)
// over the attenuator (as negative gain) and the preamplifier, nearest first.
GainSplit SplitGain(double gainDb, bool preampAvailable);
// The attenuator step nearest an ATT gain element value (dB, -15 .. 0).
double AttenuationForGain(double attGainDb);

// Copies `count` pairs of the host's integer I and Q arrays into a client
// buffer of interleaved CS16, each part clamped to 16 bits (a shifted pair
// can reach past them).
void CopyPairsCs16(const int* i, const int* q, int count, std::int16_t* out);

}  // namespace kv::soapy
