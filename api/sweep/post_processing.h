// Calibrated spectra with a frequency axis from the raw captures of the loops:
// a Welch average of one long capture, and one patch of a loop capture,
// optionally combined with the mirrored spectrum of a low-side capture.
#pragma once

#include <cstdint>

namespace kv {

// Largest FFT of KVAPI_ProcessData (its working arrays are allocated per call).
constexpr int kMaxProcessFftSize = 65536;
// Largest FFT of KVAPI_ProcessLoopPatch: a patch is what follows the 256
// settling pairs of one packet.
constexpr int kMaxPatchFftSize = 256;
// KVAPI_ProcessLoopPatch refuses its arguments with this result.
constexpr int kPatchRefused = -1;

// KVAPI_ProcessData: averages the flat-top windowed spectra of segments of
// fftSize pairs, 7/8 overlapping, over the first sampleCount - 256 pairs; the
// spectrum moved up by 5556 Hz, its central half in dBm at `frequency` and the
// frequency of each point (centre, index fftSize / 4, at the middle of the
// 200 kHz channel that holds `frequency`; no oscillator ratio). KVAPI_OK;
// KVAPI_ERR_ARGUMENT (null pointer, fftSize not a power of two in 2..65536,
// sampleCount below fftSize + 256; nothing written); KVAPI_ERR_FREQUENCY
// (frequency not finite); KVAPI_ERR_LINK (no current record).
int ProcessData(double* dbmOut, double* freqOut, const std::int32_t* i, const std::int32_t* q,
                double frequency, int sampleCount, int fftSize);

// KVAPI_ProcessLoopPatch: the spectrum of pairs 256 .. 256 + fftSize - 1 of
// the first capture, moved up by 5556 Hz; with useSecond (its low byte) each
// bin keeps the lower of itself and the mirror bin of the second capture. The
// central half in dBm at `frequency`, and its frequencies divided by the
// current record's oscillator ratio (the sweeps plan frequency x ratio, so
// this is where the receiver really was). KVAPI_OK; kPatchRefused (null
// pointer, fftSize not a power of two in 2..256, frequency not finite; nothing
// written); KVAPI_ERR_LINK (no current record).
int ProcessLoopPatch(double* dbmOut, double* freqOut, const std::int32_t* i1,
                     const std::int32_t* q1, const std::int32_t* i2, const std::int32_t* q2,
                     double frequency, int fftSize, bool useSecond);

}  // namespace kv
