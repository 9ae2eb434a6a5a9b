// Exports of the capture loops: the fast-sweep loop and the multi-frequency
// and multi-band loops.
#include "api/dsp/capture_loops.h"
#include "api/guarded.h"
#include "kv_api.h"

extern "C" {

// Like the other loop calls that take `device`, this one names its record directly and does not
// consult the current one here.
int KVAPI_SetupFastSweepLoop(double start, double stop, int* pointCount, int fftSize, int highOnly,
                             int maxSegments, int device) {
  return kv::GuardedStatus([&] {
    return kv::SetupFastSweepLoop(start, stop, pointCount, fftSize, highOnly, maxSegments, device);
  });
}

// The size and any error code come back in the same int, so it has to be checked before it is used
// to allocate the I/Q arrays.
int KVAPI_GetFSLoopIQSize(double start, double stop, int fftSize) {
  return kv::GuardedStatus([&] { return kv::FastSweepLoopIqSize(start, stop, fftSize); });
}

int KVAPI_GetFSLoopIQ(int* iHigh, int* qHigh, int* iLow, int* qLow, double start, double stop,
                      int fftSize, int highOnly, int device) {
  // The four arrays are all int pointers, so a swapped pair would compile. Their order, high I,
  // high Q, low I, low Q, is the same one KVAPI_ProcessFSLoopData takes.
  return kv::GuardedStatus([&] {
    return kv::GetFastSweepLoopIq(iHigh, qHigh, iLow, qLow, start, stop, fftSize, highOnly,
                                  device);
  });
}

int KVAPI_ProcessFSLoopData(double* out, const int* iHigh, const int* qHigh, const int* iLow,
                            const int* qLow, double start, double stop, int* pointCount,
                            int fftSize, int captureFftSize, int highOnly) {
  // Takes no device index, and the sweep range is passed in again beside the captured arrays.
  // fftSize and captureFftSize are separate neighbouring ints, so their order matters.
  return kv::GuardedStatus([&] {
    return kv::ProcessFastSweepLoopData(out, iHigh, qHigh, iLow, qLow, start, stop, pointCount,
                                        fftSize, captureFftSize, highOnly);
  });
}

int KVAPI_SetupMultiFreqSweepLoop(int count, const double* freqs, int device) {
  return kv::GuardedStatus([&] { return kv::SetupMultiFreqLoop(count, freqs, device); });
}

int KVAPI_GetMultiFreqIQ(int tables, int packets, int* I, int* Q, int device) {
  return kv::GuardedStatus([&] { return kv::GetMultiFreqIq(tables, packets, I, Q, device); });
}

// Differs from the multi-frequency set-up by the additional steps array, passed between freqs and
// device.
int KVAPI_SetupMultiBandSweepLoop(int count, const double* freqs, const int* steps, int device) {
  return kv::GuardedStatus([&] { return kv::SetupMultiBandLoop(count, freqs, steps, device); });
}

int KVAPI_GetMultiBandIQ(int bands, int packets, int* I, int* Q, int device) {
  return kv::GuardedStatus([&] { return kv::GetMultiBandIq(bands, packets, I, Q, device); });
}

}  // extern "C"
