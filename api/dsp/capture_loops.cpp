/*
 * Runs receiver loops in which the device repeats stored LO tables and the host reads one framed
 * capture after another. A setup call checks its arguments, sends the tables and drains the pipe;
 * the first matching read call starts the loop, and later ones just read on. Fast-sweep captures
 * are then turned into a trace through library.slotSpectra, while multi-frequency and multi-band
 * captures are handed out as raw I/Q. Setup, reading and processing each work out the layout from
 * their own arguments, so these must agree between calls. Segment limit, slot table and band sizes
 * are library-wide, not per device.
 */
#include "api/dsp/capture_loops.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/control/front_end.h"
#include "api/dsp/fft.h"
#include "api/dsp/spectrum.h"
#include "api/dsp/window.h"
#include "api/link/transport.h"
#include "api/sweep/fast_sweep.h"
#include "kv_api.h"
#include "api/library_state.h"

namespace kv {

namespace {

constexpr int kPacketPairs = protocol::kCaptureUnitPairs;
// Pairs skipped at the start of each LO step, before its spectrum is taken.
constexpr int kSettlePairs = 256;
// Pushes a stop that falls exactly on an LO index to the next one: 10.0 becomes ceil(10.0001) =
// 11, while 10.5 gives 11 either way.
constexpr double kStopIndexNudge = 0.0001;
// m = fftSize / 2 above this fftSize, else one value per LO index.
constexpr int kMaxSingleValueFftSize = 8;
// p = (fftSize + 128) / 512 + 1: enough packets for one FFT after the settling pairs.
constexpr int kPacketRoundUp = 128;
// Bands of the last multi-band setup.
int bandCount = 0;

// The record a loop export addresses, ready for the loop: KVAPI_OK, or why not.
int SelectLoopRecord(int device, DeviceContext** record) {
  // Only the upper bound is tested here; a negative index goes on to ResolveDevice, which may find
  // no record.
  if (device >= kMaxDevices) return KVAPI_ERR_DEVICE_INDEX;
  *record = ResolveDevice(device);
  if (*record == nullptr || !LinkUsable(**record)) return KVAPI_ERR_LINK;
  return FastSweepModeOk(**record);
}

// First LO index of a multi-frequency or multi-band table for `freq`, with
// `steps` indices; false for a negative frequency or when an index would
// leave the 16-bit field.
bool MultiLoopFirstIndex(double freq, int steps, int* first) {
  if (!std::isfinite(freq) || freq < 0.0) return false;
  const double index = std::floor(freq / kLoIndexHz) + kMultiLoopLoOffset;
  // Checked while still a double, so the cast below cannot overflow. The last index used counts
  // too: first index 100 with 3 steps reaches 102.
  if (index < 0 || index + steps - 1 > kMaxLoIndex) return false;
  *first = static_cast<int>(index);
  return true;
}

// Values per LO index of fftSize, 0 when it serves none.
int LoopValues(int fftSize) {
  // Sizes 1 to 8 need not be FFT sizes and give one value; above that 1024 gives 512, and a size
  // the FFT does not serve gives 0, which the planner refuses.
  if (fftSize < 1) return 0;
  if (fftSize <= kMaxSingleValueFftSize) return 1;
  return IsFftSize(fftSize) ? fftSize / 2 : 0;
}

}  // namespace

// `count` is one less than the number of LO indices in the table: callers pass steps - 1, and 0
// for a single frequency.
void SendLoTable(DeviceContext& record, int table, int firstIndex, int count) {
  SendRequest(record, protocol::LoTable(table, count, firstIndex), protocol::Opcode::SendOnly, 0);
}

// Does not look at loopRunning itself. Callers test and set that flag first, so that a loop
// already running is not started again.
void StartFramedLoop(DeviceContext& record, int tables, int packets) {
  SendRequest(record, protocol::LoopCapture(tables, packets), protocol::Opcode::SendFramed,
              static_cast<std::uint32_t>(packets) *
                      static_cast<std::uint32_t>(protocol::kCaptureUnitBytes) +
                  static_cast<std::uint32_t>(protocol::kHeaderBytes));
}

// Shared by setup, size query, reading and processing, so equal arguments give equal layouts.
// Sends nothing and writes `plan` only on success.
int PlanFastSweepLoop(double start, double stop, int fftSize, int highOnly, FastLoopPlan* plan) {
  const int m = LoopValues(fftSize);
  if (m == 0 || fftSize > kMaxCaptureUnits * kPacketPairs) return KVAPI_ERR_ARGUMENT;
  if (!std::isfinite(start) || !std::isfinite(stop) || !(start >= 0.0) || !(stop > start)) {
    return KVAPI_ERR_FREQUENCY;
  }
  const double stopIndex = std::ceil(stop / kLoIndexHz + kStopIndexNudge);
  const double startIndex = std::floor(start / kLoIndexHz);
  // The high-side table lies kIfLoIndices above the sweep, so its last index must still fit.
  // Testing before the casts also keeps huge frequencies out of int.
  if (stopIndex + kIfLoIndices > kMaxLoIndex) return KVAPI_ERR_FREQUENCY;
  // The low-side table starts kIfLoIndices below the sweep and would begin at a negative index;
  // such a start can be swept high-side only.
  if (highOnly == 0 && startIndex < kIfLoIndices) return KVAPI_ERR_FREQUENCY;
  FastLoopPlan p;
  p.startIndex = static_cast<int>(startIndex);
  p.stopIndex = static_cast<int>(stopIndex);
  // Both ends count: start at 5.0 and stop at 10.0 LO indices give indices 5 to 11, so 7 steps.
  p.steps = p.stopIndex - p.startIndex + 1;
  p.m = m;
  // With 512-pair packets, fftSize 1024 gives 1152 / 512 + 1 = 3 packets; their 1536 pairs less
  // 256 for settling leave 1280, enough for one FFT.
  p.p = (fftSize + kPacketRoundUp) / kPacketPairs + 1;
  // Multiplied as long long because steps times packets could exceed int before the limit is
  // applied.
  if (static_cast<long long>(p.steps) * p.p > kMaxCaptureUnits) return KVAPI_ERR_ARGUMENT;
  // Counts the requested span, not the whole steps: 2.5 LO indices at m = 256 give 640 points.
  p.pointCount = static_cast<int>(std::ceil((stop - start) / kLoIndexHz * m));
  *plan = p;
  return KVAPI_OK;
}

// Computes m corrected power values for each LO step. The two indices serve just to count the
// steps; input and output both start at step 0, so callers pass `out` already moved to the first
// slot.
void LoopStepSpectra(const DeviceContext& record, const std::int32_t* i, const std::int32_t* q,
                     double* out, int p, int m, int firstIndex, int lastIndex) {
  std::vector<double> w(static_cast<std::size_t>(m));
  std::vector<double> correction(static_cast<std::size_t>(m));
  for (int b = 0; b < m; ++b) correction[b] = FastBinCorrection(record, b, m);
  // One window for the whole table.
  std::vector<double> window(static_cast<std::size_t>(2 * m));
  (void)MakeWindow(2 * m, window.data());
  for (int k = 0; k <= lastIndex - firstIndex; ++k) {
    // With p = 3, step 2 starts at pair 2 x 3 x 512 + 256 = 3328.
    const std::size_t at = static_cast<std::size_t>(k) * p * kPacketPairs + kSettlePairs;
    double* slot = out + static_cast<std::size_t>(k) * m;
    if (!AveragedPowerSpectrum(i + at, q + at, m, p, w.data(), library.loopMaxSegments,
                               window.data())) {
      // A step without a spectrum is zeroed so that its slot does not keep values from an earlier
      // capture.
      std::fill(slot, slot + m, 0.0);
      continue;
    }
    for (int b = 0; b < m; ++b) slot[b] = correction[b] * w[b];
  }
}

// Returns the point count on success, not KVAPI_OK, and stores the same number in *pointCount.
int SetupFastSweepLoop(double start, double stop, int* pointCount, int fftSize, int highOnly,
                       int maxSegments, int device) {
  // Cleared before the first check, so every refusal leaves a count of 0.
  if (pointCount != nullptr) *pointCount = 0;
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  if (pointCount == nullptr || (highOnly != 0 && highOnly != 1) || maxSegments < 1) {
    return KVAPI_ERR_ARGUMENT;
  }
  FastLoopPlan plan;
  if (const int status = PlanFastSweepLoop(start, stop, fftSize, highOnly, &plan);
      status != KVAPI_OK) {
    return status;
  }
  // Low-side and high-side tables start 2 x kIfLoIndices apart, hence the extra slots beyond the
  // steps.
  if (!RecreateSlotSpectra(static_cast<std::size_t>(plan.steps + 2 * kIfLoIndices) * plan.m)) {
    return KVAPI_ERR_OUT_OF_MEMORY;
  }
  // Kept for LoopStepSpectra, which reads it when captures are processed later.
  library.loopMaxSegments = maxSegments;
  SetMixerBand(*record, plan.startIndex >= kDirectBandIndex ? 1 : 0);
  SendLoTable(*record, 0, plan.startIndex + kIfLoIndices, plan.steps - 1);
  if (highOnly != 1) SendLoTable(*record, 1, plan.startIndex - kIfLoIndices, plan.steps - 1);
  DrainPipe(*record);
  *pointCount = plan.pointCount;
  return plan.pointCount;
}

int FastSweepLoopIqSize(double start, double stop, int fftSize) {
  FastLoopPlan plan;
  // The size does not depend on the low-side table.
  if (const int status = PlanFastSweepLoop(start, stop, fftSize, 1, &plan); status != KVAPI_OK) {
    return status;
  }
  return plan.steps * plan.p * kPacketPairs;
}

int GetFastSweepLoopIq(std::int32_t* iHigh, std::int32_t* qHigh, std::int32_t* iLow,
                       std::int32_t* qLow, double start, double stop, int fftSize, int highOnly,
                       int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  if (iHigh == nullptr || qHigh == nullptr || (highOnly != 0 && highOnly != 1) ||
      (highOnly == 0 && (iLow == nullptr || qLow == nullptr))) {
    return KVAPI_ERR_ARGUMENT;
  }
  FastLoopPlan plan;
  if (const int status = PlanFastSweepLoop(start, stop, fftSize, highOnly, &plan);
      status != KVAPI_OK) {
    return status;
  }
  const int n = plan.steps * plan.p * kPacketPairs;
  // A running loop keeps the table count and packets per step it was started with; changing the
  // arguments between calls does not restart it.
  if (!record->loopRunning) {
    record->loopRunning = 1;
    StartFramedLoop(*record, highOnly == 1 ? 1 : 2, plan.p);
  }
  int r = ReadFramedCapture(*record, iHigh, qHigh, n);
  if (r < 0) return r;
  // The low-side frame follows the high-side one in the pipe. If this second read fails, the
  // high-side arrays have already been passed to a read.
  if (highOnly == 0) {
    r = ReadFramedCapture(*record, iLow, qLow, n);
    if (r < 0) return r;
  }
  return KVAPI_OK;
}

// Works on arrays from the caller and sends nothing, but takes its mode check and bin corrections
// from library.currentDevice.
int ProcessFastSweepLoopData(double* out, const std::int32_t* iHigh, const std::int32_t* qHigh,
                             const std::int32_t* iLow, const std::int32_t* qLow, double start,
                             double stop, int* pointCount, int fftSize, int captureFftSize,
                             int highOnly) {
  if (library.currentDevice == nullptr) return KVAPI_ERR_LINK;
  const DeviceContext& record = *library.currentDevice;
  if (const int status = FastSweepModeOk(record); status != KVAPI_OK) return status;
  if (out == nullptr || pointCount == nullptr || iHigh == nullptr || qHigh == nullptr ||
      (highOnly != 0 && highOnly != 1) || (highOnly == 0 && (iLow == nullptr || qLow == nullptr))) {
    return KVAPI_ERR_ARGUMENT;
  }
  FastLoopPlan plan, capture;
  if (const int status = PlanFastSweepLoop(start, stop, fftSize, highOnly, &plan);
      status != KVAPI_OK) {
    return status;
  }
  if (const int status = PlanFastSweepLoop(start, stop, captureFftSize, highOnly, &capture);
      status != KVAPI_OK) {
    return status;
  }
  // Bins come from fftSize, the packet spacing from captureFftSize, so data captured for 1024 can
  // be evaluated at 512: 512 pairs fit into the 1280 left after settling.
  const int m = plan.m;
  const int p = capture.p;
  // One spectrum of 2m pairs must fit after the settling pairs of p packets.
  if (m > 1 && 2 * m > p * kPacketPairs - kSettlePairs) return KVAPI_ERR_ARGUMENT;
  const int nSlots = plan.steps + 2 * kIfLoIndices;
  const std::size_t needed = static_cast<std::size_t>(nSlots) * m;
  // Covers a table released by a multi-frequency or multi-band setup, or sized for another plan.
  if (library.slotSpectra == nullptr || library.slotSpectraSize != needed) {
    if (!RecreateSlotSpectra(needed)) return KVAPI_ERR_OUT_OF_MEMORY;
  }
  // Slot 0 stands for LO index startIndex - kIfLoIndices, so the high side begins 2 x kIfLoIndices
  // slots later. In a long sweep the ranges overlap at equal LO indices, and the low side,
  // processed second, overwrites those slots.
  double* highSlots = library.slotSpectra + static_cast<std::size_t>(2 * kIfLoIndices) * m;
  LoopStepSpectra(record, iHigh, qHigh, highSlots, p, m, plan.startIndex + kIfLoIndices,
                  plan.stopIndex + kIfLoIndices);
  if (highOnly == 0) {
    LoopStepSpectra(record, iLow, qLow, library.slotSpectra, p, m, plan.startIndex - kIfLoIndices,
                    plan.stopIndex - kIfLoIndices);
  }
  *pointCount = plan.pointCount;
  ReadSlotTrace(out, start, plan.pointCount, plan.startIndex, m, highOnly == 1, library.slotSpectra,
                nSlots);
  return KVAPI_OK;
}

int SetupMultiFreqLoop(int count, const double* freqs, int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  if (freqs == nullptr || count < 1 || count > kMaxLoopTables) return KVAPI_ERR_ARGUMENT;
  std::vector<int> first(static_cast<std::size_t>(count));
  // All frequencies are checked before the first table is sent, so a refusal leaves the receiver's
  // tables alone.
  for (int k = 0; k < count; ++k) {
    if (!MultiLoopFirstIndex(freqs[k], 1, &first[k])) return KVAPI_ERR_FREQUENCY;
  }
  for (int k = 0; k < count; ++k) SendLoTable(*record, k, first[k], 0);
  DrainPipe(*record);
  ReleaseSlotSpectra();
  return KVAPI_OK;
}

int GetMultiFreqIq(int tables, int packets, std::int32_t* i, std::int32_t* q, int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  if (i == nullptr || q == nullptr || tables < 1 || tables > kMaxLoopTables || packets < 1 ||
      packets > kMaxCaptureUnits) {
    return KVAPI_ERR_ARGUMENT;
  }
  if (!record->loopRunning) {
    record->loopRunning = 1;
    StartFramedLoop(*record, tables, packets);
  }
  // Reads one frame per call and passes on the reader's result, so success is not necessarily
  // KVAPI_OK.
  return ReadFramedCapture(*record, i, q, packets * kPacketPairs);
}

int SetupMultiBandLoop(int count, const double* freqs, const std::int32_t* steps, int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  if (count < 1 || count > kMaxBands) return kTooManyBands;
  if (freqs == nullptr || steps == nullptr) return KVAPI_ERR_ARGUMENT;
  // Everything is checked before the first table goes out.
  std::vector<int> first(static_cast<std::size_t>(count));
  // Checked in a pass of its own, so a refusal also keeps the previous band sizes and bandCount.
  for (int k = 0; k < count; ++k) {
    if (steps[k] < 1 || steps[k] > kMaxBandSteps) return kBadBandSteps;
    if (!MultiLoopFirstIndex(freqs[k], steps[k], &first[k])) return KVAPI_ERR_FREQUENCY;
  }
  for (int k = 0; k < count; ++k) {
    SendLoTable(*record, k, first[k], steps[k] - 1);
    library.bandStepCounts[k] = steps[k];
  }
  // Clears sizes left by an earlier setup with more bands.
  std::fill(library.bandStepCounts + count, library.bandStepCounts + 16, 0);
  bandCount = count;
  DrainPipe(*record);
  ReleaseSlotSpectra();
  return KVAPI_OK;
}

int GetMultiBandIq(int bands, int packets, std::int32_t* i, std::int32_t* q, int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectLoopRecord(device, &record); status != KVAPI_OK) return status;
  // bandCount is 0 until a multi-band setup succeeds, so a read before that is refused here.
  if (i == nullptr || q == nullptr || bands < 1 || bands > bandCount || packets < 1) {
    return KVAPI_ERR_ARGUMENT;
  }
  // Any band may arrive next, so the limit is tested on the largest: steps 3, 10 and 5 with 4
  // packets count as 40. The caller's arrays need room for that band too.
  const int largest = *std::max_element(library.bandStepCounts, library.bandStepCounts + bands);
  if (static_cast<long long>(largest) * packets > kMaxCaptureUnits) return KVAPI_ERR_ARGUMENT;
  // Predicts the band after the last one, wrapping to 0: with 3 bands, band 2 is followed by band
  // 0.
  ++library.expectedBand;
  if (library.expectedBand >= bands || library.expectedBand < 0) library.expectedBand = 0;
  if (!record->loopRunning) {
    record->loopRunning = 1;
    StartFramedLoop(*record, bands, packets);
    library.expectedBand = 0;
  }
  // The header says which band came; its pairs are unpacked by that band's size.
  const int r = ReadFramedCapture(*record, i, q, 0);
  if (r < 0) return r;
  // A header value outside the requested bands cannot index the sizes, so the predicted band is
  // used instead.
  const int band = r < bands ? r : library.expectedBand;
  UnpackPairs(record->ioBuffer, library.bandStepCounts[band] * packets * kPacketPairs, i, q);
  // Follows the band actually received, so the prediction recovers after a skipped frame.
  if (r < bands) library.expectedBand = r;
  return r;
}

}  // namespace kv
