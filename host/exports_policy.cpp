// The C entries of kv_host.h for the receiver's policy: tune plans, streams,
// captures and measurements, sweeps and result texts. Each runs its C++ call
// through the C boundary's guard, so no exception reaches a C caller, and
// turns the outcome into a result and a message.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/measurements.h"
#include "host/receiver_lock.h"
#include "host/result_text.h"
#include "host/stream.h"
#include "host/sweep.h"
#include "host/tune_plan.h"
#include "kv_host.h"
#include "platform/c_boundary.h"

// The C interface's handle holds the stream.
struct KvHostStream {
  // Owned by the handle, so deleting the handle destroys the stream with it. The entries below
  // check the handle for null but not this member; they rely on KvHost_StreamOpen giving out a
  // handle only after an open that succeeded.
  std::unique_ptr<kv::host::Stream> stream;
};

namespace {

using kv::host::Outcome;

// A null buffer or a size of 0 means no text is wanted. Longer text is cut and still terminated:
// "no stream" into 8 bytes leaves "no stre" and the closing zero. The text goes through "%s", so a
// percent sign in it is not read as a format.
void Say(const std::string& text, char* message, size_t size) {
  if (message == nullptr || size == 0) return;
  std::snprintf(message, size, "%s", text.c_str());
}

// The message is written on success too, so an empty one replaces whatever the buffer held from an
// earlier call.
int Report(const Outcome& outcome, char* message, size_t size) {
  Say(outcome.message, message, size);
  return outcome.result;
}

// Runs `body` (returning an Outcome) guarded; an exception becomes its result
// with the result's own text as the message.
template <typename Body>
int Guard(char* message, size_t size, Body&& body) {
  // Stays false when body() throws, since the exception skips the line that sets it. That keeps
  // two cases apart: an Outcome that carries KVHOST_INTERNAL itself keeps its own message, and
  // only a result made from an exception gets the general text.
  bool reported = false;
  const int result = kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&] {
    const int outcome = Report(body(), message, size);
    reported = true;
    return outcome;
  });
  if (!reported) Say(kv::host::HostResultText(result), message, size);
  return result;
}

}  // namespace

extern "C" {

const char* KvHost_ResultText(int kvhost_result) {
  return kv::host::HostResultText(kvhost_result);
}

const char* KvHost_LibraryResultText(int kvapi_result) {
  return kv::host::LibraryResultText(kvapi_result);
}

// No receiver lock is taken, as no record is named: the plan is asked for from the arguments
// alone.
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
    // Taken inside the body, so an exception while locking also becomes a result, and the lock is
    // released when the body returns or throws, before Guard copies the message out. The other
    // locked calls under Guard follow the same pattern.
    const auto lock = kv::host::LockReceivers();
    return kv::host::Tune(record, plan);
  });
}

int KvHost_StreamOpen(int record, double frequency_hz, double rate_hz,
                      const KvHostFrontEnd* front_end, int flags, KvHostStream** stream,
                      char* message, size_t message_size) {
  // Cleared before anything can fail, so after a refusal or an exception the caller holds null,
  // which KvHost_StreamFree accepts.
  if (stream != nullptr) *stream = nullptr;
  return Guard(message, message_size, [&]() -> Outcome {
    // Checked inside the guard rather than before it, so that the refusal reaches the message
    // buffer as well.
    if (stream == nullptr) return {KVHOST_ARGUMENT, "no place for the stream"};
    // The handle is allocated before the receiver is touched: if memory runs out here, no opened
    // stream is left without an owner.
    auto made = std::make_unique<KvHostStream>();
    const auto lock = kv::host::LockReceivers();
    const Outcome opened =
        kv::host::Stream::Open(record, frequency_hz, rate_hz, kv::host::FrontEndOrDefault(front_end),
                               (flags & KVHOST_LO_CENTRE) != 0, &made->stream);
    // Ownership passes to the caller only here. On a failed open the unique_ptr still holds the
    // handle and frees it on the way out.
    if (opened.result == KVHOST_OK) *stream = made.release();
    return opened;
  });
}

