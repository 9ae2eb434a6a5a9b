#include "api/control/amplitude.h"

#include <cmath>
#include <limits>

#include "protocol/cal_table.h"
#include "api/library_state.h"

namespace kv {
namespace {

namespace cal = protocol::cal;

// Low-band grids: 1 MHz steps (gain and preamplifier from 1 MHz, temperature
// tables from 0 Hz). High-band grids: 10 MHz steps from 150 MHz.
constexpr double kLowGridStartHz = 1000000.0;
constexpr double kLowGridStepHz = 1000000.0;
constexpr double kHighGridStepHz = 10000000.0;
constexpr double kPerLowStep = 1e-6;
constexpr double kPerHighStep = 1e-7;
constexpr int kLowLast = cal::kLowEntries - 1;
constexpr int kHighLast = cal::kHighEntries - 1;
// Frequency tilt of the high band, dB per Hz, with and without calibration.
constexpr double kTiltCalibrated = 4e-9;
constexpr double kTiltUncalibrated = 2.5e-9;
// Sensitivity offsets used before the calibration is read.
constexpr double kReducedGainDefaultDb = 15.83;
constexpr double kRaisedGainDefaultDb = 12.0;
// Preamplifier below 1 MHz: a 50 kHz grid from 300 kHz, and below that a
// 1/f roll-off that meets it at 300 kHz.
constexpr double kVlfStartHz = 300000.0;
constexpr double kVlfStepHz = 50000.0;
constexpr int kVlfLast = cal::kPreampVlfEntries - 1;
constexpr double kVlfRollOffDb = 0.8;
// Temperature tables: search bound, reference record, rounding of the IF-path index.
constexpr int kLastSearchedRecord = 12;
constexpr int kReferenceRecord = 6;
constexpr double kNearestBias = 0.499;
constexpr int kTemperatureHighLast = kHighGridPoints - 1;

// Neighbours i0, i1 of a grid position x and the weight w of i1; clamped
// grid ends read one entry with no extrapolation. Clamping happens in floating
// point, so no position converts out of range.
struct GridPoint {
  int i0;
  int i1;
  double w;
};

GridPoint Interpolation(double x, int last) {
  const double f = std::floor(x);
  if (!(f >= 0.0)) return {0, 0, 0.0};
  if (f + 1.0 > last) return {last, last, 0.0};
  const int i0 = static_cast<int>(f);
  return {i0, i0 + 1, x - f};
}

int ClampedIndex(double x, int last) {
  if (!(x >= 0.0)) return 0;
  if (x > last) return last;
  return static_cast<int>(x);
}

double Blend(double a, double b, double w) { return a * (1.0 - w) + b * w; }

int AttenuatorStep(std::int32_t attenuationDb) {
  return ClampedIndex(std::floor(attenuationDb / 5.0 + 0.1), cal::kAttenuatorRows - 1);
}

}  // namespace

double TemperatureTerm(const TemperatureCorrections& tables, double temperature, double rf,
                       int attenuatorStep, bool preampOn, bool ifPathNonzero) {
  if (!tables.loaded) return 0.0;
  const int a = attenuatorStep < 0 ? 0 : (attenuatorStep >= kAttenuatorSteps ? kAttenuatorSteps - 1
                                                                             : attenuatorStep);
  const double* temps = tables.temperatures();

  // Record t with weight g and record t + 1 with weight f.
  int t = kLastSearchedRecord;
  double f = 0.0;
  if (temperature >= temps[kLastSearchedRecord]) {
    t = kLastSearchedRecord;
  } else if (temperature <= temps[0]) {
    t = 0;
  } else {
    // Stops at the bound whatever the table holds (a NaN, or entries that do
    // not increase).
    for (int i = 1; i <= kLastSearchedRecord; ++i) {
      if (temperature <= temps[i]) {
        t = i - 1;
        f = (temperature - temps[t]) / (temps[t + 1] - temps[t]);
        break;
      }
    }
  }
  const double g = 1.0 - f;
  const bool low = rf < kHighBandStartHz;

  double a0 = 0.0, b0 = 0.0;  // IF-path-0 terms of records t and t + 1
  if (!ifPathNonzero) {
    if (low) {
      const int k = ClampedIndex(std::floor(rf * kPerLowStep + kNearestBias), kLowGridPoints - 1);
      a0 = tables.ifPath0Low[t][k];
      b0 = tables.ifPath0Low[t + 1][k];
    } else {
      const int k = ClampedIndex(std::floor((rf - kHighBandStartHz) * kPerHighStep + kNearestBias),
                                 kTemperatureHighLast);
      a0 = tables.ifPath0High[t][k];
      b0 = tables.ifPath0High[t + 1][k];
    }
  }

  double s = 0.0, r = 0.0, q = 0.0;
  int m = 0;
  if (low) {
    m = ClampedIndex(std::floor(rf * kPerLowStep), kLowGridPoints - 1);
    s = g * (a0 + tables.levelLow[t][m][a]) + f * (b0 + tables.levelLow[t + 1][m][a]);
    r = tables.levelLow[kReferenceRecord][m][a];
  } else {
    const double y = (rf - kHighBandStartHz) * kPerHighStep;
    const double mf = std::floor(y);
    double u;
    if (mf >= kTemperatureHighLast) {
      m = kTemperatureHighLast - 1;
      u = 1.0;
    } else {
      m = ClampedIndex(mf, kTemperatureHighLast - 1);
      u = y - m;
    }
    auto level = [&](int record, int n) { return tables.levelHigh[record][n][a]; };
    s = (1 - u) * g * (a0 + level(t, m)) + (1 - u) * f * (b0 + level(t + 1, m)) +
        u * g * (a0 + level(t, m + 1)) + u * f * (b0 + level(t + 1, m + 1));
    r = (1 - u) * level(kReferenceRecord, m) + u * level(kReferenceRecord, m + 1);
  }
  // The preamplifier term reads record t only. Below 150 MHz it takes the
  // 1 MHz index m into the 10 MHz rows, as the tables have always been read;
  // nothing says which other table the low band should use.
  if (preampOn) q = tables.preampDelta[t][m] - tables.preampDelta[kReferenceRecord][m];
  return s + q - r;
}

double LevelCorrection(const DeviceContext& record, double rf) {
  if (!std::isfinite(rf)) return std::numeric_limits<double>::quiet_NaN();
  const protocol::CalTableView table(record.calTable);
  const bool low = rf < kHighBandStartHz;
  const int a = AttenuatorStep(record.attenuationDb);
  const double att = 5.0 * a;
  const bool preampOn = record.preamp != 0;

  // Reference level with the sensitivity offset.
  const double ifOffset = low ? table.IfPathOffsetLowDb() : table.IfPathOffsetHighDb();
  double ref = low ? table.RefLevelLowDb() : table.RefLevelHighDb();
  double reducedGain = kReducedGainDefaultDb;
  double raisedGain = kRaisedGainDefaultDb;
  if (record.initialized) {
    ref += ifOffset;
    reducedGain = table.ReducedGainOffsetDb();
    raisedGain = table.RaisedGainOffsetDb();
  }
  if (record.sensitivityMode == 0) ref += reducedGain;
  if (record.sensitivityMode == 2) ref -= raisedGain;

  // Gain of the attenuator row, interpolated in frequency.
  GridPoint p;
  double gain;
  if (low) {
    p = Interpolation((rf - kLowGridStartHz) / kLowGridStepHz, kLowLast);
    gain = (Blend(table.GainLow(a, p.i0), table.GainLow(a, p.i1), p.w) - cal::kGainZero) *
           cal::kGainLowUnitDb;
  } else {
    p = Interpolation((rf - kHighBandStartHz) / kHighGridStepHz, kHighLast);
    const double tilt = record.initialized ? kTiltCalibrated : kTiltUncalibrated;
    gain = rf * tilt +
           (Blend(table.GainHigh(a, p.i0), table.GainHigh(a, p.i1), p.w) - cal::kGainZero) *
               cal::kGainHighUnitDb;
  }

  double preampGain = 0.0;
  if (preampOn) {
    const double lowest = table.PreampLow(0) * cal::kTenthDb;
    if (!low) {
      preampGain = Blend(table.PreampHigh(p.i0), table.PreampHigh(p.i1), p.w) * cal::kTenthDb;
    } else if (rf >= kLowGridStartHz) {
      preampGain = Blend(table.PreampLow(p.i0), table.PreampLow(p.i1), p.w) * cal::kTenthDb;
    } else if (rf > kVlfStartHz) {
      const GridPoint v = Interpolation((rf - kVlfStartHz) / kVlfStepHz, kVlfLast);
      preampGain = lowest - Blend(table.PreampVlf(v.i0), table.PreampVlf(v.i1), v.w) *
                                cal::kPreampVlfUnitDb;
    } else {
      // At 0 Hz this is infinite, as the roll-off says.
      const double k =
          (table.PreampVlf(0) * cal::kPreampVlfUnitDb + kVlfRollOffDb) * kVlfStartHz;
      preampGain = lowest - k / rf + kVlfRollOffDb;
    }
  }

  // The IF-path offset counts once: through the temperature term when its
  // tables are loaded (IF path 1), else through the reference (IF path 0).
  double temperatureTerm = 0.0;
  const TemperatureCorrections* tables = record.temperatureCorrections.get();
  if (record.initialized && tables != nullptr && tables->loaded) {
    temperatureTerm = TemperatureTerm(*tables, record.correctionTemperature, rf, a, preampOn,
                                      record.ifPath != 0);
    if (record.ifPath == 0) temperatureTerm += ifOffset;
  } else if (record.initialized && record.ifPath == 1) {
    ref -= ifOffset;
  }
  return ref - temperatureTerm + gain + att - preampGain;
}

double RawPowerToDbm(double power, double rf) {
  if (library.currentDevice == nullptr) return std::numeric_limits<double>::quiet_NaN();
  return 10.0 * std::log10(power) + LevelCorrection(*library.currentDevice, rf);
}

}  // namespace kv
