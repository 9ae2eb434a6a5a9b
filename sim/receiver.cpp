/*
 * Plays one receiver of the scene behind its data, command and generator ports. Bytes written to
 * the command port are joined into frames for the firmware model, whose replies wait for a read of
 * that port; samples come from the producer and wait in its queue for a read of the data port.
 * Reads, writes and queries take the mutex, apply faults that have fallen due and, where samples
 * are concerned, may first bring the producer up to the present. Helpers such as Advance and
 * CheckFaults take no lock and rely on the caller holding it.
 */
#include "sim/receiver.h"

#include <algorithm>
#include <cmath>
#include <limits>


namespace kv::sim {
namespace {

std::size_t PortIndex(Port port) { return static_cast<std::size_t>(port); }

// The raw bytes of a frame that did not decode, without its terminator.
std::size_t RawLength(const protocol::SlipDecoder& frames) {
  const std::size_t n = frames.rawSize();
  return n > 0 && frames.raw()[n - 1] == protocol::kSlipEnd ? n - 1 : n;
}

// Mixes the serial into the scene's seed, so that receivers of one scene differ in their noise
// while the same seed and serial give the same result again. Unsigned overflow wraps by
// definition, and the cast makes the result independent of whether char is signed.
std::uint64_t NoiseSeed(std::uint64_t sceneSeed, const std::string& serial) {
  std::uint64_t h = sceneSeed;
  for (char c : serial) h = h * 1099511628211ull + static_cast<std::uint8_t>(c);
  return h;
}

}  // namespace

std::string UnplugMarkerPath(const std::string& runtimeDir, const std::string& serial) {
  return runtimeDir + "/sim-unplugged-" + serial + ".lock";
}

// Some initialisers read scene_ and spec_, so these must be declared ahead of the members built
// from them; the order written here does not decide it. An index outside the scene's receivers
// makes at() throw.
Receiver::Receiver(std::shared_ptr<const Scene> scene, std::size_t index,
                   std::shared_ptr<Trace> trace, std::string runtimeDir)
    : scene_(std::move(scene)),
      spec_(scene_->receivers.at(index)),
      trace_(std::move(trace)),
      runtimeDir_(std::move(runtimeDir)),
      epoch_(std::chrono::steady_clock::now()),
      producer_(scene_->pace, kDataQueueBytes, this),
      firmware_(spec_, &producer_, &replies_),
      maker_(NoiseSeed(scene_->seed, spec_.serial)) {
  if (hasGenerator()) {
    generator_.emplace();
    firmware_.AttachGenerator(&*generator_);
  }
}

Receiver::~Receiver() = default;

double Receiver::WallSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

double Receiver::Now() {
  return scene_->pace == Pace::Unpaced ? producer_.VirtualClock() : WallSeconds();
}

std::uint64_t Receiver::TraceMs() const {
  return static_cast<std::uint64_t>(std::max(0.0, WallSeconds() * 1000.0));
}

// The first opening of any port restarts the epoch, so times count from then and not from
// construction. The EEPROM image is made when the command port is first opened and kept for later
// openings.
void Receiver::Opened(Port port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    epoch_ = std::chrono::steady_clock::now();
    opened_ = true;
  }
  if (port == Port::Command && !eeprom_) {
    eeprom_ = std::make_unique<EepromImage>(runtimeDir_, spec_.serial, spec_.referenceErrorPpm);
    firmware_.AttachEeprom(eeprom_.get());
  }
}

std::uint64_t Receiver::Generation(Port port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_[PortIndex(port)];
}

bool Receiver::OnBus() {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckFaults();
  return !unplugged_;
}

// Polled from the port calls, so a fault takes effect at the first such call after it is due. Time
// counts from the first data request: with that at 2.0 s and unplugAfterMs at 500, the first call
// from 2.5 s on unplugs. The fired flags stay set, so a fault does not repeat after the port is
// cycled.
void Receiver::CheckFaults() {
  if (!faultClockStart_) return;
  const double elapsedMs = (WallSeconds() - *faultClockStart_) * 1000.0;
  const Faults& f = scene_->faults;
  if (f.unplugAfterMs && !unplugFired_ && elapsedMs >= *f.unplugAfterMs) {
    unplugFired_ = true;
    LeaveBus();
  }
  if (f.stallAfterMs && !stallFired_ && elapsedMs >= *f.stallAfterMs) {
    stallFired_ = true;
    stalled_ = true;
    // The moment the stall was due, not when it was noticed: due at 2.5 s and noticed at 2.7 s, a
    // real-time Advance still makes the data up to 2.5 s and no more.
    stallAt_ = *faultClockStart_ + *f.stallAfterMs / 1000.0;
  }
  // A stall with an end: what fell due meanwhile is made at the next Advance,
  // so it arrives all at once, late.
  if (stalled_ && f.stallForMs && elapsedMs >= *f.stallAfterMs + *f.stallForMs) stalled_ = false;
}

