#include "api/dsp/iq_packet.h"

#include <cmath>

#include "api/control/amplitude.h"
#include "api/control/clocks.h"
#include "api/control/synthesizer.h"
#include "api/dsp/constants.h"
#include "api/dsp/fft.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "protocol/cal_table.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The IF passband ripple in dB at 0, 1, 2 ... 125 kHz from the centre, the
// same on both sides.
constexpr int kPassbandPoints = 126;
constexpr double kIqPassbandDb[kPassbandPoints] = {
    0.0,    0.001,  0.0,    0.001,  0.006,  0.007,  0.011,  0.015,  0.021,  0.026,  0.03,
    0.035,  0.047,  0.052,  0.061,  0.071,  0.079,  0.089,  0.1,    0.11,   0.121,  0.133,
    0.144,  0.156,  0.17,   0.184,  0.196,  0.212,  0.226,  0.243,  0.256,  0.269,  0.287,
    0.303,  0.32,   0.331,  0.352,  0.366,  0.387,  0.402,  0.415,  0.434,  0.45,   0.466,
    0.484,  0.501,  0.517,  0.534,  0.549,  0.566,  0.582,  0.598,  0.611,  0.629,  0.643,
    0.658,  0.67,   0.684,  0.698,  0.711,  0.724,  0.736,  0.75,   0.756,  0.768,  0.779,
    0.789,  0.796,  0.805,  0.812,  0.82,   0.828,  0.833,  0.837,  0.845,  0.844,  0.849,
    0.85,   0.85,   0.851,  0.852,  0.851,  0.848,  0.845,  0.842,  0.835,  0.831,  0.823,
    0.816,  0.805,  0.799,  0.787,  0.776,  0.763,  0.75,   0.733,  0.721,  0.704,  0.685,
    0.664,  0.644,  0.624,  0.603,  0.58,   0.554,  0.528,  0.501,  0.471,  0.445,  0.41,
    0.38,   0.347,  0.314,  0.28,   0.241,  0.203,  0.166,  0.123,  0.083,  0.038,  -0.004,
    -0.049, -0.095, -0.144, -0.196, -0.247};
// Past the table the last segment is extended: its left end is the last index.
constexpr int kLastSegment = kPassbandPoints - 2;

// The stored IF response is in 5 kHz cells from 10.575 MHz; the correction
// places every offset around this IF, whatever the mode.
constexpr double kCorrectionIfHz = 10694444.44;
constexpr double kIfResponseStartHz = 10575000.0;
constexpr double kIfResponseCellHz = 5000.0;
constexpr int kLastCell = protocol::cal::kIfResponseCells - 1;

// Design grid: 1024 bins of 486111.1 Hz / 1024; bins within +-255 pass.
constexpr int kDesignBins = 1024;
constexpr double kDesignBinHz = 474.71787109375;
constexpr int kPassBins = 255;
// Hamming window over the 65 taps; 2 pi as the design has always used it.
constexpr double kHammingA = 0.54;
constexpr double kHammingB = 0.46;
constexpr double kDesignTwoPi = 6.283185307;

// The divisor of KVAPI_ProcIQ: full scale, the design's gain of 1024, and
// 0.91 x 3.16, which puts the output amplitude at about the peak voltage
// across 50 ohms (3.16 standing for sqrt(10)) over 0.91.
constexpr double kProcGainUndo = 1024.0;
constexpr double kProcScaleA = 0.91;
constexpr double kProcScaleB = 3.16;

constexpr int kWorkPairs = kIqHistoryPairs + kIqPacketPairs;

}  // namespace

double IqCorrectionFactor(const DeviceContext& record, double offset) {
  const double a = std::fabs(offset * 0.001);
  double i = std::floor(a);
  if (!(i <= kLastSegment)) i = kLastSegment;  // also a NaN offset
  const int k = static_cast<int>(i);
  const double ripple = (i + 1.0 - a) * kIqPassbandDb[k] + (a - i) * kIqPassbandDb[k + 1];
  const double g = std::pow(10.0, -0.1 * ripple);

  // Clamped before the conversion, so no offset converts out of range.
  double cell = std::trunc((offset + kCorrectionIfHz - kIfResponseStartHz) / kIfResponseCellHz);
  if (!(cell >= 0.0)) cell = 0.0;
  if (cell > kLastCell) cell = kLastCell;
  const protocol::CalTableView table(record.calTable);
  const double cal = table.IfResponse(0, static_cast<int>(cell));
  return std::sqrt(g * cal);
}

