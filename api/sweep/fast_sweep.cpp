#include "api/sweep/fast_sweep.h"
#include "api/sweep/slow_sweep.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "api/control/amplitude.h"
#include "api/control/clocks.h"
#include "api/control/front_end.h"
#include "api/control/synthesizer.h"
#include "api/dsp/constants.h"
#include "api/dsp/spectrum.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "api/library_state.h"

namespace kv {

namespace {

// The 16-bit field leaves this much room above the stop's LO index.
constexpr double kStopIndexNudge = 0.0001;
// Values per slot of fftSize 1..4, and the largest such fftSize.
constexpr int kMaxPowerOnlyFftSize = 4;
// Below this RF the low-side reading is shifted down by kLowBandShiftHz: the
// low band's LOs sit half a channel above the raster.
constexpr double kLowBandBelowHz = 16000000.0;
constexpr double kLowBandShiftHz = 8000.0;
// The low band's request always names this LO index (16 MHz + the IF) first,
// and its LOs sit this far above the raster.
constexpr int kLowBandLastIndex = kLowBandTopIndex + kIfLoIndices;
constexpr double kLowBandLoOffsetHz = 100000.0;
// Pause between the low-side and the high-side segment of a narrow sweep.
constexpr int kSegmentGapMs = 5;
// A narrow sweep (below this span) captures its low and high side apart.
constexpr double kNarrowSpanHz = 20000000.0;
// A wide sweep changes the mixer band from this LO index on.
constexpr int kBandChangeStopIndex = 850;
// After a packet that did not come, before the pipe is drained.
constexpr int kMissingPacketPauseMs = 10;
// The synthesizer's modulus while the receiver steps: 200 kHz per LO index.
constexpr int kSteppingModulus = 100;
// Packets are 512 pairs; the first half is settling time after the LO step.
constexpr int kPacketPairs = protocol::kCaptureUnitPairs;
constexpr int kSettlePairs = 256;
constexpr double kSampleScale = 1.0 / kRawFullScale;

// The IF offset of a value at 486111.1 Hz sampling, per bin and m.
constexpr double kHalfNominalRateHz = 243055.6;
// The IF path 0 centre in the IF response table, whose entries start at
// 10.575 MHz in 5 kHz steps.
constexpr double kIfResponseCentreHz = 119000.0;
constexpr double kIfResponseStepHz = 5000.0;
constexpr int kIfResponseLast = 50;

// Grow-only sample buffers of the segments, reused by every sweep.
std::vector<std::int32_t> segmentI;
std::vector<std::int32_t> segmentQ;

int ValuesPerSlot(int fftSize) {
  if (fftSize >= 1 && fftSize <= kMaxPowerOnlyFftSize) return 1;
  for (int n = 2 * kMaxPowerOnlyFftSize; n <= 2 * kMaxFastBins; n *= 2) {
    if (fftSize == n) return n / 2;
  }
  return 0;
}

// Index of position `x` kept within 0..count-1.
int Clamp(double x, int count) {
  if (!(x > 0.0)) return 0;  // also NaN
  if (x >= count - 1) return count - 1;
  return static_cast<int>(x);
}

// One segment: the modulus word, the stepping request, its packets, and their
// reduction to m values each. lowBand exchanges the indices of the request
// and reduces every packet through the spectrum.
int CaptureSegment(DeviceContext& record, double* out, int m, int firstIndex, int lastIndex,
                   bool lowBand) {
  const int count = lastIndex - firstIndex + 1;
  if (count < 1) return KVAPI_OK;
  const std::size_t values = static_cast<std::size_t>(count) * kPacketPairs;
  try {
    if (segmentI.size() < values) {
      segmentI.assign(values, 0);
      segmentQ.assign(values, 0);
    }
  } catch (const std::bad_alloc&) {
    // Both or neither: a later segment sizes them by segmentI alone.
    segmentI.clear();
    segmentQ.clear();
    return KVAPI_ERR_OUT_OF_MEMORY;
  }
  SendRequest(record, protocol::SynthWord(ModulusWord(kSteppingModulus)),
              protocol::Opcode::SendOnly, 0);
  const protocol::Command steps = lowBand ? protocol::SteppedCapture(lastIndex, firstIndex)
                                          : protocol::SteppedCapture(firstIndex, lastIndex);
  SendRequest(
      record, steps, protocol::Opcode::SendRead,
      static_cast<std::uint32_t>(count) * static_cast<std::uint32_t>(protocol::kCaptureUnitBytes));
  for (int g = 0; g < count; ++g) {
    const std::size_t at = static_cast<std::size_t>(g) * kPacketPairs;
    if (ReadPairs512(record, segmentI.data() + at, segmentQ.data() + at) == 0) {
      platform::SleepMs(kMissingPacketPauseMs);
      DrainPipe(record);
      return KVAPI_ERR_NO_DATA;
    }
  }
  double correction[kMaxFastBins];
  for (int p = 0; p < m; ++p) correction[p] = FastBinCorrection(record, p, m);
  for (int h = 0; h < count; ++h) {
    const std::size_t at = static_cast<std::size_t>(h) * kPacketPairs + kSettlePairs;
    double* slot = out + static_cast<std::size_t>(h) * m;
    if (m == 1 && !lowBand) {
      slot[0] = PacketTailPower(segmentI.data() + at, segmentQ.data() + at, kSampleScale);
      continue;
    }
    double spectrum[kMaxFastBins];
    if (!IqPowerSpectrum(segmentI.data() + at, segmentQ.data() + at, m, kSampleScale, spectrum)) {
      std::fill(slot, slot + m, 0.0);
      continue;
    }
    for (int p = 0; p < m; ++p) slot[p] = correction[p] * spectrum[p];
  }
  DrainPipe(record);
  return KVAPI_OK;
}

}  // namespace

int PlanFastSweep(double startHz, double stopHz, int fftSize, FastSweepPlan* plan) {
  const int m = ValuesPerSlot(fftSize);
  if (m == 0 || plan == nullptr) return KVAPI_ERR_ARGUMENT;
  if (!std::isfinite(startHz) || !std::isfinite(stopHz) || !(startHz >= 0.0) ||
      !(stopHz > startHz)) {
    return KVAPI_ERR_FREQUENCY;
  }
  const double stopIndex = std::ceil(stopHz / kLoIndexHz + kStopIndexNudge);
  if (stopIndex + kIfLoIndices > kMaxLoIndex) return KVAPI_ERR_FREQUENCY;
  FastSweepPlan p;
  p.startIndex = static_cast<int>(std::floor(startHz / kLoIndexHz));
  p.stopIndex = static_cast<int>(stopIndex);
  p.lowCount = std::max(0, kLowBandTopIndex - p.startIndex);
  p.m = m;
  p.nSlots = p.stopIndex - p.startIndex + kSlotMargin;
  p.pointCount = static_cast<int>(std::ceil((stopHz - startHz) / kLoIndexHz * m));
  p.pointWidth = kLoIndexHz / m;
  *plan = p;
  return KVAPI_OK;
}

int FastSweepCount(double startHz, double stopHz, int fftSize) {
  FastSweepPlan plan;
  const int status = PlanFastSweep(startHz, stopHz, fftSize, &plan);
  return status == KVAPI_OK ? plan.pointCount : status;
}

int FastSweepModeOk(const DeviceContext& record) {
  if (record.clockMode != 0 || record.ifPath != 0 || record.decimation != 1) {
    return KVAPI_ERR_ILLEGAL_MODE;
  }
  return KVAPI_OK;
}

int GetFastSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut, int fftSize,
                 int highSideOnly) {
  DeviceContext* record = library.currentDevice;
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;
  if (dbmOut == nullptr || pointCountOut == nullptr) return KVAPI_ERR_ARGUMENT;
  FastSweepPlan plan;
  if (const int status = PlanFastSweep(startHz, stopHz, fftSize, &plan); status != KVAPI_OK) {
    return status;
  }
  const bool rejectImages = highSideOnly == 0;
  const bool lowBand = rejectImages && plan.startIndex < kLowBandTopIndex;
  // The low band's mirrored copies need at least two values a slot.
  if (lowBand && plan.m == 1) return KVAPI_ERR_ARGUMENT;
  if (const int status = FastSweepModeOk(*record); status != KVAPI_OK) return status;
  if (!RecreateSlotSpectra(static_cast<std::size_t>(plan.nSlots) * plan.m)) {
    return KVAPI_ERR_OUT_OF_MEMORY;
  }

  SetMixerBand(*record, plan.startIndex < kDirectBandIndex ? 0 : 1);
  // The first segment's failure is the sweep's; the later segments are still taken.
  int result = KVAPI_OK;
  auto note = [&result](int status) {
    if (result == KVAPI_OK) result = status;
  };
  // The low band's packets, one per LO index from startIndex + 53 up to 133.
  std::vector<double> low;
  LowBandPackets packets;
  if (lowBand) {
    packets.firstIndex = plan.startIndex + kIfLoIndices;
    packets.count = kLowBandLastIndex - packets.firstIndex + 1;
    low.assign(static_cast<std::size_t>(packets.count) * plan.m, 0.0);
    packets.values = low.data();
    note(LowBandSegment(*record, low.data(), plan.m, packets.firstIndex, kLowBandLastIndex));
  }

  const int m = plan.m;
  auto slot = [m](int s) { return library.slotSpectra + static_cast<std::size_t>(s) * m; };
  const int firstLowSide = plan.startIndex + plan.lowCount - kIfLoIndices;
  const double span = stopHz - startHz;
  if (span < kNarrowSpanHz) {
    if (plan.stopIndex >= kLowBandTopIndex) {
      note(FastSweepSegment(*record, slot(plan.lowCount), m, firstLowSide,
                                 plan.stopIndex - kIfLoIndices));
    }
    platform::SleepMs(kSegmentGapMs);
    note(FastSweepSegment(*record, slot(2 * kIfLoIndices), m, plan.startIndex + kIfLoIndices,
                               plan.stopIndex + kIfLoIndices));
  } else if (plan.startIndex < kDirectBandIndex && plan.stopIndex > kBandChangeStopIndex) {
    // LO index 750 is taken in both bands; the direct band's packet stays.
    note(FastSweepSegment(*record, slot(plan.lowCount), m, firstLowSide, kDirectBandIndex));
    SetMixerBand(*record, 1);
    note(FastSweepSegment(*record, slot(kDirectBandIndex + kIfLoIndices - plan.startIndex), m,
                               kDirectBandIndex, plan.stopIndex + kIfLoIndices));
  } else {
    note(FastSweepSegment(*record, slot(plan.lowCount), m, firstLowSide,
                               plan.stopIndex + kIfLoIndices));
  }

  *pointCountOut = plan.pointCount;
  ReadSlotTrace(dbmOut, startHz, plan.pointCount, plan.startIndex, m, !rejectImages,
                library.slotSpectra, plan.nSlots, lowBand ? &packets : nullptr);
  // The first point's low side falls below the low band's first slot.
  if (lowBand && plan.pointCount >= 2) dbmOut[0] = dbmOut[1];
  ReleaseSlotSpectra();
  return result;
}

