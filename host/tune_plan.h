// The tune plan: how the receiver is set for a measurement at a frequency
// (mixer band, IF path, clock family, decimation, the LOs it uses), decided
// once here for every host program. The band rule and its reason are stated
// in kv_host.h beside KVHOST_DIRECT_BAND_FROM_LO_HZ.
#pragma once

#include "host/receivers.h"
#include "kv_host.h"

namespace kv::host {

// The caller's front end, or the defaults for NULL.
KvHostFrontEnd FrontEndOrDefault(const KvHostFrontEnd* frontEnd);

// The mixer band for a measurement whose highest LO is `highestLoHz`.
int MixerBandFor(double highestLoHz);

// Whether the library's raw samples carry the spectrum inverted with the
// high-side LO in that setting.
bool SpectrumInverted(int clockFamily, int ifPath);

// The final IF of a setting, Hz, at an oscillator ratio of 1.
double IfHz(int clockFamily, int ifPath);

// Plans without a receiver (KvHost_PlanTune).
Outcome PlanTune(int use, double lowHz, double highHz, double rateHz,
                 const KvHostFrontEnd& frontEnd, KvHostTunePlan* plan);

// Configures the record by the plan and makes it current: front end, mixer
// band, IF path, clock family, decimation, preamplifier; the plan's sample
// rate becomes the receiver's true one.
Outcome ConfigureFor(int record, KvHostTunePlan* plan);

// Completes a capture's or stream's plan once the library has reported the
// centre its LO reached (`libraryReachedHz`): the true centre, the shift onto
// the centre asked for, and the level correction there.
void CompleteCentre(int record, double libraryReachedHz, KvHostTunePlan* plan);

// KvHost_Tune: ConfigureFor, then for a capture or a stream the primary LO.
Outcome Tune(int record, KvHostTunePlan* plan);

// How many times the record has been configured by this layer: a stream
// that finds the count moved since it tuned is tuned again before it starts.
unsigned long Configurations(int record);

// The record's oscillator ratio from its calibration (1 when unreadable).
double OscillatorRatio(int record);

// The level correction, dB, at `rfHz` for the current record's settings: the
// library exports it only inside a channel power, which for one sample of
// full scale (power 1) is the correction alone.
double LevelCorrectionDb(double rfHz);

}  // namespace kv::host
