#include "api/sweep/slow_sweep.h"

#include <cmath>
#include <memory>
#include <new>

#include "api/control/amplitude.h"
#include "api/control/channel_power.h"
#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/dsp/audio_spectra.h"
#include "api/dsp/constants.h"
#include "api/dsp/fft.h"
#include "api/dsp/spectrum.h"
#include "api/dsp/window.h"
#include "api/link/transport.h"
#include "api/sweep/audio_analysis.h"
#include "api/sweep/sweep_window.h"
#include "kv_api.h"
#include "protocol/data_format.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The passband table's grid: 40 entries per sample clock of the 486111.1 Hz family.
constexpr double kPassbandGridClockHz = 486111.1;
constexpr double kPassbandEntriesPerClock = 40.0;

// The IF response tables cover 10.575 to 10.825 MHz in 5 kHz cells.
constexpr double kIfResponseStartHz = 10575000.0;
constexpr double kIfResponseCellHz = 5000.0;
constexpr int kIfResponseLastCell = 50;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPiFull = 6.283185307179586;

constexpr double kRawScale = 1.0 / kRawFullScale;  // 2^-15

bool WantsAlternate(int imageMode) {
  return imageMode == kImageRejectBoth || imageMode == kImageAlternateOnly;
}

// With the LO above the signal the digitizer delivers the spectrum upright in
// the 486111 Hz family and in the sample-clock IF path, but mirrored in the
// 468750 Hz family in IF path 0: there a high-side capture is mirrored back
// and its LO error mixed out the other way.
bool InvertedPath(const DeviceContext& record) {
  return record.clockMode != 0 && record.ifPath == 0;
}

// Power spectrum s (fftSize bins, natural order, summed over the blocks) of one
// raw capture with the LO's residual error mixed out. `beforeFft` sees the
// mixed signal before the windows overwrite it; without `wantSpectrum` only
// the mixing happens.
template <typename BeforeFft>
void CaptureSpectrum(const DeviceContext& record, const std::int32_t* rawI,
                     const std::int32_t* rawQ, double errorHz, bool negateStep, bool mirror,
                     bool wantSpectrum, SlowSweepWork& work, double* s, BeforeFft beforeFft) {
  const int total = work.total;
  const int n = work.fftSize;
  double* sigI = work.signalI.data();
  double* sigQ = work.signalQ.data();
  for (int t = 0; t < total; ++t) {
    sigI[t] = rawI[t] * kRawScale;
    sigQ[t] = rawQ[t] * kRawScale;
  }
  double step = kPhaseStepTwoPi * errorHz / GetSampleRate(record);
  if (negateStep) step = -step;
  MixDown(total, step, sigI, sigQ, sigI, sigQ);
  beforeFft(sigI, sigQ);
  if (!wantSpectrum) return;

  for (int j = 0; j < n; ++j) s[j] = 0.0;
  double* re = work.fftRe.data();
  double* im = work.fftIm.data();
  for (int b = 0; b < work.blockCount; ++b) {
    double* blockI = sigI + static_cast<std::ptrdiff_t>(b) * n;
    double* blockQ = sigQ + static_cast<std::ptrdiff_t>(b) * n;
    ApplyWindow(n, blockI, blockQ, library.sweepWindow);
    // n is a valid size: the sweep checked it before the first step.
    static_cast<void>(ComputeFft(n, false, blockI, blockQ, re, im));
    for (int j = 0; j < n; ++j) s[j] += re[j] * re[j] + im[j] * im[j];
  }
  if (mirror) {
    for (int j = 1; j < n / 2; ++j) {
      const double keep = s[j];
      s[j] = s[n - j];
      s[n - j] = keep;
    }
  }
}

// Bin number (natural order) of output point i of a step that keeps b bins.
int KeptBin(int i, int b, int n) {
  int k = i - b / 2;
  if (k < 0) k += n;
  return k;
}

// Flattening of bin k: the IF response at the IF frequency the bin came
// through, and the passband correction there.
struct Flattening {
  double ifResponse;
  double passband;
};
Flattening FlatteningOf(const DeviceContext& record, int k, int n, double primaryError) {
  const int kk = k < n / 2 ? k : k - n;
  const double ifHz = GetIFFrequency(record);
  const double binIf = ifHz - primaryError - GetSampleRate(record) * kk / n;
  double cell = (binIf - kIfResponseStartHz) / kIfResponseCellHz;
  int idx = 0;
  if (cell >= kIfResponseLastCell) {
    idx = kIfResponseLastCell;
  } else if (cell > 0.0) {
    idx = static_cast<int>(cell);  // truncation toward zero
  }
  const double* table = record.ifPath == 0 ? record.ifResponse0 : record.ifResponse1;
  return {table[idx], PassbandCorrection(binIf - ifHz, record.decimation)};
}

