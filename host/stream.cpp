#include "host/stream.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "host/presence.h"
#include "host/result_text.h"
#include "host/tune_plan.h"
#include "kv_api.h"

namespace kv::host {
namespace {

constexpr int kPacketPairs = KVHOST_STREAM_PACKET_PAIRS;
// A receiver that sends no whole packet this many times in a row, or for this
// long, has stopped for good: each restart after a stall takes up to the
// library's 2 s wait for the stream header, so it is given up on in seconds.
constexpr int kMaxMissingInARow = 8;
constexpr auto kMaxSilence = std::chrono::seconds(3);

// The records a stream runs on, guarded by the receivers' lock.
std::array<bool, KVAPI_MAX_DEVICES>& Streaming() {
  static std::array<bool, KVAPI_MAX_DEVICES> streaming{};
  return streaming;
}

}  // namespace

bool RecordStreams(int record) {
  return record >= 0 && record < KVAPI_MAX_DEVICES && Streaming()[static_cast<std::size_t>(record)];
}

Stream::Stream(int record, double rateHz, const KvHostFrontEnd& frontEnd, bool atLoCentre)
    : record_(record),
      rateHz_(rateHz),
      frontEnd_(frontEnd),
      atLoCentre_(atLoCentre),
      i_(kPacketPairs),
      q_(kPacketPairs) {}

Stream::~Stream() { Stop(); }

Outcome Stream::Open(int record, double frequencyHz, double rateHz, const KvHostFrontEnd& frontEnd,
                     bool atLoCentre, std::unique_ptr<Stream>* stream) {
  std::unique_ptr<Stream> made(new Stream(record, rateHz, frontEnd, atLoCentre));
  if (const Outcome applied = made->Apply(frequencyHz); applied.result != KVHOST_OK) return applied;
  *stream = std::move(made);
  return {};
}

Outcome Stream::Apply(double frequencyHz) {
  KvHostTunePlan plan{};
  if (const Outcome planned = PlanTune(KVHOST_USE_STREAM, frequencyHz, frequencyHz, rateHz_,
                                       frontEnd_, &plan);
      planned.result != KVHOST_OK) {
    return planned;
  }
  if (const Outcome tuned = Tune(record_, &plan); tuned.result != KVHOST_OK) return tuned;
  plan_ = plan;
  configuration_ = Configurations(record_);
  tune_.reset();
  if (!atLoCentre_ && FineTune::Accepts(plan_.shift_hz, plan_.sample_rate_hz)) {
    tune_.emplace(plan_.shift_hz, plan_.sample_rate_hz);
  }
  return {};
}

Outcome Stream::Start() {
  if (running_) return {};
  // A measurement since this stream tuned has set the receiver otherwise.
  if (Configurations(record_) != configuration_) {
    if (const Outcome applied = Apply(plan_.low_hz); applied.result != KVHOST_OK) return applied;
  }
  const int started = KVAPI_StartStreamingData(record_);
  if (started != KVAPI_OK) return FromLibrary(started, "the start of the stream");
  running_ = true;
  Streaming()[static_cast<std::size_t>(record_)] = true;
  // A stream started again does not continue the samples before.
  gapDue_ = startedBefore_;
  startedBefore_ = true;
  restartDue_ = false;
  missingInARow_ = 0;
  lastWhole_ = Clock::now();
  // The clock's origin of the pairs counted so far, so that a stream started
  // again goes on counting from where it stopped.
  origin_ = lastWhole_ - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(pairs_) / plan_.sample_rate_hz));
  return {};
}

void Stream::Stop() {
  if (!running_) return;
  KVAPI_StopStreamingData(record_);
  running_ = false;
  Streaming()[static_cast<std::size_t>(record_)] = false;
}

Outcome Stream::SetFrequency(double frequencyHz) {
  const bool wasRunning = running_;
  Stop();
  if (const Outcome applied = Apply(frequencyHz); applied.result != KVHOST_OK) return applied;
  return wasRunning ? Start() : Outcome{};
}

