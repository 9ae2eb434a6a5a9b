// The RX stream: a reader thread takes the library's packets into a ring of
// buffers in the client's format, and the client's calls only wait on the ring.
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Time.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "kv_api.h"
#include "soapy/front_end_plan.h"
#include "soapy/soapy_device.h"

namespace kv::soapy {
namespace {

// Buffers of one packet each: 135 ms of samples at the top rate, 2.2 s at
// the lowest, beyond what a client that keeps up leaves waiting.
constexpr std::size_t kRingSlots = 16;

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
  for (Ring::Slot& slot : stream_->ring.slots) slot.data.resize(kPacketPairs * stream_->bytesPerPair);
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
    if (KVAPI_StartStreamingData(record_) != KVAPI_OK) return SOAPY_SDR_STREAM_ERROR;
    streaming_ = true;
    restarted_ = false;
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
  stopReader_ = true;
  if (reader_.joinable()) reader_.join();
  {
    LibraryCall call;
    if (streaming_) KVAPI_StopStreamingData(record_);
    streaming_ = false;
  }
  std::lock_guard<std::mutex> ringGuard(stream->ring.lock);
  stream->ring.active = false;
  stream->ring.filled.notify_all();
}

void KvDevice::PreparePacket(const KvStream& stream, std::int32_t* i, std::int32_t* q,
                             std::byte* out) {
  const bool invert = settings_.inverted;
  if (stream.floatSamples) {
    float* pairs = reinterpret_cast<float*>(out);
    CopyPairsCf32(i, q, 0, kPacketPairs, invert, pairs);
    // Shifted as floats, without a second rounding.
    if (fineTune_) KvHost_FineTuneFloat(fineTune_.get(), pairs, kPacketPairs, 0);
    return;
  }
  if (invert) {
    for (int k = 0; k < kPacketPairs; ++k) q[k] = -q[k];
  }
  if (fineTune_) KvHost_FineTuneInt(fineTune_.get(), i, q, kPacketPairs, 0);
  CopyPairsCs16(i, q, 0, kPacketPairs, false, reinterpret_cast<std::int16_t*>(out));
}

void KvDevice::ReadPackets(KvStream* stream) {
  std::vector<std::int32_t> i(kPacketPairs);
  std::vector<std::int32_t> q(kPacketPairs);
  std::vector<std::byte> packet(kPacketPairs * stream->bytesPerPair);
  Ring& ring = stream->ring;
  // The samples' times: `ticks` samples at `rate` after `anchorNs`. A gap of
  // unknown length (the library's stream stopped and started again) moves the
  // anchor to the host's clock, since the restart emptied the pipe.
  long long anchorNs = 0;
  long long ticks = 0;
  double rate = 0.0;
  bool gap = false;
  while (!stopReader_) {
    std::unique_lock<std::mutex> library = ReadersTurn();
    if (stopReader_) break;
    int result = KVAPI_GetStreamingPacket(i.data(), q.data(), record_);
    if (result == KVAPI_ERR_PACKET_INCOMPLETE) {
      // The pump ends a stream that has gone quiet: start it again.
      KVAPI_StopStreamingData(record_);
      KVAPI_StartStreamingData(record_);
      restarted_ = true;
      continue;
    }
    if (result != KVAPI_OK && result != KVAPI_ERR_PACKET_LOST) {
      if (!linkLostTold_) {
        SoapySDR::logf(SOAPY_SDR_ERROR, "kvapi: reading the stream of receiver %s: %s",
                       serial_.c_str(), KvHost_LibraryResultText(result));
        linkLostTold_ = true;
      }
      library.unlock();
      std::lock_guard<std::mutex> ringGuard(ring.lock);
      ring.failed = true;
      ring.filled.notify_all();
      return;
    }
    const double packetRate = SampleRateHz(settings_.clockFamily, settings_.decimation);
    if (restarted_ || packetRate != rate) {
      const long long before = anchorNs + SoapySDR::ticksToTimeNs(ticks, rate > 0 ? rate : 1.0);
      anchorNs = restarted_ ? std::max(before, NanosecondsSince(activatedAt_)) : before;
      ticks = 0;
      rate = packetRate;
      gap = gap || restarted_;
      restarted_ = false;
    }
    if (result == KVAPI_ERR_PACKET_LOST) {
      // Whole packets went missing, at least one: the time moves on by one.
      ticks += kPacketPairs;
      gap = true;
    }
    PreparePacket(*stream, i.data(), q.data(), packet.data());
    library.unlock();

    std::lock_guard<std::mutex> ringGuard(ring.lock);
    if (ring.occupied == ring.slots.size()) {
      ring.dropped = true;
    } else {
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
    ticks += kPacketPairs;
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
  timeNs = slot->anchorNs +
           SoapySDR::ticksToTimeNs(slot->ticks + static_cast<long long>(s->partialOffset), slot->rate);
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
