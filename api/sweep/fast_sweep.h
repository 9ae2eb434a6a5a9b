// The fast sweep: the receiver steps its own LO across the 200 kHz raster and
// returns one 512-pair packet per LO index; each packet becomes m values of a
// slot in library.slotSpectra, and every output point is read from the slot whose LO
// lies above it (high side) and from the one below it (low side), keeping the
// lower reading to suppress images.
//
// No oscillator ratio enters here: the receiver steps on its own reference, so
// the LO indices, bins and point frequencies are nominal and a tone reads about
// e x f away from its true frequency for a reference off by e (ppm-level).
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// LO indices count the LO in these units.
constexpr double kLoIndexHz = 200000.0;
// The IF rounded to the raster: a high-side LO sits this many indices above the signal.
constexpr int kIfLoIndices = 53;
// Slots for the LOs below and above the range: 2 x 53 + 1.
constexpr int kSlotMargin = 2 * kIfLoIndices + 1;
// LO index of 16 MHz: below it the low-side slots come from the low band.
constexpr int kLowBandTopIndex = 80;
// LO index of 150 MHz: from here on the mixer's direct band serves the LO.
constexpr int kDirectBandIndex = 750;
// The 'N' command carries LO indices as 16-bit numbers.
constexpr int kMaxLoIndex = 0xFFFF;
// Most values per slot: IqPowerSpectrum works on at most 256 points.
constexpr int kMaxFastBins = 128;

// The layout of one fast sweep, from its arguments alone.
struct FastSweepPlan {
  int startIndex = 0;       // floor(start / 200 kHz)
  int stopIndex = 0;        // ceil(stop / 200 kHz + 0.0001)
  int lowCount = 0;         // raster channels below 16 MHz
  int m = 1;                // values per slot
  int nSlots = 0;           // stopIndex - startIndex + 107
  int pointCount = 0;       // output points
  double pointWidth = 0.0;  // Hz between output points
};

// Plans a sweep of startHz..stopHz (Hz) with fftSize 1..4 (one value per
// slot) or 8, 16, ... 256 (fftSize / 2 values per slot). KVAPI_OK;
// KVAPI_ERR_ARGUMENT for another fftSize; KVAPI_ERR_FREQUENCY unless
// 0 <= startHz < stopHz, both finite, and every LO index the sweep names
// (up to stopIndex + 53) fits the receiver's 16-bit field.
int PlanFastSweep(double startHz, double stopHz, int fftSize, FastSweepPlan* plan);

// KVAPI_GetFastSweepCount: the plan's point count, or the refusal of
// PlanFastSweep (negative).
int FastSweepCount(double startHz, double stopHz, int fftSize);

// KVAPI_OK when `record` is set up for the fast sweep and its loops: clock
// family 0, IF path 0, decimation 1 (the bin correction and the slot
// arithmetic hold for nothing else, and neither knows the spectrum inversion
// of clock family 1); KVAPI_ERR_ILLEGAL_MODE otherwise.
int FastSweepModeOk(const DeviceContext& record);

// KVAPI_GetFastSweep on library.currentDevice. KVAPI_OK; KVAPI_ERR_NO_DATA when a
// segment's packets did not all arrive (every point is still written; those
// that read an unfilled slot are minus infinity); refusals before anything is
// sent: KVAPI_ERR_LINK (no current record or its link is not usable),
// KVAPI_ERR_ARGUMENT (null pointer, fftSize, or fftSize 1..4 with image
// rejection in a range that starts below 16 MHz), KVAPI_ERR_FREQUENCY,
// KVAPI_ERR_ILLEGAL_MODE, KVAPI_ERR_OUT_OF_MEMORY (the slot spectra). A
// segment whose buffers cannot be had is KVAPI_ERR_OUT_OF_MEMORY as a lost
// segment is KVAPI_ERR_NO_DATA; the sweep reports its first failed segment.
int GetFastSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut, int fftSize,
                 int highSideOnly);

// Captures LO indices firstIndex..lastIndex with one 'N' request and writes m
// values per index to out (lastIndex - firstIndex + 1 slots). KVAPI_OK,
// KVAPI_ERR_NO_DATA when a packet did not arrive (pipe drained), or
// KVAPI_ERR_OUT_OF_MEMORY (nothing sent) when its buffers cannot be had.
int FastSweepSegment(DeviceContext& record, double* out, int m, int firstIndex, int lastIndex);

// As FastSweepSegment for the low-band request (the indices go out exchanged,
// the receiver steps from firstIndex up with its LO half a channel higher);
// every packet goes through the spectrum, also for m = 1.
int LowBandSegment(DeviceContext& record, double* out, int m, int firstIndex, int lastIndex);

// Flattening factor of value p (0..m-1) of a slot of m values: the passband
// of decimation 1 and the IF path 0 response of `record` at the IF offset of
// that value.
double FastBinCorrection(const DeviceContext& record, int p, int m);

// Mean power of 256 pairs: sum(i^2 + q^2) x scale^2 / 256.
double PacketTailPower(const std::int32_t* i, const std::int32_t* q, double scale);

// The packets of a low-band segment: m values for each LO index
// firstIndex .. firstIndex + count - 1, the LO half a channel above the raster.
struct LowBandPackets {
  const double* values = nullptr;
  int firstIndex = 0;
  int count = 0;
};

// Reads output point j = 0..pointCount-1 (at startHz + j x 200 kHz / m) from
// slots (nSlots x m values; slot s holds LO index startIndex - 53 + s) as
// dBm: high side only, or the lower of both sides. With lowBand, the low side
// of points below 16 MHz is read from its packets instead: straight at the
// point's own offset, so that it is as accurate as the high side. Every
// position looked up is kept inside the slots and packets.
void ReadSlotTrace(double* out, double startHz, int pointCount, int startIndex, int m,
                   bool highSideOnly, const double* slots, int nSlots,
                   const LowBandPackets* lowBand = nullptr);

// Releases library.slotSpectra and makes a new one of `count` doubles set to zero.
// False (and none exists) when the memory cannot be had.
bool RecreateSlotSpectra(std::size_t count);

// Releases library.slotSpectra, if any.
void ReleaseSlotSpectra();

}  // namespace kv