bool ArgumentsServable(const double* dbmOut, const int* pointCountOut, int fftSize,
                       int blockCount) {
  if (dbmOut == nullptr || pointCountOut == nullptr) return false;
  if (!IsFftSize(fftSize) || fftSize > kMaxSlowSweepFftSize || blockCount < 1) return false;
  const long long total = static_cast<long long>(fftSize) * blockCount;
  return total <= kMaxCapturePairs && total % protocol::kCaptureUnitPairs == 0;
}

// Every step's LO settings planned ahead as TuneLO will plan them: a setting
// that the record's mixer band cannot divide to would be measured at a wrong
// LO, so the sweep is refused before anything is sent.
bool EveryStepTunable(const DeviceContext& record, const SlowSweepPlan& plan, int imageMode) {
  const double ifHz = GetIFFrequency(record);
  for (int i = 0; i < plan.stepCount; ++i) {
    LoPlanRecord lo;
    if (!PlanLO(StepCentre(plan, i), plan.stepWidth, ifHz, &lo)) return false;
    if (!MixerBandReaches(record.mixerBand, lo.primaryDividerExp)) return false;
    if (WantsAlternate(imageMode) && !MixerBandReaches(record.mixerBand, lo.alternateDividerExp)) {
      return false;
    }
  }
  return true;
}

}  // namespace

double PassbandCorrection(double offsetHz, int decimation) {
  const double x =
      std::fabs(decimation * offsetHz * kPassbandEntriesPerClock / kPassbandGridClockHz);
  double g = kPassbandTableDb[kPassbandEntries - 1];
  if (x < kPassbandEntries - 1) {
    const double fi = std::floor(x);
    const int i = static_cast<int>(fi);
    g = (fi + 1.0 - x) * kPassbandTableDb[i] + (x - fi) * kPassbandTableDb[i + 1];
  }
  return std::pow(10.0, -0.1 * g);
}

double MeanPhaseFrequency(const double* re, const double* im, int count, bool inverted,
                          double referenceHz, double sampleRate) {
  if (count < 2) return referenceHz;
  double previous = 0.0;
  double sum = 0.0;
  for (int t = 0; t < count; ++t) {
    const double phi = std::atan2(im[t], re[t]);
    double d = previous - phi;
    if (d > kPi) d = d - kTwoPiFull;
    if (d < -kPi) d = d + kTwoPiFull;
    d = d * sampleRate / 2 / kPi;
    if (t > 0) sum = sum + d;
    previous = phi;
  }
  const double mean = sum / (count - 1);
  return inverted ? referenceHz + mean : referenceHz - mean;
}

SlowSweepWork::SlowSweepWork(int fftSizeIn, int blockCountIn)
    : fftSize(fftSizeIn),
      blockCount(blockCountIn),
      total(fftSizeIn * blockCountIn),
      primaryI(static_cast<std::size_t>(total)),
      primaryQ(static_cast<std::size_t>(total)),
      signalI(static_cast<std::size_t>(total)),
      signalQ(static_cast<std::size_t>(total)),
      fftRe(static_cast<std::size_t>(fftSizeIn)),
      fftIm(static_cast<std::size_t>(fftSizeIn)),
      primarySpectrum(static_cast<std::size_t>(fftSizeIn)),
      alternateSpectrum(static_cast<std::size_t>(fftSizeIn)) {}

