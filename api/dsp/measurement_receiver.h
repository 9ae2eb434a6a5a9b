// The modulation analyser: one 65,536-pair capture at a centre frequency gives
// the carrier frequency, FM and AM figures and a power figure.
#pragma once

#include <cstdint>

#include "kv_api.h"

namespace kv {

constexpr int kMeasurePairs = 65536;
// The analyser converts with this sample clock in every clock family.
constexpr double kMeasureSampleClockHz = 486111.111;

// KVAPI_OK when the settings of `data` can be served at `decimation`:
// decimation 1..16; with bandpassOn, a finite band-pass frequency that is not
// 0 or a multiple of the sample rate; with lowpassOn, a cut-off above 0 and
// below half the sample rate (486111.111 / decimation). KVAPI_ERR_ARGUMENT
// otherwise.
int CheckMeasurementSettings(const MeasurementReceiverData& data, int decimation);

// Every result field of `data` from a capture made at data.centerFreq (the
// centre reached). On a refusal (CheckMeasurementSettings, or its working
// array cannot be had) nothing in `data` changes.
//  i, q : raw samples [kMeasurePairs]
// KVAPI_OK, KVAPI_ERR_ARGUMENT, or KVAPI_ERR_OUT_OF_MEMORY when the working
// array cannot be had.
int MeasureCapture(MeasurementReceiverData* data, int decimation, const std::int32_t* i,
                   const std::int32_t* q);

// KVAPI_RunMeasurementReceiver on library.currentDevice: checks the settings, captures
// with GetIqDataPacket at data->centerFreq and measures. data->centerFreq is
// never changed; the result fields only on success.
// KVAPI_OK; KVAPI_ERR_ARGUMENT for a null record pointer or settings
// refused; KVAPI_ERR_LINK without a current record; otherwise the code of the
// failed capture (GetIqDataPacket).
int RunMeasurementReceiver(MeasurementReceiverData* data);

}  // namespace kv
