// The receiver-driven capture loops: the receiver holds tables of LO indices
// ('Y') and, once started ('X'), sends one framed capture per table, cycle
// after cycle, until it is stopped (KVAPI_StopStreamingData). The fast-sweep
// loop turns its two tables into a fast-sweep trace; the multi-frequency and
// multi-band loops hand their captures to the host as they come.
#pragma once

#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// A table of the multi-frequency and multi-band loops starts this many LO
// indices above the frequency's own.
constexpr int kMultiLoopLoOffset = 54;
// The multi-band loop: at most 15 bands of at most 125 LO indices.
constexpr int kMaxBands = 15;
constexpr int kMaxBandSteps = 125;
constexpr int kTooManyBands = -2;  // KVAPI_SetupMultiBandSweepLoop
constexpr int kBadBandSteps = -1;  // KVAPI_SetupMultiBandSweepLoop
// One framed capture must fit ioBuffer: 128 units of 512 pairs.
constexpr int kMaxCaptureUnits = 128;
// The 'X' command counts tables and packets in one byte each.
constexpr int kMaxLoopTables = 255;

// Sends 'Y': table `table` holds count + 1 LO indices from firstIndex.
void SendLoTable(DeviceContext& record, int table, int firstIndex, int count);
// Sends 'X': loop over `tables` tables with `packets` packets per LO index.
void StartFramedLoop(DeviceContext& record, int tables, int packets);

// The layout of one fast-sweep loop.
struct FastLoopPlan {
  int startIndex = 0;
  int stopIndex = 0;
  int steps = 0;  // LO indices per table
  int m = 1;      // values per LO index
  int p = 1;      // packets per LO index
  int pointCount = 0;
};

// Plans a loop of start..stop (Hz) for fftSize (m from it, and p). KVAPI_OK;
// KVAPI_ERR_ARGUMENT for fftSize below 1, above 8 and not a power of two, or a
// table capture that would not fit ioBuffer (steps x p above 128);
// KVAPI_ERR_FREQUENCY for a range that is not 0 <= start < stop, or whose
// tables would name LO indices outside 0..65535 (the low-side table, unless
// highOnly, starts 53 below the start's index, so start must be 10.6 MHz or
// more).
int PlanFastSweepLoop(double start, double stop, int fftSize, int highOnly, FastLoopPlan* plan);

// LoopStepSpectra: the averaged spectra of m values for each LO index
// firstIndex..lastIndex of one table capture (p packets of 512 pairs per LO
// index, the first 256 pairs skipped), flattened with the IF response of
// `record`, into out.
void LoopStepSpectra(const DeviceContext& record, const std::int32_t* i, const std::int32_t* q,
                     double* out, int p, int m, int firstIndex, int lastIndex);

// The exports; arguments and results as documented in kv_api.h.
int SetupFastSweepLoop(double start, double stop, int* pointCount, int fftSize, int highOnly,
                       int maxSegments, int device);
int FastSweepLoopIqSize(double start, double stop, int fftSize);
int GetFastSweepLoopIq(std::int32_t* iHigh, std::int32_t* qHigh, std::int32_t* iLow,
                       std::int32_t* qLow, double start, double stop, int fftSize, int highOnly,
                       int device);
int ProcessFastSweepLoopData(double* out, const std::int32_t* iHigh, const std::int32_t* qHigh,
                             const std::int32_t* iLow, const std::int32_t* qLow, double start,
                             double stop, int* pointCount, int fftSize, int captureFftSize,
                             int highOnly);

int SetupMultiFreqLoop(int count, const double* freqs, int device);
int GetMultiFreqIq(int tables, int packets, std::int32_t* i, std::int32_t* q, int device);
int SetupMultiBandLoop(int count, const double* freqs, const std::int32_t* steps, int device);
int GetMultiBandIq(int bands, int packets, std::int32_t* i, std::int32_t* q, int device);

}  // namespace kv
