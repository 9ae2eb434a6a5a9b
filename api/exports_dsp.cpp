// Exports of I/Q capture and signal processing: I/Q packets and their filter,
// the integer FFT and the measurement receiver.
#include "api/dsp/int_fft.h"
#include "api/dsp/iq_packet.h"
#include "api/dsp/measurement_receiver.h"
#include "api/guarded.h"
#include "kv_api.h"

extern "C" {

int KVAPI_GetIQDataPacket(int* I, int* Q, double* centerFreq, int count) {
  return kv::GuardedStatus([&] { return kv::GetIqDataPacket(I, Q, centerFreq, count); });
}

int KVAPI_BuildIQFIR(double* firRe, double* firIm) {
  return kv::GuardedStatus([&] { return kv::BuildIqFir(firRe, firIm); });
}

// Only outI and outQ are writable. The captures and the filter, in the firRe, firIm order of
// KVAPI_BuildIQFIR, stay the caller's and are unchanged by the call.
int KVAPI_ProcIQ(double centerFreq, double* outI, double* outQ, const int* curI,
                 const int* curQ, const int* prevI, const int* prevQ, const double* firRe,
                 const double* firIm) {
  return kv::GuardedStatus([&] {
    return kv::ProcIq(centerFreq, outI, outQ, curI, curQ, prevI, prevQ, firRe, firIm);
  });
}

int KVAPI_GetIntFFT(int n, const int* I, const int* Q, double* out) {
  return kv::GuardedStatus([&] { return kv::IntFft(n, I, Q, out); });
}

// Has no device index: the capture comes from the current record, so KVAPI_SelectDevice decides
// which receiver is measured. After an error code the result fields still hold their earlier
// figures.
int KVAPI_RunMeasurementReceiver(MeasurementReceiverData* data) {
  return kv::GuardedStatus([&] { return kv::RunMeasurementReceiver(data); });
}

}  // extern "C"
