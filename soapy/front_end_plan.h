// The choices the SoapySDR module makes for its clients, who know nothing of
// mixer bands, IF paths or attenuator steps: pure functions, tested alone.
#pragma once

#include <cstdint>
#include <vector>

#include "kv_host.h"

namespace kv::soapy {

// The rates, tuning range and clocks are the host layer's (kv_host.h), so
// that every host program states them alike.
constexpr int kMinDecimation = 1;
constexpr int kMaxDecimation = 16;
// The IF passband is flat to 0.4 of the sample rate on either side.
constexpr double kPassbandFraction = 0.8;

constexpr double kMinFrequencyHz = KVHOST_MIN_FREQUENCY_HZ;
constexpr double kMaxFrequencyHz = KVHOST_MAX_FREQUENCY_HZ;
// The divided band produces LOs up to about 275 MHz; with the 10.7 MHz IF of
// IF path 0 the direct band takes over from here on.
constexpr double kDirectBandFromHz = 240e6;

constexpr double kAttenuatorStepDb = 5.0;
constexpr double kMaxAttenuationDb = 15.0;
// Nominal preamplifier gain; the calibration corrects the true one.
constexpr double kPreampGainDb = 20.0;

// Full scale of the 16-bit samples: a tone of amplitude 32768 is 0 dBFS.
constexpr float kFullScale = 32768.0f;
constexpr int kPacketPairs = 4096;

struct FrontEnd {
  int mixerBand;  // 0 divided band, 1 direct band
  int ifPath;     // always 0 here: 10.7 MHz IF, high-side LO
};

FrontEnd ChooseFrontEnd(double rfHz);

double SampleClockHz(int clockFamily);
double SampleRateHz(int clockFamily, int decimation);
// The decimation whose rate is nearest `rateHz` in that family.
int DecimationFor(int clockFamily, double rateHz);
// A client's rate counts as one of the family's when it is this close
// (relative): clients ask for the rounded figure, 486111 for 486111.111...
constexpr double kRateTolerance = 1e-3;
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

// Whether the digitizer hands out an inverted spectrum for this setting with
// the high-side LO: only clock family 1 with IF path 0 does.
bool SpectrumInverted(int clockFamily, int ifPath);

// Copies `count` pairs of a packet, from pair `offset`, into a client buffer of
// interleaved CS16 (each part clamped to 16 bits) or CF32, conjugating when
// `invert`.
void CopyPairsCs16(const std::int32_t* i, const std::int32_t* q, int offset, int count,
                   bool invert, std::int16_t* out);
void CopyPairsCf32(const std::int32_t* i, const std::int32_t* q, int offset, int count,
                   bool invert, float* out);

}  // namespace kv::soapy
