/*
 * Turns one requested frequency into a plan, configures the receiver from it and has the library
 * take one packet of I/Q; the pairs are then corrected for the caller or handed to the library's
 * power calculation. The plan carries the state between the steps, and its reached centre is known
 * only after the packet is in. The first step that fails ends the call with its Outcome.
 * CaptureFloat, CaptureInt, ChannelPower and Measure write to the caller only once every step has
 * succeeded, whereas Capture fills its vectors as it goes. No lock is taken here, so a caller must
 * hold the one from LockReceivers throughout.
 */
#include "host/measurements.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/fine_tune.h"
#include "host/presence.h"
#include "host/result_text.h"
#include "host/tune_plan.h"
#include "kv_api.h"

namespace kv::host {
namespace {

// Placeholders the library wants in a filter that is off.
constexpr double kIdleLowpassHz = KVHOST_MEASURE_LOWPASS_HZ;
constexpr double kIdleBandpassHz = 1e3;

std::string At(double frequencyHz) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f MHz", frequencyHz / 1e6);
  return text;
}

// The lower bound is needed beside the remainder test: 0 and negative multiples of the unit also
// leave remainder 0.
bool IsCaptureCount(int count) {
  return count >= KVHOST_CAPTURE_UNIT_PAIRS && count <= KVHOST_MAX_CAPTURE_PAIRS &&
         count % KVHOST_CAPTURE_UNIT_PAIRS == 0;
}

Outcome BadCount(int count) {
  return {KVHOST_ARGUMENT, std::to_string(count) + " pairs is not a capture size (a multiple of " +
                               std::to_string(KVHOST_CAPTURE_UNIT_PAIRS) + " up to " +
                               std::to_string(KVHOST_MAX_CAPTURE_PAIRS) + ")"};
}

// Plans and configures for a capture at `frequencyHz`.
Outcome Prepare(int record, double frequencyHz, const KvHostFrontEnd& frontEnd,
                KvHostTunePlan* plan) {
  // ConfigureFor reads the plan, so a frequency that PlanTune refuses returns before the record is
  // configured.
  if (const Outcome planned = PlanTune(KVHOST_USE_CAPTURE, frequencyHz, frequencyHz, 0, frontEnd, plan);
      planned.result != KVHOST_OK) {
    return planned;
  }
  return ConfigureFor(record, plan);
}

// A raw capture at the plan's centre; the plan is completed with the centre reached.
Outcome RawCapture(int record, int count, KvHostTunePlan* plan, std::vector<int>* i,
                   std::vector<int>* q) {
  // The library writes through bare pointers, so both vectors get their full size first. `count`
  // must already be valid: a negative one would turn into a huge size here.
  i->assign(static_cast<std::size_t>(count), 0);
  q->assign(static_cast<std::size_t>(count), 0);
  double centre = plan->low_hz;
  const int captured = KVAPI_GetIQDataPacket(i->data(), q->data(), &centre, count);
  if (captured != KVAPI_OK) {
    // If samples are missing, this relists the bus for up to about 600 ms, so a failure can return
    // noticeably late.
    return NotingDeparture(record, FromLibrary(captured, "the capture at " + At(plan->low_hz)));
  }
  CompleteCentre(record, centre, plan);
  return {};
}

}  // namespace

Outcome Capture(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, bool atLoCentre,
                int count, CapturedPairs* captured) {
  // Checked before Prepare, so a bad count leaves the receiver's configuration alone.
  if (!IsCaptureCount(count)) return BadCount(count);
  KvHostTunePlan plan{};
  if (const Outcome ready = Prepare(record, frequencyHz, frontEnd, &plan); ready.result != KVHOST_OK) {
    return ready;
  }
  if (const Outcome raw = RawCapture(record, count, &plan, &captured->i, &captured->q);
      raw.result != KVHOST_OK) {
    return raw;
  }
  // Negating Q mirrors the spectrum about the centre. It has to precede the shift, whose sign is
  // meant for upright samples: with a shift of +2 kHz the wanted signal sits at -2 kHz while
  // inverted, and shifting first would leave it at +4 kHz after the flip instead of 0.
  if (plan.inverted != 0) {
    for (int& v : captured->q) v = -v;
  }
  const bool shift = !atLoCentre && FineTune::Accepts(plan.shift_hz, plan.sample_rate_hz);
  if (shift) {
    // A fresh FineTune starts at phase 0, so the phases of separate captures are unrelated.
    FineTune(plan.shift_hz, plan.sample_rate_hz)
        .Shift(captured->i.data(), captured->q.data(), captured->i.size(), 0);
  }
  // Names the centre the samples really have. Asked for 100.3 MHz and reaching 100.299 MHz, it is
  // 100.3 MHz after the shift, but 100.299 MHz when the shift was declined or not accepted.
  captured->capture.centre_hz = shift ? frequencyHz : plan.reached_hz;
  captured->capture.reached_hz = plan.reached_hz;
  captured->capture.sample_rate_hz = plan.sample_rate_hz;
  captured->capture.level_correction_db = plan.level_correction_db;
  return {};
}

