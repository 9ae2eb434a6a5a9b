// Captures and measurements at one frequency, each in the capture plan for
// it: I/Q samples centred on the frequency asked and delivered upright, the
// calibrated channel power, and the AM/FM figures of the measurement receiver
// taken about the carrier.
#pragma once

#include <vector>

#include "host/receivers.h"
#include "kv_host.h"

namespace kv::host {

// A capture's samples in the library's raw scale, upright and (unless
// `atLoCentre`) shifted onto the frequency asked.
struct CapturedPairs {
  std::vector<int> i, q;
  KvHostCapture capture{};
};

Outcome Capture(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, bool atLoCentre,
                int count, CapturedPairs* captured);

// KvHost_CaptureFloat and KvHost_CaptureInt: a capture into the caller's
// arrays, floats at full scale 1.0 or ints in the raw scale.
Outcome CaptureFloat(int record, double frequencyHz, const KvHostFrontEnd& frontEnd,
                     bool atLoCentre, float* iq, int count, KvHostCapture* capture);
Outcome CaptureInt(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, bool atLoCentre,
                   int* i, int* q, int count, KvHostCapture* capture);

Outcome ChannelPower(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, int pairs,
                     double* dbm);

Outcome Measure(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, double lowpassHz,
                double bandpassHz, KvHostMeasurement* measurement);

// The measurement receiver's figures taken about the carrier: it removes the
// FM mean (the carrier's offset from the centre, `meanFmHz`) and the AM mean
// (the envelope's 100 %) only after its low-pass, and its band-pass removes
// them too, so without either filter the figures still carry them and with
// both they are taken away twice.
void AboutTheCarrier(bool lowpass, bool bandpass, double meanFmHz, KvHostMeasurement* m);

}  // namespace kv::host