int Stream::ReadRaw(KvHostPacket* packet, int timeoutMs) {
  if (!running_) return KVHOST_ARGUMENT;
  const Clock::time_point begin = Clock::now();
  for (;;) {
    int result;
    if (restartDue_) {
      // After a stall the library's stream must be stopped and started again.
      KVAPI_StopStreamingData(record_);
      result = KVAPI_StartStreamingData(record_);
      restartedDue_ = true;
      restartDue_ = result != KVAPI_OK;
      if (result == KVAPI_OK) continue;
    } else {
      result = KVAPI_GetStreamingPacket(i_.data(), q_.data(), record_);
    }
    const Clock::time_point now = Clock::now();
    if (result == KVAPI_OK || result == KVAPI_ERR_PACKET_LOST) {
      const bool gap = gapDue_ || result == KVAPI_ERR_PACKET_LOST;
      std::uint64_t lost = 0;
      if (gap) {
        // The samples the receiver has made since the stream's origin by the
        // host's clock, less those counted and the packet in hand: at least a
        // packet. The count keeps to the clock, so a gap estimated too long
        // (the packet in hand may have waited in the pipe) makes the next one
        // shorter.
        const double made =
            std::chrono::duration<double>(now - origin_).count() * plan_.sample_rate_hz;
        lost = static_cast<std::uint64_t>(std::max(
            static_cast<double>(kPacketPairs),
            std::round(made - static_cast<double>(pairs_) - kPacketPairs)));
      }
      if (packet != nullptr) {
        *packet = KvHostPacket{};
        packet->first_pair = pairs_ + lost;
        packet->lost_pairs = lost;
        packet->gap = gap ? 1 : 0;
        packet->restarted = restartedDue_ ? 1 : 0;
      }
      pairs_ += lost + kPacketPairs;
      if (tune_) tune_->Shift(i_.data(), q_.data(), 0, static_cast<std::size_t>(lost));
      gapDue_ = restartedDue_ = false;
      missingInARow_ = 0;
      lastWhole_ = now;
      return KVHOST_OK;
    }
    if (result == KVAPI_ERR_LINK || result == KVAPI_ERR_DEVICE_INDEX) {
      Stop();
      return KVHOST_GONE;
    }
    if (result != KVAPI_ERR_PACKET_INCOMPLETE) {
      Stop();
      return KVHOST_FAILED;
    }
    // No whole packet in the library's time: a gap, and a restart before the next.
    restartDue_ = true;
    gapDue_ = true;
    if (++missingInARow_ >= kMaxMissingInARow || now - lastWhole_ >= kMaxSilence) {
      Stop();
      return ReceiverListed(record_) ? KVHOST_NO_DATA : KVHOST_GONE;
    }
    if (timeoutMs >= 0 && now - begin >= std::chrono::milliseconds(timeoutMs)) {
      return KVHOST_TIMEOUT;
    }
  }
}

int Stream::Read(int* i, int* q, KvHostPacket* packet, int timeoutMs) {
  if (i == nullptr || q == nullptr) return KVHOST_ARGUMENT;
  const int result = ReadRaw(packet, timeoutMs);
  if (result != KVHOST_OK) return result;
  if (plan_.inverted != 0) {
    for (int& v : q_) v = -v;
  }
  if (tune_) tune_->Shift(i_.data(), q_.data(), i_.size(), 0);
  std::copy(i_.begin(), i_.end(), i);
  std::copy(q_.begin(), q_.end(), q);
  return KVHOST_OK;
}

int Stream::Read(float* iq, KvHostPacket* packet, int timeoutMs) {
  if (iq == nullptr) return KVHOST_ARGUMENT;
  const int result = ReadRaw(packet, timeoutMs);
  if (result != KVHOST_OK) return result;
  const float scale = static_cast<float>(1.0 / KVHOST_FULL_SCALE);
  const float qSign = plan_.inverted != 0 ? -scale : scale;
  for (int k = 0; k < kPacketPairs; ++k) {
    iq[2 * k] = static_cast<float>(i_[static_cast<std::size_t>(k)]) * scale;
    iq[2 * k + 1] = static_cast<float>(q_[static_cast<std::size_t>(k)]) * qSign;
  }
  if (tune_) tune_->Shift(iq, kPacketPairs, 0);
  return KVHOST_OK;
}

}  // namespace kv::host
