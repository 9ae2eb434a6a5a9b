#include "api/dsp/measurement_receiver.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "api/dsp/filters.h"
#include "api/dsp/iq_packet.h"
#include "api/link/device_table.h"
#include "api/library_state.h"

namespace kv {

// Hosts lay this record out by hand: fifteen fields back to back.
static_assert(sizeof(MeasurementReceiverData) == 112, "host record size");
static_assert(offsetof(MeasurementReceiverData, centerFreq) == 0);
static_assert(offsetof(MeasurementReceiverData, lowpassCutoff) == 8);
static_assert(offsetof(MeasurementReceiverData, bandpassFreq) == 16);
static_assert(offsetof(MeasurementReceiverData, lowpassOn) == 24);
static_assert(offsetof(MeasurementReceiverData, bandpassOn) == 28);
static_assert(offsetof(MeasurementReceiverData, carrierFreq) == 32);
static_assert(offsetof(MeasurementReceiverData, amAudioFreq) == 40);
static_assert(offsetof(MeasurementReceiverData, fmAudioFreq) == 48);
static_assert(offsetof(MeasurementReceiverData, powerDb) == 56);
static_assert(offsetof(MeasurementReceiverData, fmPeakPos) == 64);
static_assert(offsetof(MeasurementReceiverData, fmPeakNeg) == 72);
static_assert(offsetof(MeasurementReceiverData, fmRms) == 80);
static_assert(offsetof(MeasurementReceiverData, amPeakPos) == 88);
static_assert(offsetof(MeasurementReceiverData, amPeakNeg) == 96);
static_assert(offsetof(MeasurementReceiverData, amRms) == 104);
static_assert(sizeof(MeasurementReceiverData::lowpassOn) == 4);
static_assert(sizeof(MeasurementReceiverData::bandpassOn) == 4);

namespace {

constexpr int kMinDecimation = 1;
constexpr int kMaxDecimation = 16;
constexpr double kPi = 3.14159265358979;
constexpr double kTwoPiWrap = 6.28318530717958;
constexpr double kOneOverTwoPi = 0.15915494309189535;
// The first quarter of the capture holds the filters' start-up and is not
// measured.
constexpr int kSettlePairs = 16384;
constexpr int kMeasuredPairs = kMeasurePairs - kSettlePairs;
constexpr int kLowpassTaps = 255;
// Band-pass pole radius 1 - d x 0.001: the band narrows with the sample rate.
constexpr double kBandpassRadiusStep = 0.001;
// A crossing detector arms below these thresholds (divided by decimation).
constexpr double kFmArmHz = -100.0;
constexpr double kAmArmDepth = -0.1;
// Mean envelope after normalisation, and the power figure's constants.
constexpr double kEnvelopeScale = 65536.0;
constexpr double kPowerShare = 0.25;
constexpr double kPowerOffsetDb = 132.4532;
constexpr double kStartMax = -1e9;
constexpr double kStartMin = 1e9;
// Positions within this fraction of the sample rate from a multiple of it
// count as that multiple for the band-pass, whose gain there cannot be
// normalised.
constexpr double kMultipleTolerance = 1e-9;

struct Statistics {
  double max = kStartMax;
  double min = kStartMin;
  double rms = 0.0;
  double frequency = 0.0;  // 0 with fewer than two upward zero crossings
};

// Peaks, RMS and the frequency of upward zero crossings over the measured
// stretch. A crossing counts only after the signal went below `armBelow`.
Statistics Measure(const double* x, double armBelow, double sampleRate) {
  Statistics s;
  double squares = 0.0;
  bool armed = false;
  bool haveFirst = false;
  double first = 0.0, last = 0.0;
  int crossings = 0;
  for (int k = kSettlePairs; k < kMeasurePairs; ++k) {
    const double v = x[k];
    if (v > s.max) s.max = v;
    if (v < s.min) s.min = v;
    squares += v * v;
    if (armed && v >= 0.0) {
      armed = false;
      // Armed implies x[k-1] < 0 <= x[k], so the denominator is positive.
      const double frac = -x[k - 1] / (v - x[k - 1]);
      const double position = k + frac - 1.0;
      if (!haveFirst) {
        first = position;
        haveFirst = true;
      } else {
        last = position;
        ++crossings;
      }
    } else if (v < armBelow) {
      armed = true;
    }
  }
  s.rms = std::sqrt(squares / kMeasuredPairs);
  if (crossings != 0) s.frequency = sampleRate / ((last - first) / crossings);
  return s;
}

// |v|^2 + |w|^2 exactly as a double: -32768 squared twice does not fit 32 bits.
double SquareSum(std::int32_t v, std::int32_t w) {
  const double a = v, b = w;
  return a * a + b * b;
}

double BandpassPosition(const MeasurementReceiverData& data, int d) {
  return d * data.bandpassFreq / kMeasureSampleClockHz;
}

double LowpassPosition(const MeasurementReceiverData& data, int d) {
  return d * data.lowpassCutoff / kMeasureSampleClockHz;
}

// The audio filters of one measurement: the band-pass radius and, when the
// low-pass is on, its taps.
struct AudioFilters {
  bool bandpass = false;
  double bandpassAt = 0.0;
  double radius = 0.0;
  bool lowpass = false;
  double taps[kLowpassTaps];
};

bool Filter(const AudioFilters& f, double* x) {
  return !f.bandpass || BandpassFilter(f.bandpassAt, kMeasurePairs, x, f.radius);
}

}  // namespace

int CheckMeasurementSettings(const MeasurementReceiverData& data, int decimation) {
  if (decimation < kMinDecimation || decimation > kMaxDecimation) return KVAPI_ERR_ILLEGAL_MODE;
  if (data.bandpassOn != 0) {
    const double f = BandpassPosition(data, decimation);
    if (!std::isfinite(f) || std::fabs(f - std::round(f)) < kMultipleTolerance) {
      return KVAPI_ERR_ARGUMENT;
    }
  }
  if (data.lowpassOn != 0) {
    const double fc = LowpassPosition(data, decimation);
    if (!(fc > 0.0 && fc < 0.5)) return KVAPI_ERR_ARGUMENT;
  }
  return KVAPI_OK;
}

int MeasureCapture(MeasurementReceiverData* data, int decimation, const std::int32_t* i,
                   const std::int32_t* q) {
  if (data == nullptr || i == nullptr || q == nullptr) return KVAPI_ERR_ARGUMENT;
  if (const int status = CheckMeasurementSettings(*data, decimation); status != KVAPI_OK) {
    return status;
  }
  const int d = decimation;
  const double sampleRate = kMeasureSampleClockHz / d;

  AudioFilters filters;
  filters.bandpass = data->bandpassOn != 0;
  filters.bandpassAt = BandpassPosition(*data, d);
  filters.radius = 1.0 - d * kBandpassRadiusStep;
  filters.lowpass = data->lowpassOn != 0;
  if (filters.lowpass &&
      !DesignLowpassFir(LowpassPosition(*data, d), kLowpassTaps, filters.taps)) {
    return KVAPI_ERR_ARGUMENT;
  }
  std::unique_ptr<double[]> signal(new (std::nothrow) double[kMeasurePairs]);
  if (signal == nullptr) return KVAPI_ERR_OUT_OF_MEMORY;
  double* x = signal.get();
  MeasurementReceiverData result = *data;

  // FM: the phase decrement per sample in Hz (a carrier above the centre
  // gives negative values). x[0] starts from phase 0 and is never used.
  double previous = 0.0;
  for (int k = 0; k < kMeasurePairs; ++k) {
    const double phase = std::atan2(static_cast<double>(q[k]), static_cast<double>(i[k]));
    double v = previous - phase;
    if (v > kPi) v -= kTwoPiWrap;
    if (v < -kPi) v += kTwoPiWrap;
    x[k] = v * kOneOverTwoPi * kMeasureSampleClockHz / d;
    previous = phase;
  }
  double sum = 0.0;
  for (int k = 1; k < kMeasurePairs; ++k) sum += x[k];
  const double mean = sum / (kMeasurePairs - 1);
  result.carrierFreq = data->centerFreq - mean;
  if (!Filter(filters, x)) return KVAPI_ERR_ARGUMENT;
  if (filters.lowpass) {
    for (int k = 1; k < kMeasurePairs; ++k) x[k] -= mean;
    if (!ApplyFir(kMeasurePairs, kLowpassTaps, x, filters.taps)) return KVAPI_ERR_ARGUMENT;
  }
  const Statistics fm = Measure(x, kFmArmHz / d, sampleRate);
  result.fmPeakPos = fm.max;
  result.fmPeakNeg = fm.min;
  result.fmRms = fm.rms;
  result.fmAudioFreq = fm.frequency;

  // AM: the envelope scaled to a mean of 1.
  double envelope = 0.0;
  double power = 0.0;
  for (int k = 0; k < kMeasurePairs; ++k) {
    const double squares = SquareSum(i[k], q[k]);
    x[k] = std::sqrt(squares);
    envelope += x[k];
    power += squares;
  }
  const double scale = kEnvelopeScale / envelope;
  for (int k = 0; k < kMeasurePairs; ++k) x[k] *= scale;
  if (!Filter(filters, x)) return KVAPI_ERR_ARGUMENT;
  if (filters.lowpass) {
    if (!ApplyFir(kMeasurePairs, kLowpassTaps, x, filters.taps)) return KVAPI_ERR_ARGUMENT;
    for (int k = 0; k < kMeasurePairs; ++k) x[k] -= 1.0;
  }
  const Statistics am = Measure(x, kAmArmDepth / d, sampleRate);
  result.amPeakPos = 100.0 * am.max;
  result.amPeakNeg = -100.0 * am.min;
  result.amRms = 100.0 * am.rms;
  result.amAudioFreq = am.frequency;

  // Not divided by the pair count: a figure, not a mean power.
  result.powerDb = 10.0 * std::log10(kPowerShare * power) - kPowerOffsetDb;

  *data = result;
  return KVAPI_OK;
}

int RunMeasurementReceiver(MeasurementReceiverData* data) {
  if (data == nullptr) return KVAPI_ERR_ARGUMENT;
  const DeviceContext* record = library.currentDevice;
  if (record == nullptr) return KVAPI_ERR_LINK;
  const int decimation = record->decimation;
  if (const int status = CheckMeasurementSettings(*data, decimation); status != KVAPI_OK) {
    return status;
  }
  std::unique_ptr<std::int32_t[]> i(new (std::nothrow) std::int32_t[kMeasurePairs]);
  std::unique_ptr<std::int32_t[]> q(new (std::nothrow) std::int32_t[kMeasurePairs]);
  if (i == nullptr || q == nullptr) return KVAPI_ERR_OUT_OF_MEMORY;

  // The capture and the measurement work on a copy: the caller's centre stays
  // as given, and a failure changes no field.
  MeasurementReceiverData work = *data;
  const int captured = GetIqDataPacket(i.get(), q.get(), &work.centerFreq, kMeasurePairs);
  if (captured != KVAPI_OK) return captured;
  const int measured = MeasureCapture(&work, decimation, i.get(), q.get());
  if (measured != KVAPI_OK) return measured;
  work.centerFreq = data->centerFreq;
  *data = work;
  return KVAPI_OK;
}

}  // namespace kv
