// The sample clock, the decimated sample rate and the final IF of a receiver,
// all scaled by its oscillator ratio.
#pragma once

#include "api/link/device_table.h"

namespace kv {

// Sample clocks of the two clock families (clockMode 0, and any other value).
constexpr double kSampleClockFamily0Hz = 486111.111111111;
constexpr double kSampleClockFamily1Hz = 468750.0;
// Fixed final IF of IF path 0 in each family.
constexpr double kIfPath0Family0Hz = 10694444.444;
constexpr double kIfPath0Family1Hz = 10687500.0;
// The other IF path sits at this multiple of the sample clock.
constexpr double kIfSampleClockMultiple = 6.0;
// Bin width base of KVAPI_GetRBW: fixed, whatever the family and ratio.
constexpr double kRbwBaseHz = 1638400.0;
// 2 pi rounded to nine decimals, as the phase correction has always used it.
constexpr double kPhaseStepTwoPi = 6.283185307;

// The clocks of one record. They read clockMode, ifPath, decimation and
// oscillatorRatio afresh at every call.
double GetSampleClock(const DeviceContext& record);
double GetSampleRate(const DeviceContext& record);
double GetIFFrequency(const DeviceContext& record);

// The clocks of library.currentDevice, whatever record an export addresses by index.
// Before any record is selected they are those of a record fresh from
// construction (468750 Hz family, IF path 2, decimation 1, ratio 1).
double GetSampleClock();
double GetSampleRate();
double GetIFFrequency();

// Resolution bandwidth of an FFT of fftLength points at a decimation (floating
// division: a zero argument gives infinity).
double ResolutionBandwidth(int fftLength, int decimation);

// Stores `ratio` as the record's oscillatorRatio when it is finite and
// positive; any other value leaves the ratio unchanged (it would turn every
// planned frequency into NaN or infinity). True when stored.
bool SetOscillatorRatio(DeviceContext& record, double ratio);

// Phase increment per I/Q sample, radians, that removes the primary error of
// the last tuning at the current record's sample rate.
double PhaseStep();

}  // namespace kv