void Receiver::LeaveBus() {
  unplugged_ = true;
  // Stopping comes before clearing, so that the queue stays empty afterwards.
  producer_.Stop(Now());
  producer_.queue().Clear();
  replies_.clear();
  // Other processes learn of it from the lock on the marker file.
  if (!unplugLock_.held()) unplugLock_.Acquire(UnplugMarkerPath(runtimeDir_, spec_.serial));
}

void Receiver::ReturnToBus() {
  unplugged_ = false;
  unplugLock_.Release();
}

// In real time a stall freezes the clock at stallAt_. At other paces no wall time is passed on
// that could be frozen, so the producer is not called at all.
void Receiver::Advance() {
  if (scene_->pace == Pace::Realtime) {
    double now = WallSeconds();
    if (stalled_) now = std::min(now, stallAt_);
    producer_.Advance(now);
  } else if (!stalled_) {
    producer_.Advance(0);
  }
  const std::uint64_t dropped = producer_.TakeDropped();
  if (dropped > 0 && trace_) trace_->Dropped(TraceMs(), spec_.serial, dropped);
}

bool Receiver::Write(Port port, const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckFaults();
  // Handled ahead of the unplugged test, so the generator goes on taking commands while the
  // receiver is off the bus.
  if (port == Port::Generator) {
    DecodeFrames(generatorFrames_, "tg", bytes, count, &Receiver::GeneratorCommand);
    return true;
  }
  if (unplugged_) return false;
  if (port == Port::Data) return true;  // the data interface takes no commands
  DecodeFrames(commandFrames_, "cmd", bytes, count, &Receiver::Command);
  return true;
}

// The decoder outlives the call and keeps its state, so a frame may be split over several writes.
// A malformed frame goes to the trace and not to the handler.
void Receiver::DecodeFrames(protocol::SlipDecoder& frames, const char* interfaceName,
                            const std::uint8_t* bytes, std::size_t count,
                            void (Receiver::*handle)(const std::uint8_t*, std::size_t)) {
  for (std::size_t i = 0; i < count; ++i) {
    switch (frames.Push(bytes[i])) {
      case protocol::SlipDecoder::Event::Frame:
        (this->*handle)(frames.frame(), frames.size());
        break;
      case protocol::SlipDecoder::Event::Malformed:
        if (trace_) {
          trace_->Command(TraceMs(), spec_.serial, interfaceName, frames.raw(), RawLength(frames),
                          true);
        }
        break;
      case protocol::SlipDecoder::Event::None:
        break;
    }
  }
}

void Receiver::Command(const std::uint8_t* bytes, std::size_t count) {
  // Data due under the old state are made before the state changes.
  Advance();
  if (Firmware::IsDataRequest(bytes[0]) && !faultClockStart_) faultClockStart_ = WallSeconds();
  const bool used = firmware_.Handle(bytes, count, Now());
  // Follows Handle because the command may have changed the sample rate, which is derived from the
  // firmware's tuning.
  producer_.Retime();
  if (trace_) trace_->Command(TraceMs(), spec_.serial, "cmd", bytes, count, !used);
}

void Receiver::GeneratorCommand(const std::uint8_t* bytes, std::size_t count) {
  Advance();
  const bool used = generator_ && generator_->Command(bytes, count);
  if (trace_) trace_->Command(TraceMs(), spec_.serial, "tg", bytes, count, !used);
}

// False means unplugged; true with *got at 0 means that nothing is waiting. Replies that do not
// fit into count stay queued for the next read.
bool Receiver::Read(Port port, std::uint8_t* out, std::size_t count, std::size_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  *got = 0;
  CheckFaults();
  if (port == Port::Generator) return true;  // the generator never answers
  if (unplugged_) return false;
  if (port == Port::Data) {
    Advance();
    *got = producer_.queue().Pop(out, count);
    return true;
  }
  const std::size_t n = std::min(count, replies_.size());
  std::copy(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n), out);
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
  *got = n;
  return true;
}