int FastSweepSegment(DeviceContext& record, double* out, int m, int firstIndex, int lastIndex) {
  return CaptureSegment(record, out, m, firstIndex, lastIndex, false);
}

int LowBandSegment(DeviceContext& record, double* out, int m, int firstIndex, int lastIndex) {
  return CaptureSegment(record, out, m, firstIndex, lastIndex, true);
}

double FastBinCorrection(const DeviceContext& record, int p, int m) {
  const int signedBin = p < m / 2 ? p : p - m;
  const double offset = -kHalfNominalRateHz / m * signedBin;
  const int idx = std::clamp(static_cast<int>((kIfResponseCentreHz + offset) / kIfResponseStepHz),
                             0, kIfResponseLast);
  const double response = record.ifResponse0[idx];
  // The fast sweep runs at decimation 1: the slow sweep's passband table as it stands.
  return PassbandCorrection(offset, 1) * response;
}

double PacketTailPower(const std::int32_t* i, const std::int32_t* q, double scale) {
  std::int64_t sum = 0;
  for (int t = 0; t < kSettlePairs; ++t) {
    sum += static_cast<std::int64_t>(i[t]) * i[t] + static_cast<std::int64_t>(q[t]) * q[t];
  }
  return static_cast<double>(sum) * scale * scale / kSettlePairs;
}