int GetIqDataPacket(std::int32_t* i, std::int32_t* q, double* centerFreq, int count) {
  if (centerFreq == nullptr) return KVAPI_ERR_FREQUENCY;
  if (i == nullptr || q == nullptr) return KVAPI_ERR_ARGUMENT;
  if (count < kIqPacketPairs || count > kMaxCapturePairs || count % kIqPacketPairs != 0) {
    return KVAPI_ERR_ARGUMENT;
  }
  DeviceContext* record = library.currentDevice;
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;

  // Planned as centre x ratio like the sweeps; the reached centre undoes it.
  const double ratio = record->oscillatorRatio;
  const int tuned = TuneLO(*centerFreq * ratio, kIqTuneSpanHz, 0, -1);
  if (tuned != KVAPI_OK) return tuned;
  const int captured = CaptureSamples(*record, i, q, count);
  if (captured != kCaptureOk) return captured;
  *centerFreq = (library.loPlan.primaryActual - GetIFFrequency()) / ratio;
  return KVAPI_OK;
}

int BuildIqFir(double* firRe, double* firIm) {
  if (firRe == nullptr || firIm == nullptr) return KVAPI_ERR_ARGUMENT;
  const DeviceContext* record = library.currentDevice;
  if (record == nullptr) return KVAPI_ERR_LINK;

  double specRe[kDesignBins], specIm[kDesignBins], hRe[kDesignBins], hIm[kDesignBins];
  for (int b = 0; b < kDesignBins; ++b) {
    const int signedBin = b <= kDesignBins / 2 - 1 ? b : b - kDesignBins;
    const bool passes = signedBin >= -kPassBins && signedBin <= kPassBins;
    specRe[b] = passes ? IqCorrectionFactor(*record, signedBin * kDesignBinHz) : 0.0;
    specIm[b] = 0.0;
  }
  if (!ComputeFft(kDesignBins, true, specRe, specIm, hRe, hIm)) return KVAPI_ERR_ARGUMENT;
  for (int p = 0; p < kIqFirTaps; ++p) {
    int k = p - kIqFirCentreTap;
    if (k < 0) k += kDesignBins;
    const double w =
        kHammingA - kHammingB * std::cos(kDesignTwoPi * p / (kIqFirTaps - 1));
    firRe[p] = w * hRe[k];
    firIm[p] = w * hIm[k];
  }
  return KVAPI_OK;
}

int ProcIq(double centerFreq, double* outI, double* outQ, const std::int32_t* curI,
           const std::int32_t* curQ, const std::int32_t* prevI, const std::int32_t* prevQ,
           const double* firRe, const double* firIm) {
  if (outI == nullptr || outQ == nullptr || curI == nullptr || curQ == nullptr ||
      prevI == nullptr || prevQ == nullptr || firRe == nullptr || firIm == nullptr) {
    return KVAPI_ERR_ARGUMENT;
  }
  // The level correction of a frequency that is not finite would turn every
  // sample into NaN.
  if (!std::isfinite(centerFreq)) return KVAPI_ERR_FREQUENCY;
  const DeviceContext* record = library.currentDevice;
  if (record == nullptr) return KVAPI_ERR_LINK;

  const double divisor = std::pow(10.0, -0.05 * LevelCorrection(*record, centerFreq)) *
                         kRawFullScale * kProcGainUndo * kProcScaleA * kProcScaleB;
  double xI[kWorkPairs], xQ[kWorkPairs];
  for (int n = 0; n < kIqHistoryPairs; ++n) {
    xI[n] = prevI[n] / divisor;
    xQ[n] = prevQ[n] / divisor;
  }
  for (int n = 0; n < kIqPacketPairs; ++n) {
    xI[kIqHistoryPairs + n] = curI[n] / divisor;
    xQ[kIqHistoryPairs + n] = curQ[n] / divisor;
  }
  for (int n = 0; n < kIqPacketPairs; ++n) {
    double accI = 0.0, accQ = 0.0;
    for (int j = 0; j < kIqFirTaps; ++j) {
      accI += xI[n + j] * firRe[j] - xQ[n + j] * firIm[j];
      accQ += xI[n + j] * firIm[j] + xQ[n + j] * firRe[j];
    }
    outI[n] = accI;
    outQ[n] = accQ;
  }
  return KVAPI_OK;
}

}  // namespace kv
