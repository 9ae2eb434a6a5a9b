// The RX stream: a reader thread takes the host stream's packets into a ring
// of buffers in the client's format, and the client's calls only wait on the ring.
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Time.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "soapy/front_end_plan.h"
#include "soapy/soapy_device.h"

namespace kv::soapy {
namespace {

// Buffers of one packet each: 135 ms of samples at the top rate, 2.2 s at
// the lowest, beyond what a client that keeps up leaves waiting.
constexpr std::size_t kRingSlots = 16;

// The longest the reader waits in the host layer for a packet at a time.
constexpr int kReadWaitMs = 100;

long long NanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

KvStream* AsStream(SoapySDR::Stream* stream) { return reinterpret_cast<KvStream*>(stream); }

}  // namespace

std::vector<std::string> KvDevice::getStreamFormats(int, size_t) const {
  return {SOAPY_SDR_CS16, SOAPY_SDR_CF32};
}

std::string KvDevice::getNativeStreamFormat(int, size_t, double& fullScale) const {
  fullScale = kFullScale;
  return SOAPY_SDR_CS16;
}

SoapySDR::Stream* KvDevice::setupStream(int direction, const std::string& format,
                                        const std::vector<size_t>& channels,
                                        const SoapySDR::Kwargs&) {
  if (direction != SOAPY_SDR_RX) throw std::runtime_error("kvapi: the receiver has no TX channel");
  if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
    throw std::runtime_error("kvapi: the receiver has one RX channel, 0");
  if (format != SOAPY_SDR_CS16 && format != SOAPY_SDR_CF32)
    throw std::runtime_error("kvapi: stream format " + format + " not offered (CS16 or CF32)");
  std::lock_guard<std::mutex> guard(streamLock_);
  if (stream_) throw std::runtime_error("kvapi: the receiver has one stream, already set up");
  stream_ = std::make_unique<KvStream>();
  stream_->floatSamples = format == SOAPY_SDR_CF32;
  stream_->bytesPerPair = stream_->floatSamples ? 2 * sizeof(float) : 2 * sizeof(std::int16_t);
  stream_->ring.slots.resize(kRingSlots);
  for (Ring::Slot& slot : stream_->ring.slots)
    slot.data.resize(kPacketPairs * stream_->bytesPerPair);
  return reinterpret_cast<SoapySDR::Stream*>(stream_.get());
}

void KvDevice::closeStream(SoapySDR::Stream* stream) {
  std::lock_guard<std::mutex> guard(streamLock_);
  if (!stream_ || AsStream(stream) != stream_.get()) return;
  StopStream(stream_.get());
  stream_.reset();
}

size_t KvDevice::getStreamMTU(SoapySDR::Stream*) const { return kPacketPairs; }

int KvDevice::activateStream(SoapySDR::Stream* stream, int flags, long long, size_t) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> guard(streamLock_);
  if (!stream_ || AsStream(stream) != stream_.get()) return SOAPY_SDR_STREAM_ERROR;
  if (reader_.joinable()) return 0;
  {
    LibraryCall call;
    streaming_ = true;
    try {
      ApplySettings(Current());
    } catch (const std::exception& e) {
      SoapySDR::logf(SOAPY_SDR_ERROR, "%s", e.what());
      streaming_ = false;
      return SOAPY_SDR_STREAM_ERROR;
    }
  }
  Ring& ring = stream_->ring;
  {
    std::lock_guard<std::mutex> ringGuard(ring.lock);
    // Buffers the client still holds stay its own; the rest are of the last run.
    ring.occupied = ring.handedOut;
    ring.active = true;
    ring.failed = false;
    ring.dropped = false;
    for (Ring::Slot& slot : ring.slots) slot.afterGap = false;
  }
  activatedAt_ = std::chrono::steady_clock::now();
  stopReader_ = false;
  reader_ = std::thread([this, s = stream_.get()] { ReadPackets(s); });
  return 0;
}

int KvDevice::deactivateStream(SoapySDR::Stream* stream, int flags, long long) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> guard(streamLock_);
  if (!stream_ || AsStream(stream) != stream_.get()) return SOAPY_SDR_STREAM_ERROR;
  StopStream(stream_.get());
  return 0;
}

