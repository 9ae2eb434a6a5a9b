// Raw power to dBm: the receiver's own calibration, its attenuator,
// preamplifier, sensitivity and IF path, and, when loaded, a temperature term.
#pragma once

#include "api/link/device_table.h"
#include "api/link/temperature_corrections.h"

namespace kv {

// The two halves of every calibration grid meet here.
constexpr double kHighBandStartHz = 150000000.0;

// Correction in dB for a raw power at `rf` (Hz) on `record` with its current
// settings. Reads only; allocates and sends nothing. NaN for a non-finite rf.
double LevelCorrection(const DeviceContext& record, double rf);

// Temperature term in dB (0 when the tables are not loaded): the tables
// interpolated at `temperature` minus their reference record.
//  attenuatorStep: 0..3 (clamped).
double TemperatureTerm(const TemperatureCorrections& tables, double temperature, double rf,
                       int attenuatorStep, bool preampOn, bool ifPathNonzero);

// 10 log10(power) + LevelCorrection(library.currentDevice, rf); NaN while no record is
// current.
double RawPowerToDbm(double power, double rf);

}  // namespace kv