Outcome CaptureFloat(int record, double frequencyHz, const KvHostFrontEnd& frontEnd,
                     bool atLoCentre, float* iq, int count, KvHostCapture* capture) {
  if (iq == nullptr) return {KVHOST_ARGUMENT, "no place for the samples"};
  CapturedPairs pairs;
  if (const Outcome captured = Capture(record, frequencyHz, frontEnd, atLoCentre, count, &pairs);
      captured.result != KVHOST_OK) {
    return captured;
  }
  const float scale = static_cast<float>(1.0 / KVHOST_FULL_SCALE);
  for (std::size_t k = 0; k < pairs.i.size(); ++k) {
    iq[2 * k] = static_cast<float>(pairs.i[k]) * scale;
    iq[2 * k + 1] = static_cast<float>(pairs.q[k]) * scale;
  }
  if (capture != nullptr) *capture = pairs.capture;
  return {};
}

Outcome CaptureInt(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, bool atLoCentre,
                   int* i, int* q, int count, KvHostCapture* capture) {
  if (i == nullptr || q == nullptr) return {KVHOST_ARGUMENT, "no place for the samples"};
  CapturedPairs pairs;
  if (const Outcome captured = Capture(record, frequencyHz, frontEnd, atLoCentre, count, &pairs);
      captured.result != KVHOST_OK) {
    return captured;
  }
  std::copy(pairs.i.begin(), pairs.i.end(), i);
  std::copy(pairs.q.begin(), pairs.q.end(), q);
  if (capture != nullptr) *capture = pairs.capture;
  return {};
}

Outcome ChannelPower(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, int pairs,
                     double* dbm) {
  if (dbm == nullptr) return {KVHOST_ARGUMENT, "no place for the power"};
  // Must come before the size check, which refuses 0.
  if (pairs == 0) pairs = KVHOST_POWER_PAIRS;
  if (!IsCaptureCount(pairs)) return BadCount(pairs);
  KvHostTunePlan plan{};
  if (const Outcome ready = Prepare(record, frequencyHz, frontEnd, &plan); ready.result != KVHOST_OK) {
    return ready;
  }
  // These pairs stay as captured, neither flipped nor shifted, so they belong with reached_hz and
  // not with the frequency asked.
  std::vector<int> i, q;
  if (const Outcome raw = RawCapture(record, pairs, &plan, &i, &q); raw.result != KVHOST_OK) {
    return raw;
  }
  *dbm = KVAPI_GetChannelPower(plan.reached_hz, i.data(), q.data(), pairs);
  return {};
}

// Works in place on figures already copied from the library; with exactly one filter on, both
// shifts stay 0. With no filter and a mean of 2000 Hz, FM peaks of 7000 and -3000 become 5000 and
// -5000, and an RMS of 2500 becomes 1500.
void AboutTheCarrier(bool lowpass, bool bandpass, double meanFmHz, KvHostMeasurement* m) {
  double fmShift = 0, amShift = 0;
  if (!lowpass && !bandpass) {
    fmShift = meanFmHz;
    amShift = 100.0;
  } else if (lowpass && bandpass) {
    // The mean was removed once too often, so a negative shift adds it back; the RMS uses the
    // square and ignores the sign.
    fmShift = -meanFmHz;
    amShift = -100.0;
  }
  // An RMS about a shifted mean: sqrt(rms^2 - shift^2).
  const auto withoutShift = [](double rms, double shift) {
    // Rounding can push the difference just below 0, where sqrt would give NaN.
    return std::sqrt(std::max(0.0, rms * rms - shift * shift));
  };
  m->fm_peak_pos_hz -= fmShift;
  m->fm_peak_neg_hz -= fmShift;
  m->fm_rms_hz = withoutShift(m->fm_rms_hz, fmShift);
  // The downward peak is reported as -100 x the lowest value.
  m->am_peak_pos_percent -= amShift;
  // An envelope dipping to 0.5 is reported as -50, and adding 100 gives a downward peak of 50 %.
  m->am_peak_neg_percent += amShift;
  m->am_rms_percent = withoutShift(m->am_rms_percent, amShift);
}