void ProcessStepCaptures(const DeviceContext& record, double centreHz, int binsPerStep,
                         int imageMode, SlowSweepWork& work, double* out, double* channelFreq) {
  const int n = work.fftSize;
  const bool inverted = InvertedPath(record);
  // Below 20 MHz the alternate setting is high-side like the primary one, so
  // its capture is mirrored (or not) by the primary's rule.
  const bool alternateMirrored = library.loPlan.belowTwentyMHz != 0 ? inverted : !inverted;
  const double reference = centreHz * record.oscillatorRatio;
  const double sampleRate = GetSampleRate(record);
  double* p = work.primarySpectrum.data();
  double* a = work.alternateSpectrum.data();

  CaptureSpectrum(record, work.primaryI.data(), work.primaryQ.data(), library.loPlan.primaryError,
                  inverted, inverted, imageMode != kImageAlternateOnly, work, p,
                  [&](const double* i, const double* q) {
                    *channelFreq =
                        MeanPhaseFrequency(i, q, work.total, inverted, reference, sampleRate);
                  });
  if (WantsAlternate(imageMode)) {
    CaptureSpectrum(record, work.alternateI.data(), work.alternateQ.data(),
                    library.loPlan.alternateError, inverted, alternateMirrored, true, work, a,
                    [](const double*, const double*) {});
  }
  const double* s = imageMode == kImageAlternateOnly ? a : p;

  // Only the kept bins reach the output: flatten, combine and average those.
  const double averaging = 1.0 / work.blockCount;
  const double correctionDb = LevelCorrection(record, centreHz);
  for (int i = 0; i < binsPerStep; ++i) {
    const int k = KeptBin(i, binsPerStep, n);
    const Flattening flat = FlatteningOf(record, k, n, library.loPlan.primaryError);
    double power = s[k] * flat.ifResponse * flat.passband;
    if (imageMode == kImageRejectBoth) {
      const double alternate = a[k] * flat.ifResponse * flat.passband;
      if (power > alternate) power = alternate;
    }
    power = power * averaging;
    out[i] = 10.0 * std::log10(power) + correctionDb;
  }
}

int SlowSweepStep(double centreHz, double stepWidth, int binsPerStep, int imageMode,
                  SlowSweepWork& work, double* out) {
  DeviceContext* record = library.currentDevice;
  if (record == nullptr) return KVAPI_ERR_LINK;
  if (int status = TuneLO(centreHz, stepWidth, 0, -1); status != KVAPI_OK) return status;
  if (int status = CaptureSamples(*record, work.primaryI.data(), work.primaryQ.data(), work.total);
      status != kCaptureOk) {
    return status;
  }
  if (WantsAlternate(imageMode)) {
    if (int status = ApplyAlternateLO(-1); status != KVAPI_OK) return status;
    if (int status =
            CaptureSamples(*record, work.alternateI.data(), work.alternateQ.data(), work.total);
        status != kCaptureOk) {
      return status;
    }
  }
  // Every capture of the step arrived: only now do its side results replace
  // those of the step before.
  const double channelPower =
      ChannelPowerDbm(centreHz, work.primaryI.data(), work.primaryQ.data(), work.total);
  if (library.audioSpectraEnabled) {
    UpdateAudioSpectra(work.primaryI.data(), work.primaryQ.data(), work.total);
  }
  double channelFreq = 0.0;
  ProcessStepCaptures(*record, centreHz, binsPerStep, imageMode, work, out, &channelFreq);
  library.lastChannelPower = channelPower;
  library.lastChannelFreq = channelFreq;
  return KVAPI_OK;
}

int SlowSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut, int fftSize,
              int blockCount, int imageMode) {
  if (!ArgumentsServable(dbmOut, pointCountOut, fftSize, blockCount)) {
    return KVAPI_ERR_ARGUMENT;
  }
  if (!std::isfinite(startHz) || !std::isfinite(stopHz) || stopHz < startHz) {
    return KVAPI_ERR_FREQUENCY;
  }
  DeviceContext* record = library.currentDevice;
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;
  SlowSweepPlan plan;
  if (int status = PlanSlowSweep(*record, startHz, stopHz, fftSize, &plan); status != KVAPI_OK) {
    return status;
  }
  if (!EveryStepTunable(*record, plan, imageMode)) return KVAPI_ERR_FREQUENCY;
  if (plan.stepCount == 0) {
    *pointCountOut = 0;
    return KVAPI_OK;
  }

  // The window and the work (at most about 5 MB) are had before anything is
  // sent; memory that cannot be had ends the sweep here, and the export
  // reports KVAPI_ERR_OUT_OF_MEMORY.
  SweepWindowScope window(fftSize);
  if (!window.ok()) return KVAPI_ERR_ARGUMENT;
  auto owned = std::make_unique<SlowSweepWork>(fftSize, blockCount);
  if (WantsAlternate(imageMode)) {
    owned->alternateI.resize(static_cast<std::size_t>(owned->total));
    owned->alternateQ.resize(static_cast<std::size_t>(owned->total));
  }
  SlowSweepWork& work = *owned;
  const int b = plan.binsPerStep;
  for (int i = 0; i < plan.stepCount; ++i) {
    const int status = SlowSweepStep(StepCentre(plan, i), plan.stepWidth, b, imageMode, work,
                                     dbmOut + static_cast<std::ptrdiff_t>(i) * b);
    if (status != KVAPI_OK) {
      *pointCountOut = i * b;
      return status;
    }
  }
  *pointCountOut = plan.pointCount;
  return KVAPI_OK;
}

}  // namespace kv