void KvDevice::StopStream(KvStream* stream) {
  {
    // Set with the lock held, so that a reader waiting for a host stream sees it.
    LibraryCall call;
    stopReader_ = true;
  }
  streamResumed_.notify_all();
  if (reader_.joinable()) reader_.join();
  {
    LibraryCall call;
    KvHost_StreamFree(hostStream_);
    hostStream_ = nullptr;
    streaming_ = false;
  }
  std::lock_guard<std::mutex> ringGuard(stream->ring.lock);
  stream->ring.active = false;
  stream->ring.filled.notify_all();
}

int KvDevice::ReadPacket(const KvStream& stream, int* i, int* q, std::byte* out,
                         KvHostPacket* place) {
  if (stream.floatSamples) {
    float* pairs = reinterpret_cast<float*>(out);
    const int result = KvHost_StreamReadFloat(hostStream_, pairs, place, kReadWaitMs);
    if (result == KVHOST_OK && fineTune_)
      KvHost_FineTuneFloat(fineTune_.get(), pairs, kPacketPairs, place->lost_pairs);
    return result;
  }
  const int result = KvHost_StreamReadInt(hostStream_, i, q, place, kReadWaitMs);
  if (result != KVHOST_OK) return result;
  if (fineTune_) KvHost_FineTuneInt(fineTune_.get(), i, q, kPacketPairs, place->lost_pairs);
  CopyPairsCs16(i, q, kPacketPairs, reinterpret_cast<std::int16_t*>(out));
  return result;
}

void KvDevice::ReadPackets(KvStream* stream) {
  std::vector<int> i(kPacketPairs);
  std::vector<int> q(kPacketPairs);
  std::vector<std::byte> packet(kPacketPairs * stream->bytesPerPair);
  Ring& ring = stream->ring;
  // The samples' times: pair `first_pair - firstPair` of the host's stream
  // at `rate` after `anchorNs`. The host counts the pairs lost at a gap; a
  // stream made anew (another setting) counts from 0 again, and its anchor
  // is the host's clock since the activation, which its start came after.
  long long anchorNs = 0;
  unsigned long long firstPair = 0;
  double rate = 0.0;
  long long nextNs = 0;  // the time of the pair after the last one taken
  unsigned long streamTimed = 0;
  bool gap = false;
  while (!stopReader_) {
    std::unique_lock<std::mutex> library = ReadersTurn();
    if (hostStream_ == nullptr) {
      // Failed, or refused a setting: a setting that takes starts it again.
      streamResumed_.wait(library, [&] { return stopReader_ || hostStream_ != nullptr; });
      continue;
    }
    if (stopReader_) break;
    KvHostPacket place{};
    const int result = ReadPacket(*stream, i.data(), q.data(), packet.data(), &place);
    if (result == KVHOST_TIMEOUT) continue;
    if (result != KVHOST_OK) {
      if (!linkLostTold_) {
        SoapySDR::logf(SOAPY_SDR_ERROR, "kvapi: reading the stream of receiver %s: %s",
                       serial_.c_str(), KvHost_ResultText(result));
        linkLostTold_ = true;
      }
      KvHost_StreamFree(hostStream_);
      hostStream_ = nullptr;
      library.unlock();
      std::lock_guard<std::mutex> ringGuard(ring.lock);
      ring.failed = true;
      ring.filled.notify_all();
      continue;
    }
    if (streamTimed != streamsOpened_) {
      anchorNs = streamTimed == 0 ? 0 : std::max(nextNs, NanosecondsSince(activatedAt_));
      gap = gap || streamTimed != 0;
      firstPair = place.first_pair;
      rate = SampleRateHz(settings_.clockFamily, settings_.decimation);
      streamTimed = streamsOpened_;
    }
    library.unlock();
    const auto ticks = static_cast<long long>(place.first_pair - firstPair);
    nextNs = anchorNs + SoapySDR::ticksToTimeNs(ticks + kPacketPairs, rate);
    gap = gap || place.gap != 0;

    std::lock_guard<std::mutex> ringGuard(ring.lock);
    ring.failed = false;
    if (ring.occupied == ring.slots.size()) {
      ring.dropped = true;
      continue;
    }
    Ring::Slot& slot = ring.slots[(ring.oldest + ring.occupied) % ring.slots.size()];
    std::memcpy(slot.data.data(), packet.data(), packet.size());
    slot.pairs = kPacketPairs;
    slot.anchorNs = anchorNs;
    slot.ticks = ticks;
    slot.rate = rate;
    slot.afterGap = gap || ring.dropped;
    slot.released = false;
    gap = false;
    ring.dropped = false;
    ++ring.occupied;
    ring.filled.notify_one();
  }
}