bool Receiver::Queued(Port port, std::size_t* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  *bytes = 0;
  CheckFaults();
  if (port == Port::Generator) return true;
  if (unplugged_) return false;
  if (port == Port::Data) {
    Advance();
    *bytes = producer_.queue().size();
  } else {
    *bytes = replies_.size();
  }
  return true;
}

bool Receiver::SecondsUntilQueued(Port port, std::size_t bytes, double* seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  *seconds = std::numeric_limits<double>::infinity();
  CheckFaults();
  if (port == Port::Generator) return true;
  if (unplugged_) return false;
  if (port == Port::Command) {
    // Replies are queued as the commands are taken: what is not there, will not come.
    if (replies_.size() >= bytes) *seconds = 0;
    return true;
  }
  Advance();
  if (producer_.queue().size() >= bytes) {
    *seconds = 0;
  } else if (!stalled_) {
    // Not there yet: never 0, which means "there now".
    constexpr double kSoon = 1e-4;
    *seconds = std::max(kSoon, producer_.SecondsUntil(bytes, WallSeconds()));
  }
  return true;
}

bool Receiver::Loss(Port port, std::size_t* before, std::uint64_t* lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  *before = 0;
  *lost = 0;
  CheckFaults();
  if (port == Port::Generator) return true;
  if (unplugged_) return false;
  if (port == Port::Data) {
    producer_.queue().Loss(before, lost);
  } else {
    *before = replies_.size();
  }
  return true;
}

bool Receiver::Purge(Port port) {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckFaults();
  if (port == Port::Generator) return true;
  if (unplugged_) return false;
  if (port == Port::Data) {
    // Makes what is due up to now so that it is purged too; otherwise it would turn up at the next
    // read as if it were fresh.
    Advance();
    producer_.queue().Clear();
  } else {
    replies_.clear();
  }
  return true;
}

void Receiver::CyclePort(Port port) {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckFaults();
  if (port == Port::Generator) {
    ++generation_[PortIndex(Port::Generator)];
    return;
  }
  // Both interfaces of the receiver sit on one USB device: both re-enumerate.
  ++generation_[PortIndex(Port::Data)];
  ++generation_[PortIndex(Port::Command)];
  producer_.Stop(Now());
  producer_.queue().Clear();
  replies_.clear();
  // A half-received frame must not be joined to the first bytes sent after the cycle.
  commandFrames_ = protocol::SlipDecoder();
  stalled_ = false;
  if (unplugged_) ReturnToBus();
}

double Receiver::SampleRate(const Segment& segment) {
  return firmware_.CurrentTuning(&segment).SampleRate();
}

// Mixer products and noise level are worked out again only when the tuning or the generator state
// has changed; the scene is const and needs no check. Anything new they come to depend on must
// join Cache and the comparison, or stale components would be used. No lock is taken: a call from
// within Advance already holds mutex_, and std::mutex is not recursive.
void Receiver::MakePairs(const Segment& segment, double t0, double sampleRate, std::size_t count,
                         std::uint8_t* out) {
  Cache now;
  now.tuning = firmware_.CurrentTuning(&segment);
  if (generator_) {
    // A frequency stored in the segment outranks the generator's present one and counts as
    // switched on even if the output is now off. The level is the generator's present one in both
    // cases.
    now.generatorOn = segment.generatorHz.has_value() || generator_->outputOn();
    now.generatorHz = segment.generatorHz.value_or(generator_->frequencyHz());
    now.generatorDbm = generator_->OutputDbm();
  }
  const bool same = cache_ && cache_->tuning == now.tuning &&
                    cache_->generatorOn == now.generatorOn &&
                    cache_->generatorHz == now.generatorHz &&
                    cache_->generatorDbm == now.generatorDbm;
  if (!same) {
    std::vector<InputSignal> inputs;
    for (const Signal& s : scene_->signals) inputs.push_back({s.freqHz, s.levelDbm, s.fm, s.am});
    if (now.generatorOn) {
      // The network's loss at this frequency comes off the generator's level: -20 dBm through 30
      // dB arrives as -50 dBm.
      inputs.push_back({now.generatorHz,
                        now.generatorDbm - scene_->network.LossDb(now.generatorHz), {}, {}});
    }
    components_ = MixerProducts(inputs, now.tuning, scene_->imageRejectionDb);
    noiseDbfs_ = NoisePowerDbfs(scene_->noiseDbmHz, now.tuning);
    cache_ = now;
  }
  maker_.Generate(components_, noiseDbfs_, t0, sampleRate, count, out);
}

}  // namespace kv::sim
