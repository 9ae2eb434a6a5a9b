#include "sim/gain_model.h"

#include <algorithm>
#include <cmath>

namespace kv::sim {
namespace {
constexpr double kPreampFloorForNoiseDb = -100.0;
}  // namespace

namespace gain {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Level of the whole chain at attenuator step 0 (as a loss): about +12 dB of gain.
constexpr double kBaseLossDb = -12.0;
// The model's own slope, a little steeper than the table's fixed tilt.
constexpr double kSlopeDbPerHz = 4.4e-9;
constexpr double kStepDb = 5.0;

constexpr double kPathOffsetLowDb = 7.3;
constexpr double kPathOffsetHighDb = 7.0;
constexpr double kReducedGainDb = 15.9;
constexpr double kRaisedGainDb = 11.7;
// Preamplifier droop at 300 kHz relative to 1 MHz (a whole number of 1/32 dB).
constexpr double kPreampDroopDb = 38.0 / 32.0;

double GridClamp(double rfHz) { return std::clamp(rfHz, kGridLowEndHz, kGridHighEndHz); }

// The tilt: the model's slope up to the end of the grid, the table's beyond it
// (the calibration can only extend the table's).
double Tilt(double rfHz) {
  const double f = std::max(rfHz, 0.0);
  return kSlopeDbPerHz * std::min(f, kGridHighEndHz) +
         kTableTiltDbPerHz * std::max(0.0, f - kGridHighEndHz);
}

// Gentle ripple of the front end, periods far above the 10 MHz table grid.
double Ripple(double f) {
  return 0.9 * std::sin(kTwoPi * f / 730e6 + 0.5) + 0.35 * std::sin(kTwoPi * f / 205e6 + 1.9) +
         0.6 * std::exp(-f / 25e6);
}

// How far attenuator step `step` is off its nominal 5 dB multiple, in dB.
double StepError(int step, double f) {
  const double ghz = f * 1e-9;
  switch (step) {
    case 1: return 0.22 + 0.10 * ghz;
    case 2: return -0.31 + 0.18 * ghz;
    case 3: return 0.45 - 0.12 * ghz;
    default: return 0.0;
  }
}

// Preamplifier gain on the grid (1 MHz and up).
double PreampOnGrid(double f) {
  return 20.0 + 1.4 * std::sin(kTwoPi * f / 1.3e9 + 0.7) - 2.6 * f / kGridHighEndHz +
         0.8 * std::exp(-f / 40e6);
}

}  // namespace

double PathOneLossDb(double rfHz, int step) {
  const int a = std::clamp(step, 0, 3);
  const double f = GridClamp(rfHz);
  return kBaseLossDb + Tilt(rfHz) + Ripple(f) + kStepDb * a + StepError(a, f);
}

double IfPathOffsetDb(double rfHz) {
  return rfHz < kHighBandStartHz ? kPathOffsetLowDb : kPathOffsetHighDb;
}

double PreampGainDb(double rfHz) {
  if (rfHz >= kPreampDroopStartHz) return PreampOnGrid(GridClamp(rfHz));
  const double atOneMhz = PreampOnGrid(kPreampDroopStartHz);
  if (rfHz > kPreampVlfEdgeHz) {
    const double x = (kPreampDroopStartHz - rfHz) / (kPreampDroopStartHz - kPreampVlfEdgeHz);
    return atOneMhz - kPreampDroopDb * x * x;
  }
  // Below 300 kHz the droop grows as 1/f; at 0 Hz nothing passes.
  const double f = std::max(rfHz, 1.0);
  return atOneMhz - (kPreampDroopDb + kPreampVlfBendDb) * kPreampVlfEdgeHz / f + kPreampVlfBendDb;
}

double AttenuatorLossDb(double rfHz, int step) {
  const int a = std::clamp(step, 0, 3);
  return kStepDb * a + StepError(a, GridClamp(rfHz));
}

double ReducedGainOffsetDb() { return kReducedGainDb; }
double RaisedGainOffsetDb() { return kRaisedGainDb; }

}  // namespace gain

double NoiseFigureDb(double rfHz, const FrontEnd& fe) {
  const double attenuatorDb = gain::AttenuatorLossDb(rfHz, fe.attenuatorStep);
  if (!fe.preamp) return attenuatorDb + gain::kChainNoiseFigureDb;
  const auto linear = [](double db) { return std::pow(10.0, db / 10.0); };
  // Near 0 Hz the preamplifier's gain falls without bound; the figure then
  // stays finite where the signal gain has long since made everything vanish.
  const double preampDb = std::max(gain::PreampGainDb(rfHz), kPreampFloorForNoiseDb);
  const double f = linear(gain::kPreampNoiseFigureDb) +
                   (linear(gain::kChainNoiseFigureDb) - 1.0) / linear(preampDb);
  return attenuatorDb + 10.0 * std::log10(f);
}

double GainDb(double rfHz, const FrontEnd& fe) {
  double g = -gain::PathOneLossDb(rfHz, fe.attenuatorStep);
  if (fe.ifPath == 0) g -= gain::IfPathOffsetDb(rfHz);
  if (fe.preamp) g += gain::PreampGainDb(rfHz);
  if (fe.reducedGain) g -= gain::ReducedGainOffsetDb();
  if (fe.raisedGain) g += gain::RaisedGainOffsetDb();
  return g;
}

}  // namespace kv::sim