void ReadSlotTrace(double* out, double startHz, int pointCount, int startIndex, int m,
                   bool highSideOnly, const double* slots, int nSlots,
                   const LowBandPackets* lowBand) {
  const double ifHz = GetIFFrequency();
  const double binWidth = m > 1 ? GetSampleRate() / m * 0.5 : kLoIndexHz;
  const double base = (startIndex - kIfLoIndices) * kLoIndexHz;
  const double pointWidth = kLoIndexHz / m;
  // Value of the bin nearest offset d. A slot holds bins -m/2 .. m/2 - 1; with
  // m = 4 an offset near +100 kHz would round to +2, which is not there, and
  // reads the nearest bin that is instead of wrapping to bin -2.
  auto binOf = [&](double d) {
    if (m == 1) return 0;
    double b = std::clamp(std::floor(d / binWidth + 0.5), -m / 2.0, m / 2.0 - 1.0);
    if (b < 0) b += m;
    return Clamp(b, m);
  };
  // Position of a value: the bin nearest `d` within the slot nearest `a`.
  auto value = [&](double a, bool lowSide) {
    const double s = std::floor(a / kLoIndexHz + 0.5);
    const int slot = Clamp(s, nSlots);
    const double d = lowSide ? slot * kLoIndexHz - a : a - slot * kLoIndexHz;
    const int bin = binOf(d);
    return slots[static_cast<std::size_t>(slot) * m + bin];
  };
  // Below 16 MHz with the low band: the packet that holds f nearest its centre
  // (bins -m/2 .. m/2 - 1, so the centre is half a bin below 0), at the bin
  // of f's own offset in it.
  auto lowBandValue = [&](double f) {
    const double lo = f + ifHz - kLowBandLoOffsetHz + (m > 1 ? binWidth / 2 : 0.0);
    const int q = Clamp(std::floor(lo / kLoIndexHz + 0.5) - lowBand->firstIndex, lowBand->count);
    const double packetLo = (lowBand->firstIndex + q) * kLoIndexHz + kLowBandLoOffsetHz;
    return lowBand->values[static_cast<std::size_t>(q) * m + binOf(f + ifHz - packetLo)];
  };
  for (int j = 0; j < pointCount; ++j) {
    const double f = startHz + j * pointWidth;
    const double high = value(f + ifHz - base, false);
    double reading = high;
    if (!highSideOnly) {
      double low;
      if (lowBand != nullptr && f < kLowBandBelowHz) {
        low = lowBandValue(f);
      } else {
        double a = f - ifHz - base;
        if (f < kLowBandBelowHz) a -= kLowBandShiftHz;
        low = value(a, true);
      }
      if (low < high) reading = low;
    }
    out[j] = RawPowerToDbm(reading, f);
  }
}

bool RecreateSlotSpectra(std::size_t count) {
  ReleaseSlotSpectra();
  double* fresh = new (std::nothrow) double[count]();
  if (fresh == nullptr) return false;
  library.slotSpectra = fresh;
  library.slotSpectraSize = count;
  return true;
}

void ReleaseSlotSpectra() {
  delete[] library.slotSpectra;
  library.slotSpectra = nullptr;
  library.slotSpectraSize = 0;
}

}  // namespace kv