void KvHost_StreamFree(KvHostStream* stream) {
  kv::platform::GuardedVoid([&] {
    if (stream == nullptr) return;
    // The stream is destroyed under the lock, so this cannot happen in the middle of a read or a
    // start, which hold the same lock. The lock does not keep the handle valid for later: no call
    // may use it once it has been freed.
    const auto lock = kv::host::LockReceivers();
    delete stream;
  });
}

int KvHost_StreamPlan(const KvHostStream* stream, KvHostTunePlan* plan) {
  if (stream == nullptr || plan == nullptr) return KVHOST_ARGUMENT;
  // Held while the plan is copied out, so no start, retune or read through these entries runs
  // during the copy.
  const auto lock = kv::host::LockReceivers();
  *plan = stream->stream->plan();
  return KVHOST_OK;
}

int KvHost_StreamStart(KvHostStream* stream, char* message, size_t message_size) {
  return Guard(message, message_size, [&]() -> Outcome {
    if (stream == nullptr) return {KVHOST_ARGUMENT, "no stream"};
    const auto lock = kv::host::LockReceivers();
    return stream->stream->Start();
  });
}

int KvHost_StreamStop(KvHostStream* stream) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&] {
    // The cast makes each return of the lambda an int; without a written return type they must all
    // deduce to the same one.
    if (stream == nullptr) return static_cast<int>(KVHOST_ARGUMENT);
    const auto lock = kv::host::LockReceivers();
    // Stopping leaves the handle and its stream in place; the caller still has to pass it to
    // KvHost_StreamFree.
    stream->stream->Stop();
    return static_cast<int>(KVHOST_OK);
  });
}

int KvHost_StreamSetFrequency(KvHostStream* stream, double frequency_hz, char* message,
                              size_t message_size) {
  return Guard(message, message_size, [&]() -> Outcome {
    if (stream == nullptr) return {KVHOST_ARGUMENT, "no stream"};
    const auto lock = kv::host::LockReceivers();
    return stream->stream->SetFrequency(frequency_hz);
  });
}

// There is no message buffer here, so only the result tells what happened, an exception included;
// KvHost_ResultText gives the text for a KVHOST_ result.
int KvHost_StreamReadFloat(KvHostStream* stream, float* iq, KvHostPacket* packet,
                           int timeout_ms) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&] {
    if (stream == nullptr) return static_cast<int>(KVHOST_ARGUMENT);
    // Held until Read returns, so timeout_ms also bears on how long the other entries that need
    // this lock may have to wait, KvHost_StreamStop among them.
    const auto lock = kv::host::LockReceivers();
    return stream->stream->Read(iq, packet, timeout_ms);
  });
}

int KvHost_StreamReadInt(KvHostStream* stream, int* i, int* q, KvHostPacket* packet,
                         int timeout_ms) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&] {
    if (stream == nullptr) return static_cast<int>(KVHOST_ARGUMENT);
    const auto lock = kv::host::LockReceivers();
    // The number of arguments picks the overload: two int arrays here, one float array in
    // KvHost_StreamReadFloat.
    return stream->stream->Read(i, q, packet, timeout_ms);
  });
}

// Works on a record directly, without a KvHostStream, and keeps the lock for the whole capture. Of
// the flags only the KVHOST_LO_CENTRE bit is looked at, as in KvHost_StreamOpen.
int KvHost_CaptureFloat(int record, double frequency_hz, const KvHostFrontEnd* front_end,
                        int flags, float* iq, int count, KvHostCapture* capture, char* message,
                        size_t message_size) {
  return Guard(message, message_size, [&] {
    const auto lock = kv::host::LockReceivers();
    return kv::host::CaptureFloat(record, frequency_hz, kv::host::FrontEndOrDefault(front_end),
                                  (flags & KVHOST_LO_CENTRE) != 0, iq, count, capture);
  });
}

int KvHost_CaptureInt(int record, double frequency_hz, const KvHostFrontEnd* front_end, int flags,
                      int* i, int* q, int count, KvHostCapture* capture, char* message,
                      size_t message_size) {
  return Guard(message, message_size, [&] {
    const auto lock = kv::host::LockReceivers();
    return kv::host::CaptureInt(record, frequency_hz, kv::host::FrontEndOrDefault(front_end),
                                (flags & KVHOST_LO_CENTRE) != 0, i, q, count, capture);
  });
}

