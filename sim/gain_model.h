// How many dBFS a signal of 0 dBm at the input makes in the samples. The model
// is smooth in frequency but not flat, its attenuator steps are not exactly 5 dB
// and its preamplifier varies with frequency, so an uncalibrated reading is off
// by several dB. It stays within what the calibration table can encode, so the
// factory calibration (calibration.h) can make every reading right.
#pragma once

namespace kv::sim {

struct FrontEnd {
  int attenuatorStep = 2;  // 0..3, nominally 5 dB each
  bool preamp = false;
  bool reducedGain = false;  // digitizer register 0x06 = 0x80
  bool raisedGain = false;   // digitizer register 0x0C = 0x80
  int ifPath = 1;            // 0: about 10.69 MHz IF, 1: 6 x the sample clock
};

// The gain in dB from the input (dBm) to the samples (dBFS) at RF `rfHz`.
double GainDb(double rfHz, const FrontEnd& frontEnd);

// The receiver's noise figure in dB at RF `rfHz`, referred to the input: the
// attenuator's loss (it sits first) on top of the chain behind it, which the
// preamplifier, when on, lowers by its own gain (Friis). The digitizer's
// sensitivity settings act after the analogue chain and leave it alone.
double NoiseFigureDb(double rfHz, const FrontEnd& frontEnd);

// The pieces of GainDb, in the terms the calibration table stores them.
namespace gain {

// Loss in dB (a correction: gain is its negative) of IF path 1 at nominal
// sensitivity without preamplifier, attenuator step `step` included.
double PathOneLossDb(double rfHz, int step);
// How much more gain IF path 1 has than IF path 0 (one value per band).
double IfPathOffsetDb(double rfHz);
// Gain the preamplifier adds.
double PreampGainDb(double rfHz);
// Loss of attenuator step `step` beyond step 0.
double AttenuatorLossDb(double rfHz, int step);
// Gain the reduced-gain setting removes and the raised-gain setting adds.
double ReducedGainOffsetDb();
double RaisedGainOffsetDb();

// Band split of the calibration tables.
constexpr double kHighBandStartHz = 150e6;
// Below 1 MHz the gain (without preamplifier) holds its 1 MHz value and above
// 4.4 GHz only the tilt goes on: the table grids end there.
constexpr double kGridLowEndHz = 1e6;
constexpr double kGridHighEndHz = 4.4e9;
// Tilt the calibration applies on its own above 150 MHz, dB per Hz.
constexpr double kTableTiltDbPerHz = 4e-9;
// The preamplifier rolls off below 1 MHz in the form the calibration decodes:
// a droop table from 300 kHz to 1 MHz, then a 1/f term below 300 kHz.
constexpr double kPreampDroopStartHz = 1e6;
constexpr double kPreampVlfEdgeHz = 300e3;
constexpr double kPreampVlfBendDb = 0.8;

// Noise figures: the mixer and IF chain behind the attenuator, and the
// preamplifier on its own. Typical of a broadband front end without and with
// a low-noise preamplifier.
constexpr double kChainNoiseFigureDb = 10.0;
constexpr double kPreampNoiseFigureDb = 6.0;

}  // namespace gain
}  // namespace kv::sim