size_t KvDevice::getNumDirectAccessBuffers(SoapySDR::Stream* stream) {
  return AsStream(stream)->ring.slots.size();
}

int KvDevice::getDirectAccessBufferAddrs(SoapySDR::Stream* stream, size_t handle, void** buffs) {
  Ring& ring = AsStream(stream)->ring;
  if (handle >= ring.slots.size()) return SOAPY_SDR_NOT_SUPPORTED;
  buffs[0] = ring.slots[handle].data.data();
  return 0;
}

int KvDevice::acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs,
                                int& flags, long long& timeNs, long timeoutUs) {
  Ring& ring = AsStream(stream)->ring;
  flags = 0;
  timeNs = 0;
  std::unique_lock<std::mutex> guard(ring.lock);
  const auto waiting = [&] { return ring.handedOut < ring.occupied; };
  // A failed link keeps the reads to their time-out: a client that reads
  // again at once on an error would spin.
  ring.filled.wait_for(guard, std::chrono::microseconds(std::max(timeoutUs, 0L)),
                       [&] { return waiting() || !ring.active; });
  if (!waiting()) return ring.active && !ring.failed ? SOAPY_SDR_TIMEOUT : SOAPY_SDR_STREAM_ERROR;
  handle = (ring.oldest + ring.handedOut) % ring.slots.size();
  Ring::Slot& slot = ring.slots[handle];
  if (slot.afterGap) {
    // Said once; the buffer after the gap comes with the next call.
    slot.afterGap = false;
    flags = SOAPY_SDR_END_ABRUPT;
    return SOAPY_SDR_OVERFLOW;
  }
  ++ring.handedOut;
  buffs[0] = slot.data.data();
  flags = SOAPY_SDR_HAS_TIME;
  timeNs = slot.anchorNs + SoapySDR::ticksToTimeNs(slot.ticks, slot.rate);
  return static_cast<int>(slot.pairs);
}

void KvDevice::releaseReadBuffer(SoapySDR::Stream* stream, size_t handle) {
  Ring& ring = AsStream(stream)->ring;
  std::lock_guard<std::mutex> guard(ring.lock);
  if (handle >= ring.slots.size()) return;
  ring.slots[handle].released = true;
  // Buffers go back in the order they were filled, whatever the order of release.
  while (ring.handedOut > 0 && ring.slots[ring.oldest].released) {
    ring.slots[ring.oldest].released = false;
    ring.oldest = (ring.oldest + 1) % ring.slots.size();
    --ring.occupied;
    --ring.handedOut;
  }
}

int KvDevice::readStream(SoapySDR::Stream* stream, void* const* buffs, size_t numElems, int& flags,
                         long long& timeNs, long timeoutUs) {
  KvStream* s = AsStream(stream);
  if (!s->partial) {
    const void* taken[1] = {nullptr};
    const int result = acquireReadBuffer(stream, s->partialHandle, taken, flags, timeNs, timeoutUs);
    if (result < 0) return result;
    s->partial = true;
    s->partialOffset = 0;
  }
  Ring::Slot* slot;
  {
    std::lock_guard<std::mutex> guard(s->ring.lock);
    slot = &s->ring.slots[s->partialHandle];
  }
  // The slot is the client's until released: the reader does not write it.
  const std::size_t count = std::min(numElems, slot->pairs - s->partialOffset);
  std::memcpy(buffs[0], slot->data.data() + s->partialOffset * s->bytesPerPair,
              count * s->bytesPerPair);
  flags = SOAPY_SDR_HAS_TIME;
  const auto offset = static_cast<long long>(s->partialOffset);
  timeNs = slot->anchorNs + SoapySDR::ticksToTimeNs(slot->ticks + offset, slot->rate);
  s->partialOffset += count;
  if (s->partialOffset < slot->pairs) {
    flags |= SOAPY_SDR_MORE_FRAGMENTS;
  } else {
    s->partial = false;
    releaseReadBuffer(stream, s->partialHandle);
  }
  return static_cast<int>(count);
}

}  // namespace kv::soapy