int KvHost_ChannelPower(int record, double frequency_hz, const KvHostFrontEnd* front_end,
                        int pairs, double* dbm, char* message, size_t message_size) {
  return Guard(message, message_size, [&] {
    const auto lock = kv::host::LockReceivers();
    return kv::host::ChannelPower(record, frequency_hz, kv::host::FrontEndOrDefault(front_end),
                                  pairs, dbm);
  });
}

int KvHost_Measure(int record, double frequency_hz, const KvHostFrontEnd* front_end,
                   double lowpass_hz, double bandpass_hz, KvHostMeasurement* measurement,
                   char* message, size_t message_size) {
  return Guard(message, message_size, [&] {
    const auto lock = kv::host::LockReceivers();
    return kv::host::Measure(record, frequency_hz, kv::host::FrontEndOrDefault(front_end),
                             lowpass_hz, bandpass_hz, measurement);
  });
}

int KvHost_PlanSweep(const KvHostSweepSettings* settings, KvHostSweepPlan* plan, char* message,
                     size_t message_size) {
  return Guard(message, message_size, [&]() -> Outcome {
    // Both are needed here: settings is dereferenced for the call, and the plan is the one thing
    // this entry asks for. The null in the last place says that the list of hops is not wanted;
    // KvHost_SweepHop asks for the opposite half.
    if (settings == nullptr || plan == nullptr) return {KVHOST_ARGUMENT, "no settings or plan"};
    return kv::host::PlanSweep(*settings, plan, nullptr);
  });
}

// Plans the whole sweep again on each call and keeps nothing in between, so a caller walking
// through the hops must pass the same settings each time for the hops to belong together.
int KvHost_SweepHop(const KvHostSweepSettings* settings, int hop, double* low_hz, int* points) {
  return kv::platform::Guarded(KVHOST_OUT_OF_MEMORY, KVHOST_INTERNAL, [&] {
    if (settings == nullptr || low_hz == nullptr || points == nullptr) {
      return static_cast<int>(KVHOST_ARGUMENT);
    }
    std::vector<kv::host::SweepHop> hops;
    // The order matters: the plan has to run before hops.size() means anything, and a negative hop
    // must be refused before the cast to size_t below turns it into a huge index. With 3 hops, 0
    // to 2 are accepted, and -1 and 3 are refused. Settings that cannot be planned give the same
    // KVHOST_ARGUMENT, so the result does not tell the two apart.
    if (kv::host::PlanSweep(*settings, nullptr, &hops).result != KVHOST_OK || hop < 0 ||
        hop >= static_cast<int>(hops.size())) {
      return static_cast<int>(KVHOST_ARGUMENT);
    }
    *low_hz = hops[static_cast<std::size_t>(hop)].lowHz;
    *points = hops[static_cast<std::size_t>(hop)].points;
    return static_cast<int>(KVHOST_OK);
  });
}

int KvHost_Sweep(int record, const KvHostSweepSettings* settings, double* dbm, long long capacity,
                 KvHostSweepProgress progress, void* context, long long* written, char* message,
                 size_t message_size) {
  // Set before the guarded part, so that a refusal for missing settings reports 0 values and not
  // what the variable held before. The pointer may be null here.
  if (written != nullptr) *written = 0;
  return Guard(message, message_size, [&]() -> Outcome {
    if (settings == nullptr) return {KVHOST_ARGUMENT, "no settings"};
    return kv::host::Sweep(record, *settings, dbm, capacity, progress, context, written);
  });
}

int KvHost_TgSweep(int record, double start_hz, double step_hz, int points,
                   int generator_attenuation, const KvHostFrontEnd* front_end, double* levels_db,
                   double* frequencies_hz, char* message, size_t message_size) {
  return Guard(message, message_size, [&] {
    // One lock spans the whole sweep, so no other locked entry can retune or read the receiver
    // between two of its points.
    const auto lock = kv::host::LockReceivers();
    return kv::host::TgSweep(record, start_hz, step_hz, points, generator_attenuation,
                             kv::host::FrontEndOrDefault(front_end), levels_db, frequencies_hz);
  });
}

}  // extern "C"
