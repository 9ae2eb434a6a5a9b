// The C entries of kv_host.h for the receiver's policy: tune plans, streams,
// captures and measurements, sweeps and result texts. Each runs its C++ call
// through the C boundary's guard, so no exception reaches a C caller, and
// turns the outcome into a result and a message.
#include <cstdio>
#include <string>

#include "host/receiver_lock.h"
#include "host/result_text.h"
#include "host/tune_plan.h"
#include "kv_host.h"
#include "platform/c_boundary.h"

namespace {

using kv::host::Outcome;

void Say(const std::string& text, char* message, size_t size) {
  if (message == nullptr || size == 0) return;
  std::snprintf(message, size, "%s", text.c_str());
}

int Report(const Outcome& outcome, char* message, size_t size) {
  Say(outcome.message, message, size);
  return outcome.result;
}

// Runs `body` (returning an Outcome) guarded; an exception becomes its result
// with a plain message.
template <typename Body>
int Guard(char* message, size_t size, Body&& body) {
  const int result = kv::platform::Guarded<int>(KVHOST_OUT_OF_MEMORY, KVHOST_FAILED, [&] {
    return Report(body(), message, size);
  });
  if (result == KVHOST_OUT_OF_MEMORY) Say(kv::host::HostResultText(result), message, size);
  return result;
}

// STUB: replaced part by part as each is built.
Outcome NotBuiltYet() { return {KVHOST_FAILED, "not built yet"}; }

}  // namespace

extern "C" {

const char* KvHost_ResultText(int kvhost_result) {
  return kv::host::HostResultText(kvhost_result);
}

const char* KvHost_LibraryResultText(int kvapi_result) {
  return kv::host::LibraryResultText(kvapi_result);
}

int KvHost_PlanTune(int use, double low_hz, double high_hz, double rate_hz,
                    const KvHostFrontEnd* front_end, KvHostTunePlan* plan, char* message,
                    size_t message_size) {
  return Guard(message, message_size, [&] {
    return kv::host::PlanTune(use, low_hz, high_hz, rate_hz,
                              kv::host::FrontEndOrDefault(front_end), plan);
  });
}

int KvHost_Tune(int record, KvHostTunePlan* plan, char* message, size_t message_size) {
  return Guard(message, message_size, [&] {
    const auto lock = kv::host::LockReceivers();
    return kv::host::Tune(record, plan);
  });
}

int KvHost_StreamOpen(int, double, double, const KvHostFrontEnd*, int, KvHostStream** stream,
                      char* message, size_t message_size) {
  if (stream != nullptr) *stream = nullptr;
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

void KvHost_StreamFree(KvHostStream*) {}  // STUB

int KvHost_StreamPlan(const KvHostStream*, KvHostTunePlan*) { return KVHOST_FAILED; }  // STUB

int KvHost_StreamStart(KvHostStream*, char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_StreamStop(KvHostStream*) { return KVHOST_FAILED; }  // STUB

int KvHost_StreamSetFrequency(KvHostStream*, double, char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_StreamReadFloat(KvHostStream*, float*, KvHostPacket*, int) {
  return KVHOST_FAILED;  // STUB
}

int KvHost_StreamReadInt(KvHostStream*, int*, int*, KvHostPacket*, int) {
  return KVHOST_FAILED;  // STUB
}

int KvHost_CaptureFloat(int, double, const KvHostFrontEnd*, int, float*, int, KvHostCapture*,
                        char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_CaptureInt(int, double, const KvHostFrontEnd*, int, int*, int*, int, KvHostCapture*,
                      char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_ChannelPower(int, double, const KvHostFrontEnd*, int, double*, char* message,
                        size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_Measure(int, double, const KvHostFrontEnd*, double, double, KvHostMeasurement*,
                   char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_PlanSweep(const KvHostSweepSettings*, KvHostSweepPlan*, char* message,
                     size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_SweepHop(const KvHostSweepSettings*, int, double*, int*) { return KVHOST_FAILED; }  // STUB

int KvHost_Sweep(int, const KvHostSweepSettings*, double*, long long, KvHostSweepProgress, void*,
                 long long*, char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

int KvHost_TgSweep(int, double, double, int, int, const KvHostFrontEnd*, double*, double*,
                   char* message, size_t message_size) {
  return Guard(message, message_size, [&] { return NotBuiltYet(); });  // STUB
}

}  // extern "C"