// Makes two acquisitions under one configuration: the measurement receiver for carrier and
// modulation, then a capture for power and the reached centre. Nothing may retune between them,
// because the FM correction combines results of both.
Outcome Measure(int record, double frequencyHz, const KvHostFrontEnd& frontEnd, double lowpassHz,
                double bandpassHz, KvHostMeasurement* measurement) {
  if (measurement == nullptr) return {KVHOST_ARGUMENT, "no place for the figures"};
  const double halfRate = KVHOST_SAMPLE_CLOCK_FAMILY0_HZ / 2;
  if (!std::isfinite(lowpassHz) || lowpassHz < 0 || !(lowpassHz < halfRate)) {
    return {KVHOST_ARGUMENT, "the low-pass must be 0 (off) or above 0 and below " +
                                 std::to_string(static_cast<int>(halfRate)) + " Hz"};
  }
  if (!std::isfinite(bandpassHz) || bandpassHz < 0 || !(bandpassHz < halfRate)) {
    return {KVHOST_ARGUMENT, "the band-pass must be 0 (off) or above 0 and below " +
                                 std::to_string(static_cast<int>(halfRate)) + " Hz"};
  }
  KvHostTunePlan plan{};
  if (const Outcome ready = Prepare(record, frequencyHz, frontEnd, &plan); ready.result != KVHOST_OK) {
    return ready;
  }
  const bool lowpass = lowpassHz > 0, bandpass = bandpassHz > 0;
  MeasurementReceiverData data{};
  data.centerFreq = frequencyHz;
  data.lowpassOn = lowpass ? 1 : 0;
  data.lowpassCutoff = lowpass ? lowpassHz : kIdleLowpassHz;
  data.bandpassOn = bandpass ? 1 : 0;
  data.bandpassFreq = bandpass ? bandpassHz : kIdleBandpassHz;
  if (const int measured = KVAPI_RunMeasurementReceiver(&data); measured != KVAPI_OK) {
    return NotingDeparture(record, FromLibrary(measured, "the measurement at " + At(frequencyHz)));
  }
  // The level comes from a calibrated capture at the same centre, which the
  // LO reaches as it did for the measurement: its reported centre is the one
  // the measurement had.
  std::vector<int> i, q;
  if (const Outcome raw = RawCapture(record, KVHOST_POWER_PAIRS, &plan, &i, &q);
      raw.result != KVHOST_OK) {
    return raw;
  }
  KvHostMeasurement m{};
  // The library takes the carrier from the centre its LO reached, which may
  // lie a few kHz from the one asked: the FM figures carry the carrier's
  // offset from that centre. Its reference error moves the IF as well.
  const double libraryReachedHz = plan.reached_hz - plan.centre_correction_hz;
  // Both terms are on the library's uncorrected scale, so the reference error cancels. With
  // reached_hz 100.002 MHz and a correction of -300 Hz, the library's centre is 100.0023 MHz; a
  // carrierFreq of 100.0003 MHz then gives a mean of 2000 Hz and a carrier_hz of 100 MHz.
  const double meanFmHz = libraryReachedHz - data.carrierFreq;
  m.carrier_hz = data.carrierFreq + plan.centre_correction_hz;
  m.fm_peak_pos_hz = data.fmPeakPos;
  m.fm_peak_neg_hz = data.fmPeakNeg;
  m.fm_rms_hz = data.fmRms;
  m.fm_audio_hz = data.fmAudioFreq;
  m.am_peak_pos_percent = data.amPeakPos;
  m.am_peak_neg_percent = data.amPeakNeg;
  m.am_rms_percent = data.amRms;
  m.am_audio_hz = data.amAudioFreq;
  AboutTheCarrier(lowpass, bandpass, meanFmHz, &m);
  m.channel_power_dbm = KVAPI_GetChannelPower(plan.reached_hz, i.data(), q.data(), KVHOST_POWER_PAIRS);
  m.power_db_uncalibrated = data.powerDb;
  m.lowpass_hz = lowpass ? lowpassHz : 0.0;
  m.bandpass_hz = bandpass ? bandpassHz : 0.0;
  *measurement = m;
  return {};
}

}  // namespace kv::host
