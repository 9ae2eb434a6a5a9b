// Exports of the fast sweep and the post-processing of loop captures.
#include "api/guarded.h"
#include "api/sweep/fast_sweep.h"
#include "api/sweep/post_processing.h"
#include "kv_api.h"

extern "C" {

// The count and the error codes share one int, so a caller has to rule out an error before sizing
// a buffer with it.
int KVAPI_GetFastSweepCount(double startHz, double stopHz, int fftSize) {
  return kv::GuardedStatus([&] { return kv::FastSweepCount(startHz, stopHz, fftSize); });
}

int KVAPI_GetFastSweep(double* dbmOut, double startHz, double stopHz, int* pointCountOut,
                       int fftSize, int highSideOnly) {
  // The return value is the status, so the number of points can only leave through pointCountOut.
  return kv::GuardedStatus([&] {
    return kv::GetFastSweep(dbmOut, startHz, stopHz, pointCountOut, fftSize, highSideOnly);
  });
}

int KVAPI_ProcessData(double* dbmOut, double* freqOut, const int* I, const int* Q, double frequency,
                      int sampleCount, int fftSize) {
  return kv::GuardedStatus([&] {
    return kv::ProcessData(dbmOut, freqOut, I, Q, frequency, sampleCount, fftSize);
  });
}

int KVAPI_ProcessLoopPatch(double* dbmOut, double* freqOut, const int* I1, const int* Q1,
                           const int* I2, const int* Q2, double frequency, int fftSize,
                           int useSecond) {
  // For example, useSecond = 256 is 0x100, whose low byte is 0, and passes false, while 1, 257 and
  // -1 pass true. A plain test against 0 would turn 256 into true.
  return kv::GuardedStatus([&] {
    // Only the low byte of the flag counts.
    return kv::ProcessLoopPatch(dbmOut, freqOut, I1, Q1, I2, Q2, frequency, fftSize,
                                (useSecond & 0xFF) != 0);
  });
}

}  // extern "C"
