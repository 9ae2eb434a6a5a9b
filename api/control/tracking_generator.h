// The tracking generator: a signal source on the first receiver's pump, set to
// a fixed frequency or stepped through a sweep in step with the receiver, which
// then takes one packet per generator point. That is how a network's response
// is measured. Generator commands always go to library.deviceTable[0]; the receiver's
// commands of a sweep go to library.currentDevice.
#pragma once

#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// The generator's frequency fields count 10 Hz in 32 bits; its point count,
// like the receiver's step pattern and LO positions, has 16 bits.
constexpr double kTgFrequencyUnitHz = 10.0;
constexpr int kMaxTgPoints = 0xFFFF;
// 200 kHz: the raster of the receiver's LO positions.
constexpr double kLoPositionHz = 200000.0;

// What a generator sweep sends to the receiver.
struct TgSweepPlan {
  double stopHz = 0.0;  // frequency of the last point
  int first = 0;        // 'N' positions, in units of 200 kHz, IF-path shift applied
  int second = 0;
  int a = 0;            // step pattern: points per LO step (or 217 for steps above 200 kHz)
  int b = 0;            // step pattern: offset of the first point
};

// Plans the sweep of n points from startHz in steps of stepHz for a receiver
// on IF path `ifPath`. KVAPI_OK; KVAPI_ERR_ARGUMENT for n outside
// 1..kMaxTgPoints; KVAPI_ERR_FREQUENCY for a start or step that is not finite,
// a start below 0, a step below 10 Hz, or a sweep whose stop, positions or
// step pattern do not fit their fields. `plan` is written only on KVAPI_OK.
int PlanTgSweep(double startHz, double stepHz, int n, std::int32_t ifPath, TgSweepPlan* plan);

// Step synchronisation with the generator: 'O' 2 when a is nonzero, 'O' 0 when
// it is 0; 25 ms; then the step pattern 'G' a, b (each 0..65535).
void SetStepSync(DeviceContext& receiver, int a, int b);

// The generator's sweep plan: start, step (Hz, each 0 to the 32-bit field of
// 10 Hz units) and point count n (1..kMaxTgPoints).
void SendTgSweepPlan(DeviceContext& generator, double startHz, double stepHz, int n);

// KVAPI_SetTGFreqAtten: the generator to a fixed frequency and attenuation code.
int SetTgFrequencyAttenuation(double frequencyHz, int attenuation);

// KVAPI_TGSyncOff: step sync off and a zero step pattern on library.currentDevice.
int TgSyncOff();

// KVAPI_ProcTGSweep: a generator sweep of n points; levels[k] is the peak of
// point k's spectrum in dB relative to a raw amplitude of 1.
int ProcTgSweep(double* levels, double startHz, double stepHz, int n, int attenuation);

}  // namespace kv
