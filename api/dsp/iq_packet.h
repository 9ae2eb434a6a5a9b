// Raw I/Q packets at a centre frequency, and the 65-tap complex filter that
// flattens the IF passband and turns raw packets into calibrated samples.
#pragma once

#include <cstdint>

#include "api/link/device_table.h"

namespace kv {

// Packets are 512 pairs; the count travels to the receiver in one byte.
constexpr int kIqPacketPairs = 512;
constexpr int kIqFirTaps = 65;
constexpr int kIqFirCentreTap = 32;
// Raw samples that precede a packet in KVAPI_ProcIQ: the filter's history.
constexpr int kIqHistoryPairs = 64;
// Span of one I/Q packet's tuning: it widens the LO search tolerance.
constexpr double kIqTuneSpanHz = 1000.0;

// Amplitude correction of the filter design at an offset from the I/Q
// centre: the inverse of the passband ripple there, with the record's stored
// IF response of the 5 kHz cell the offset falls in (the IF taken as
// 10694444.44 Hz in every mode).
//  record : its calTable is read
//  offset : Hz from the I/Q centre, finite
double IqCorrectionFactor(const DeviceContext& record, double offset);

// Tunes library.currentDevice to *centerFreq (Hz, planned as centre x oscillatorRatio
// like the sweeps) and captures `count` pairs into i and q.
//  i, q       : [count], written only on success
//  centerFreq : in: the wanted centre; out, on success only: the centre
//               reached, (primaryActual - IF) / oscillatorRatio
//  count      : pairs, a multiple of 512 from 512 to 130,560
// KVAPI_OK; KVAPI_ERR_ARGUMENT for a null array or another count;
// KVAPI_ERR_FREQUENCY for a null centerFreq or a centre whose LO the mixer
// band cannot produce; KVAPI_ERR_LINK without a current record or open link
// (all of these with nothing sent); kCaptureShort or kCaptureBadHeader when the
// capture failed (the receiver was tuned).
int GetIqDataPacket(std::int32_t* i, std::int32_t* q, double* centerFreq, int count);

// Frequency-sampling design of the 65 complex taps from library.currentDevice's
// calibration: the correction factor on a 1024-bin grid within +-255 bins
// (about +-121 kHz), zero beyond, inverse FFT unscaled (gain about 1024 x the
// factor), 65-point Hamming window around time 0.
// KVAPI_OK; KVAPI_ERR_ARGUMENT for a null array (nothing written);
// KVAPI_ERR_LINK without a current record.
int BuildIqFir(double* firRe, double* firIm);

// Filters one packet with the taps and scales it by the level correction at
// centerFreq for library.currentDevice's settings. Tap j multiplies sample n + j of
// the 576 samples (history then packet): output n is centred on packet
// sample n - 32.
// KVAPI_OK; KVAPI_ERR_ARGUMENT for a null array (nothing written);
// KVAPI_ERR_LINK without a current record.
int ProcIq(double centerFreq, double* outI, double* outQ, const std::int32_t* curI,
           const std::int32_t* curQ, const std::int32_t* prevI, const std::int32_t* prevQ,
           const double* firRe, const double* firIm);

}  // namespace kv
