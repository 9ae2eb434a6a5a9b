// The slow sweep: the LO stepped across a range, a capture per step (two with
// image rejection), averaged flat-top FFT power spectra flattened against the
// IF response and the decimation filter's passband, and the central bins of
// each step written as dBm.
#pragma once

#include <cstdint>
#include <vector>

#include "api/link/device_table.h"
#include "api/sweep/sweep_plan.h"

namespace kv {

// Image modes: the primary (high-side) capture and the alternate one, the
// lower power of the two per bin; the alternate capture alone; any other
// value: the primary capture alone.
constexpr int kImageRejectBoth = 0;
constexpr int kImageAlternateOnly = 2;

// Passband of the decimation filter as the sweep flattens it: dB per
// 486111.1 / 40 Hz of offset from the IF centre at decimation 1.
constexpr int kPassbandEntries = 12;
constexpr double kPassbandTableDb[kPassbandEntries] = {-0.6, -0.6,  -0.5, -0.3, 0.0,  0.1,
                                                       0.15, 0.2,   0.0,  -0.3, -0.6, -0.9};

// Linear power factor that divides the passband's gain deviation out of a bin
// offsetHz (Hz) from the IF centre at a decimation. Beyond the table (and for
// an offset that is not finite) it holds the last entry.
double PassbandCorrection(double offsetHz, int decimation);

// Frequency estimate of a complex signal (Hz): the mean phase step from
// sample to sample as a frequency, added to referenceHz when `inverted`,
// subtracted otherwise. The step into sample 0 (taken against a phase of 0)
// is not counted. Fewer than 2 samples: referenceHz.
double MeanPhaseFrequency(const double* re, const double* im, int count, bool inverted,
                          double referenceHz, double sampleRate);

// Working arrays of one sweep, sized once for fftSize x blockCount pairs.
struct SlowSweepWork {
  SlowSweepWork(int fftSize, int blockCount);
  int fftSize;
  int blockCount;
  int total;
  std::vector<std::int32_t> primaryI, primaryQ;      // the primary capture, raw
  std::vector<std::int32_t> alternateI, alternateQ;  // the alternate capture, raw
  std::vector<double> signalI, signalQ;              // scaled, then mixed and windowed
  std::vector<double> fftRe, fftIm;                  // one block's transform
  std::vector<double> primarySpectrum, alternateSpectrum;  // linear power per bin
};

// One step centred at centreHz (scaled Hz): tunes the primary LO, captures,
// with imageMode 0 or 2 switches to the alternate LO and captures again, then
// writes binsPerStep dBm values to out and sets library.lastChannelPower,
// library.lastChannelFreq and (while switched on) the audio spectra from the primary
// capture. Needs library.sweepWindow to hold the fftSize-point window. Returns
// KVAPI_OK, or the first failure of the tuning or of a capture (5: the reply
// did not arrive whole; 6: it did not start with the capture header); on
// failure out and the side results are left as they were.
int SlowSweepStep(double centreHz, double stepWidth, int binsPerStep, int imageMode,
                  SlowSweepWork& work, double* out);

// Turns a step's captures (in `work`) into binsPerStep dBm values, using the
// errors of the current library.loPlan; *channelFreq receives the frequency estimate
// of the primary capture. The part of a step that runs on the host alone.
void ProcessStepCaptures(const DeviceContext& record, double centreHz, int binsPerStep,
                         int imageMode, SlowSweepWork& work, double* out, double* channelFreq);

// KVAPI_GetSlowSweep. Results: KVAPI_OK with *pointCountOut = the plan's point
// count; KVAPI_ERR_ARGUMENT (null pointer, fftSize not a power of two
// 2..65536, blockCount < 1, fftSize x blockCount not a multiple of 512 or
// above 130,560, or a plan PlanSlowSweep refuses), KVAPI_ERR_FREQUENCY (a
// frequency not finite, stop below start, or a step whose LO settings the
// record's mixer band cannot produce), KVAPI_ERR_LINK: nothing sent or
// written. A step that fails stops the sweep with its code and
// *pointCountOut = the points written before it.
int SlowSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut, int fftSize,
              int blockCount, int imageMode);

}  // namespace kv
