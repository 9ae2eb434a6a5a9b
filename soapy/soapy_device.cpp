/*
 * Presents one receiver as a SoapySDR device with one RX channel and one stream. Changes the
 * receiver must hear of stop a running stream, apply an edited copy of the settings and start the
 * stream again; the copy is published once the library has accepted it. readStream fetches a
 * packet into the device's own buffer and hands it out in pieces. One process-wide lock serialises
 * the library calls and guards the stream state, while a second, short one guards the published
 * settings, so getters need not wait for the library.
 */
#include "soapy/soapy_device.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kv_api.h"
#include "kv_host.h"
#include "soapy/front_end_plan.h"

namespace kv::soapy {
namespace {

constexpr const char* kDriverKey = "kvapi";
constexpr const char* kRfElement = "RF";
constexpr const char* kBasebandElement = "BB";
constexpr const char* kAntenna = "RX";
constexpr const char* kAttElement = "ATT";
constexpr const char* kPreampElement = "PREAMP";
constexpr const char* kTemperatureSensor = "temperature";
constexpr const char* kSensitivitySetting = "sensitivity";
constexpr const char* kClockFamilySetting = "clock_family";
constexpr const char* kExternalReferenceSetting = "external_reference";
// Sensitivity codes of the receiver: reduced, nominal, raised gain.
constexpr int kSensitivityNominal = 1;
constexpr int kSensitivityRaised = 2;

// The stream handle SoapySDR passes back; the device keeps its state itself.
struct KvStream {};
// Just its address is used, as a non-null handle. All devices hand out the same one, so it cannot
// tell them apart.
KvStream theStream;

std::string ResultText(int result) {
  switch (result) {
    case KVAPI_ERR_LINK: return "the link to the receiver is gone (is its pump still running?)";
    case KVAPI_ERR_ILLEGAL_MODE: return "the receiver refused the setting";
    case KVAPI_ERR_NO_EXT_REF: return "no external 10 MHz reference is connected";
    case KVAPI_ERR_FREQUENCY: return "the LO cannot reach that frequency";
    default: return "result " + std::to_string(result);
  }
}

// For calls that report failure by exception. The stream functions return SoapySDR error codes
// instead and do not use it.
void Check(int result, const std::string& what) {
  if (result != KVAPI_OK) throw std::runtime_error("kvapi: " + what + ": " + ResultText(result));
}

// A packet that took longer than this part of a packet's time to come was
// waited for; the next is asked for this part of a packet's time before due.
constexpr int kCaughtUpFraction = 4;
constexpr int kAskEarlyFraction = 8;

bool IsRx(int direction) { return direction == SOAPY_SDR_RX; }

// Refuses a frequency outside the receiver's range, in the host layer's words.
void CheckFrequency(double frequency) {
  // The host layer checks a span, so a single frequency is passed as both of its ends.
  char message[160];
  if (KvHost_CheckRange(frequency, frequency, message, sizeof message) != KVHOST_OK)
    throw std::runtime_error(std::string("kvapi: ") + message);
}

std::string RateList(int clockFamily) {
  std::ostringstream text;
  // The default of 6 digits would print 486111.111 as 486111.
  text.precision(9);
  const std::vector<double> rates = SampleRates(clockFamily);
  for (size_t k = 0; k < rates.size(); ++k) text << (k > 0 ? ", " : "") << rates[k];
  return text.str();
}

// Who waits for the library lock besides the readers, and how many calls
// have had it since the start: a reader between two packets waits until no
// call waits or one has had its turn.
struct LibraryTurns {
  // Guards the two counters below. It may be taken while the library lock is held, never the other
  // way round.
  std::mutex lock;
  std::condition_variable changed;
  int callsWaiting = 0;
  unsigned long callsDone = 0;
};

LibraryTurns& Turns() {
  static LibraryTurns turns;
  return turns;
}

// Waits, without the library lock, for a reader's turn; false when `deadline`
// came first.
bool AwaitReadersTurn(std::chrono::steady_clock::time_point deadline) {
  LibraryTurns& turns = Turns();
  std::unique_lock<std::mutex> guard(turns.lock);
  // Remembering the count lets the reader go on after one finished call even if more are waiting:
  // with two waiting and 7 done, it proceeds at 8. Calls thus cannot starve a reader, nor a reader
  // the calls.
  const unsigned long done = turns.callsDone;
  // The condition is tested before the clock matters, so a read with a time-out of 0 still gets
  // its turn when no call is waiting.
  return turns.changed.wait_until(guard, deadline, [&] {
    return turns.callsWaiting == 0 || turns.callsDone != done;
  });
}

}  // namespace

std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

// Announces itself before blocking on the library lock, so that a reader between two packets steps
// aside instead of taking the lock again at once.
LibraryCall::LibraryCall() {
  LibraryTurns& turns = Turns();
  {
    // This guard must end before the library lock is taken. Holding it while waiting there would
    // deadlock with a call that has the library lock and wants the counters.
    std::lock_guard<std::mutex> guard(turns.lock);
    ++turns.callsWaiting;
  }
  lock_ = std::unique_lock<std::mutex>(LibraryLock());
  std::lock_guard<std::mutex> guard(turns.lock);
  // Nobody is woken here: the library lock is now taken, and a reader would only block on it.
  // Unlock does the waking.
  --turns.callsWaiting;
}

LibraryCall::~LibraryCall() { Unlock(); }

// A second call does nothing, so the destructor can follow an early Unlock without counting the
// same call twice.
void LibraryCall::Unlock() {
  if (!lock_.owns_lock()) return;
  // Released before the count goes up, so that a woken reader is not held up by this call.
  lock_.unlock();
  LibraryTurns& turns = Turns();
  {
    std::lock_guard<std::mutex> guard(turns.lock);
    ++turns.callsDone;
  }
  turns.changed.notify_all();
}

// packetOffset_ starts at the end of the packet, which means that the buffer is empty and the
// first read has to fetch. The device is selected before the preamplifier is asked about, because
// that query names no record. The first ApplySettings uses the full configuration; later changes
// use the fast one.
KvDevice::KvDevice(int record, std::string serial, std::string label)
    : record_(record),
      serial_(std::move(serial)),
      label_(std::move(label)),
      packetI_(kPacketPairs),
      packetQ_(kPacketPairs),
      packetOffset_(kPacketPairs) {
  LibraryCall call;
  Check(KVAPI_SelectDevice(record_), "select");
  preampAvailable_ = KVAPI_IsPreampAvailable() != 0;
  ApplySettings(Settings{}, true);
}

KvDevice::~KvDevice() {
  LibraryCall call;
  // The pump stays with its record so that the next make() of this receiver
  // in the process starts at once; it ends itself with the process.
  if (streaming_) KVAPI_StopStreamingData(record_);
  ReleaseRecord(record_);
}

// For callers without the library lock. Settings are written only with that lock held, so code
// that holds it reads settings_ directly.
KvDevice::Settings KvDevice::Current() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return settings_;
}

// The caller must hold the library lock as well; settingsLock_ alone protects just the copying
// against Current.
void KvDevice::Publish(const Settings& next) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = next;
}

// Takes its own copy and publishes it last, so an exception from any check leaves the published
// settings and the shift as they were. The caller must hold the library lock and, after
// construction, have stopped the stream, which Reconfigure sees to.
void KvDevice::ApplySettings(Settings next, bool full) {
  Check(KVAPI_SelectDevice(record_), "select");
  const FrontEnd frontEnd = ChooseFrontEnd(next.wantedHz);
  const int configured =
      full ? KVAPI_Configure(next.attenuationDb, frontEnd.mixerBand, next.sensitivity,
                             next.decimation, frontEnd.ifPath, next.clockFamily)
           : KVAPI_ConfigureFast(next.attenuationDb, frontEnd.mixerBand, next.sensitivity,
                                 next.decimation, frontEnd.ifPath, next.clockFamily);
  Check(configured, "configure");
  if (preampAvailable_) KVAPI_SetPreamp(next.preampOn ? 1 : 0);
  // Goes in as the wanted frequency and comes back as the one the library reports for the LO
  // setting.
  double frequency = next.wantedHz;
  Check(KVAPI_SetupLO(&frequency, 0, record_),
        "tune to " + std::to_string(next.wantedHz) + " Hz");
  // The centre the samples truly have: the reported one less the part of the
  // IF that the reference's error moves.
  next.reachedHz = frequency + KvHost_CentreCorrection(record_, next.clockFamily, frontEnd.ifPath);
  // Needs reachedHz from the line above and may change the shift in `next`, so it stands between
  // the two.
  fineTune_ = FineTuneFor(&next);
  Publish(next);
}

// Builds the stage that shifts the samples in software and brings the shift in `next` into line
// with it. A null result means that samples pass unshifted.
KvDevice::FineTune KvDevice::FineTuneFor(Settings* next) {
  const double rate = SampleRateHz(next->clockFamily, next->decimation);
  // In this mode the shift makes up for what the LO missed: asked for 100000000 Hz and reaching
  // 100000120 Hz, it becomes -120 Hz.
  if (next->followOverall) next->basebandHz = next->overallHz - next->reachedHz;
  if (next->basebandHz == 0.0) return nullptr;
  FineTune stage(KvHost_FineTuneNew(next->basebandHz, rate));
  if (!stage) {
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "kvapi: a baseband shift of %.1f Hz is beyond half the rate of %.3f Hz; it is now 0",
                   next->basebandHz, rate);
    next->basebandHz = 0.0;
    // With the shift gone the overall frequency is no longer met, so getFrequency must report the
    // reached centre instead of the wish.
    next->followOverall = false;
  }
  return stage;
}

// Call it after the change, with the family from before. The decimation is kept when the family
// changes, so the rate moves without the client having asked for a rate.
void KvDevice::TellRate(int beforeFamily) const {
  if (settings_.clockFamily == beforeFamily) return;
  SoapySDR::logf(SOAPY_SDR_NOTICE, "kvapi: clock family %d: the sample rate is now %.3f Hz",
                 settings_.clockFamily, SampleRateHz(settings_.clockFamily, settings_.decimation));
}

// The edit works on a copy, so settings_ still describes the receiver if the library refuses. The
// caller must hold the library lock.
template <typename Edit>
void KvDevice::ChangeSettings(Edit edit) {
  Settings next = settings_;
  edit(next);
  Reconfigure([&] { ApplySettings(next, false); });
}

// Runs a change with the stream stopped. streaming_ stays true meanwhile, since it records that
// the client wants the stream, and it tells the guard below to start it again.
template <typename Change>
void KvDevice::Reconfigure(Change change) {
  if (streaming_) KVAPI_StopStreamingData(record_);
  // A refused setting leaves the stream running as it was.
  struct Restart {
    KvDevice* device;
    // As a destructor this runs after a normal return and also while an exception from the change
    // unwinds.
    ~Restart() {
      if (device->streaming_) {
        KVAPI_StartStreamingData(device->record_);
        device->StreamStarted();
      }
    }
  } restart{this};
  change();
}

// Drops what is left of a packet taken before the start, which may carry old settings, and clears
// the waiting time so that the next read asks at once.
void KvDevice::StreamStarted() {
  packetOffset_ = kPacketPairs;
  askAfter_ = {};
}

std::string KvDevice::getDriverKey() const { return kDriverKey; }
std::string KvDevice::getHardwareKey() const { return label_; }

SoapySDR::Kwargs KvDevice::getHardwareInfo() const {
  SoapySDR::Kwargs info;
  info["serial"] = serial_;
  info["record"] = std::to_string(record_);
  info["preamp"] = preampAvailable_ ? "yes" : "no";
  return info;
}

size_t KvDevice::getNumChannels(int direction) const { return IsRx(direction) ? 1 : 0; }
bool KvDevice::getFullDuplex(int, size_t) const { return false; }

// ---- streams ----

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
  if (!IsRx(direction)) throw std::runtime_error("kvapi: the receiver has no TX channel");
  // An empty channel list is accepted and means channel 0.
  if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
    throw std::runtime_error("kvapi: the receiver has one RX channel, 0");
  if (format != SOAPY_SDR_CS16 && format != SOAPY_SDR_CF32)
    throw std::runtime_error("kvapi: stream format " + format + " not offered (CS16 or CF32)");
  LibraryCall call;
  if (streamOpen_) throw std::runtime_error("kvapi: the receiver has one stream, already set up");
  streamOpen_ = true;
  // The format also decides where the baseband shift is applied: per packet for CS16, in the
  // client's buffer for CF32.
  streamFloat_ = format == SOAPY_SDR_CF32;
  return reinterpret_cast<SoapySDR::Stream*>(&theStream);
}

void KvDevice::closeStream(SoapySDR::Stream*) {
  LibraryCall call;
  // Closing stops a running stream itself, so deactivateStream need not come first.
  if (streaming_) KVAPI_StopStreamingData(record_);
  streaming_ = false;
  streamOpen_ = false;
}

size_t KvDevice::getStreamMTU(SoapySDR::Stream*) const { return kPacketPairs; }

int KvDevice::activateStream(SoapySDR::Stream*, int flags, long long, size_t) {
  // Flags would ask for timed or burst starts, which are refused; the time and element count are
  // ignored.
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  LibraryCall call;
  if (!streamOpen_) return SOAPY_SDR_STREAM_ERROR;
  // Activating twice succeeds without a restart, so a partly read packet is kept.
  if (streaming_) return 0;
  if (KVAPI_StartStreamingData(record_) != KVAPI_OK) return SOAPY_SDR_STREAM_ERROR;
  streaming_ = true;
  // A restart left pending by an earlier run is no longer needed.
  restartStream_ = false;
  StreamStarted();
  return 0;
}

int KvDevice::deactivateStream(SoapySDR::Stream*, int flags, long long) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  LibraryCall call;
  if (streaming_) KVAPI_StopStreamingData(record_);
  // A reader in another thread sees this at its next turn and returns a stream error.
  streaming_ = false;
  return 0;
}

// Must run exactly once for each packet received, as it changes the buffer in place; a second run
// would undo the conjugation and shift again.
void KvDevice::PreparePacket() {
  packetOffset_ = 0;
  // Negating Q mirrors the spectrum: a tone at -50 kHz moves to +50 kHz. It comes before the
  // shift, whose sign refers to the upright spectrum.
  if (SpectrumInverted(settings_.clockFamily, ChooseFrontEnd(settings_.wantedHz).ifPath)) {
    for (std::int32_t& q : packetQ_) q = -q;
  }
  // CF32 is shifted in the client's buffer, without a second rounding.
  if (!streamFloat_ && fineTune_) {
    KvHost_FineTuneInt(fineTune_.get(), packetI_.data(), packetQ_.data(), kPacketPairs, 0);
  }
}

// Hands out what the client has room for. With room for 3000 pairs, the first read returns 3000
// and sets the more-fragments flag, the second returns the remaining 1096 without it.
int KvDevice::CopyOut(void* const* buffs, size_t numElems, int& flags) {
  const int count = static_cast<int>(
      std::min(numElems, static_cast<size_t>(kPacketPairs - packetOffset_)));
  if (streamFloat_) {
    float* out = static_cast<float*>(buffs[0]);
    // No inversion is asked for here, because PreparePacket has already done it in the packet.
    CopyPairsCf32(packetI_.data(), packetQ_.data(), packetOffset_, count, false, out);
    if (fineTune_) KvHost_FineTuneFloat(fineTune_.get(), out, static_cast<size_t>(count), 0);
  } else {
    CopyPairsCs16(packetI_.data(), packetQ_.data(), packetOffset_, count, false,
                  static_cast<std::int16_t*>(buffs[0]));
  }
  packetOffset_ += count;
  if (packetOffset_ < kPacketPairs) flags |= SOAPY_SDR_MORE_FRAGMENTS;
  return count;
}

// Each pass checks, in order, for a stopped stream, for pairs left over, and for a packet not yet
// due, before it asks the library. The state is checked afresh after each wait because other calls
// may have changed it while the lock was free.
int KvDevice::readStream(SoapySDR::Stream*, void* const* buffs, size_t numElems, int& flags,
                         long long& timeNs, long timeoutUs) {
  using Clock = std::chrono::steady_clock;
  flags = 0;
  // No time stamps are given: the time is 0 and the flag that would mark it valid stays unset.
  timeNs = 0;
  const auto deadline = Clock::now() + std::chrono::microseconds(std::max(timeoutUs, 0L));
  // The library lock is held for one library call at a time (the library
  // waits up to 250 ms for a packet), never across the read's whole time-out.
  for (;;) {
    if (!AwaitReadersTurn(deadline)) return SOAPY_SDR_TIMEOUT;
    // A plain lock instead of a LibraryCall: readers must not be counted among the calls that
    // readers give way to.
    std::unique_lock<std::mutex> guard(LibraryLock());
    if (!streaming_) return SOAPY_SDR_STREAM_ERROR;
    // Left-over pairs go out without a library call, even when the next packet is not due.
    if (packetOffset_ < kPacketPairs) return CopyOut(buffs, numElems, flags);
    if (Clock::now() < askAfter_) {
      // Caught up with the receiver: its next packet is not there yet.
      const auto wake = std::min(askAfter_, deadline);
      // Sleeping with the lock would keep settings calls out for nearly a packet's time.
      guard.unlock();
      std::this_thread::sleep_until(wake);
      if (Clock::now() >= deadline) return SOAPY_SDR_TIMEOUT;
      continue;
    }
    int result = KVAPI_OK;
    if (restartStream_) {
      // The pump ends a stream that has gone quiet: start it again.
      KVAPI_StopStreamingData(record_);
      // If the start fails, restartStream_ stays set and the error is handled below like one from
      // fetching, so a later read tries again.
      result = KVAPI_StartStreamingData(record_);
      if (result == KVAPI_OK) {
        restartStream_ = false;
        StreamStarted();
      }
    }
    const auto asked = Clock::now();
    if (result == KVAPI_OK) {
      result = KVAPI_GetStreamingPacket(packetI_.data(), packetQ_.data(), record_);
    }
    if (result == KVAPI_OK) {
      // A packet that kept the library waiting was the newest: the next one
      // comes a packet's time later, and the lock is free until shortly
      // before. One that was there at once leaves the reader behind: it asks
      // again straight away.
      const auto now = Clock::now();
      // The time one packet spans at the current rate: 4096 pairs at 486111.111 Hz last about 8.43
      // ms.
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          kPacketPairs / SampleRateHz(settings_.clockFamily, settings_.decimation)));
      // With a period of 8.43 ms, a fetch that took over 2.1 ms counts as waited for, and the next
      // one is asked for about 7.4 ms after this one came.
      const bool caughtUp = now - asked > period / kCaughtUpFraction;
      askAfter_ = caughtUp ? now + period - period / kAskEarlyFraction : Clock::time_point{};
      PreparePacket();
      return CopyOut(buffs, numElems, flags);
    }
    // After a failure the old estimate of the next arrival no longer holds, so the next pass may
    // ask at once.
    askAfter_ = {};
    if (result == KVAPI_ERR_PACKET_LOST) {
      // Samples went missing before this packet: say so now, hand it out
      // next. How many went is not known, so the shift's phase starts anew.
      PreparePacket();
      // The packet stays in the buffer with its offset at 0, so the next read finds it as
      // left-over pairs.
      return SOAPY_SDR_OVERFLOW;
    }
    if (result == KVAPI_ERR_PACKET_INCOMPLETE) {
      // The restart happens on the next pass, within this read if time is left, otherwise in the
      // next one.
      restartStream_ = true;
      if (Clock::now() >= deadline) return SOAPY_SDR_TIMEOUT;
      continue;
    }
    // The link has failed and every read will fail at once: a client that
    // reads again on an error would spin. The error comes when the read's
    // time-out is over, and the lock is free meanwhile.
    if (!linkLostTold_) {
      SoapySDR::logf(SOAPY_SDR_ERROR, "kvapi: reading the stream of receiver %s: %s",
                     serial_.c_str(), ResultText(result).c_str());
      // Logged once per device, since a client may go on reading long after the link is lost.
      linkLostTold_ = true;
    }
    guard.unlock();
    std::this_thread::sleep_until(deadline);
    return SOAPY_SDR_STREAM_ERROR;
  }
}

// ---- antenna ----

std::vector<std::string> KvDevice::listAntennas(int direction, size_t) const {
  if (!IsRx(direction)) return {};
  return {kAntenna};
}

void KvDevice::setAntenna(int direction, size_t, const std::string& name) {
  // There is nothing to switch: the one known name is accepted and has no effect.
  if (!IsRx(direction) || name != kAntenna)
    throw std::runtime_error("kvapi: no antenna " + name + " (the receiver has one input, " +
                             kAntenna + ")");
}

std::string KvDevice::getAntenna(int, size_t) const { return kAntenna; }

// ---- frequency ----

std::vector<std::string> KvDevice::listFrequencies(int, size_t) const {
  return {kRfElement, kBasebandElement};
}

void KvDevice::setFrequency(int, size_t, const std::string& name, double frequency,
                            const SoapySDR::Kwargs&) {
  LibraryCall call;
  if (name == kRfElement) {
    CheckFrequency(frequency);
    // The LO alone: the shift stays what it was.
    ChangeSettings([&](Settings& next) {
      // From now on getFrequency reports the reached centre plus the shift, not the last overall
      // wish.
      next.followOverall = false;
      next.wantedHz = frequency;
    });
  } else if (name == kBasebandElement) {
    // The shift must stay strictly inside half the sample rate: at 486111.111 Hz, below 243055.555
    // Hz either way.
    const double half = SampleRateHz(settings_.clockFamily, settings_.decimation) / 2.0;
    if (!std::isfinite(frequency) || std::fabs(frequency) >= half)
      throw std::runtime_error("kvapi: a baseband shift of " + std::to_string(frequency) +
                               " Hz is outside +-" + std::to_string(half) + " Hz");
    // Between two packets the shift starts anew; nothing goes to the receiver.
    Settings next = settings_;
    next.followOverall = false;
    next.basebandHz = frequency;
    // The library lock keeps a reader from using the old stage while it is replaced here.
    fineTune_ = FineTuneFor(&next);
    Publish(next);
  } else {
    throw std::runtime_error("kvapi: no frequency element " + name + " (RF or BB)");
  }
}

void KvDevice::setFrequency(int, size_t, double frequency, const SoapySDR::Kwargs&) {
  CheckFrequency(frequency);
  LibraryCall call;
  ChangeSettings([&](Settings& next) {
    // The LO is sent to the wanted frequency, and ApplySettings then has the shift cover the
    // difference that remains.
    next.followOverall = true;
    next.overallHz = frequency;
    next.wantedHz = frequency;
  });
}

double KvDevice::getFrequency(int, size_t, const std::string& name) const {
  const Settings settings = Current();
  if (name == kRfElement) return settings.reachedHz;
  if (name == kBasebandElement) return settings.basebandHz;
  throw std::runtime_error("kvapi: no frequency element " + name + " (RF or BB)");
}

double KvDevice::getFrequency(int, size_t) const {
  const Settings settings = Current();
  // Following the overall frequency, the client gets back the very figure it set, without the
  // rounding of a sum.
  return settings.followOverall ? settings.overallHz : settings.reachedHz + settings.basebandHz;
}

SoapySDR::RangeList KvDevice::getFrequencyRange(int direction, size_t channel,
                                                const std::string& name) const {
  if (name == kBasebandElement) {
    const Settings settings = Current();
    const double half = SampleRateHz(settings.clockFamily, settings.decimation) / 2.0;
    return {SoapySDR::Range(-half, half)};
  }
  if (name != kRfElement)
    throw std::runtime_error("kvapi: no frequency element " + name + " (RF or BB)");
  return getFrequencyRange(direction, channel);
}

SoapySDR::RangeList KvDevice::getFrequencyRange(int, size_t) const {
  return {SoapySDR::Range(kMinFrequencyHz, kMaxFrequencyHz)};
}

// ---- sample rate and bandwidth ----

void KvDevice::setSampleRate(int, size_t, double rate) {
  LibraryCall call;
  const int family = settings_.clockFamily;
  // Only a rate close to an offered one is taken: 500000 Hz is almost 14 kHz from 486111.111 and
  // is refused, not rounded.
  const int decimation = DecimationMatching(family, rate);
  if (decimation == 0) {
    std::ostringstream asked;
    // Shows the refused rate with the same digits as the list beside it.
    asked.precision(9);
    asked << rate;
    throw std::runtime_error("kvapi: sample rate " + asked.str() +
                             " Hz not offered; the rates of clock family " +
                             std::to_string(family) + " are " + RateList(family) + " Hz");
  }
  // The shift is checked again against the new rate; one that no longer fits within half of it is
  // reset to 0 with a warning.
  ChangeSettings([&](Settings& next) { next.decimation = decimation; });
}

double KvDevice::getSampleRate(int, size_t) const {
  const Settings settings = Current();
  return SampleRateHz(settings.clockFamily, settings.decimation);
}

std::vector<double> KvDevice::listSampleRates(int, size_t) const {
  return SampleRates(Current().clockFamily);
}

// Each rate with the tolerance setSampleRate grants: clients check a rate
// against these ranges before they ask for it.
SoapySDR::RangeList KvDevice::getSampleRateRange(int, size_t) const {
  SoapySDR::RangeList ranges;
  for (double rate : SampleRates(Current().clockFamily))
    ranges.emplace_back(rate * (1.0 - kRateTolerance), rate * (1.0 + kRateTolerance));
  return ranges;
}

// The bandwidth follows the sample rate: the IF passband is flat to 0.4 of it.
void KvDevice::setBandwidth(int, size_t, double bandwidth) {
  // Such a width is ignored without an error, and the sample rate stays as it is.
  if (!std::isfinite(bandwidth) || bandwidth <= 0.0) return;
  LibraryCall call;
  // A width of 200 kHz calls for a rate of 250 kHz, and the nearest rate is taken. Unlike
  // setSampleRate this accepts any positive width, and it changes the sample rate as well.
  const int decimation = DecimationFor(settings_.clockFamily, bandwidth / kPassbandFraction);
  ChangeSettings([&](Settings& next) { next.decimation = decimation; });
}

double KvDevice::getBandwidth(int direction, size_t channel) const {
  return kPassbandFraction * getSampleRate(direction, channel);
}

std::vector<double> KvDevice::listBandwidths(int, size_t) const {
  std::vector<double> widths;
  for (double rate : SampleRates(Current().clockFamily)) widths.push_back(kPassbandFraction * rate);
  return widths;
}

SoapySDR::RangeList KvDevice::getBandwidthRange(int, size_t) const {
  SoapySDR::RangeList ranges;
  // Both ends are the same: each range is a single width, without a tolerance.
  for (double rate : SampleRates(Current().clockFamily))
    ranges.emplace_back(kPassbandFraction * rate, kPassbandFraction * rate);
  return ranges;
}

// ---- gain ----

std::vector<std::string> KvDevice::listGains(int, size_t) const {
  if (preampAvailable_) return {kAttElement, kPreampElement};
  return {kAttElement};
}

// With the preamplifier on and 10 dB of attenuation this gives 20 - 10 = +10 dB.
double KvDevice::GainDb(const Settings& settings) {
  return (settings.preampOn ? kPreampGainDb : 0.0) - settings.attenuationDb;
}

void KvDevice::setGain(int, size_t, double value) {
  // Can be worked out before the lock is taken, since preampAvailable_ does not change after
  // construction.
  const GainSplit split = SplitGain(value, preampAvailable_);
  LibraryCall call;
  ChangeSettings([&](Settings& next) {
    next.attenuationDb = split.attenuationDb;
    next.preampOn = split.preampOn;
  });
}

void KvDevice::setGain(int, size_t, const std::string& name, double value) {
  LibraryCall call;
  if (name == kAttElement) {
    // The preamplifier keeps its state, so the overall gain moves by the attenuator's change
    // alone.
    ChangeSettings([&](Settings& next) { next.attenuationDb = AttenuationForGain(value); });
  } else if (name == kPreampElement && preampAvailable_) {
    // The element has two states, so the value is cut at half the gain: 10 dB switches it on, 9 dB
    // off.
    ChangeSettings([&](Settings& next) { next.preampOn = value >= kPreampGainDb / 2.0; });
  } else {
    throw std::runtime_error("kvapi: no gain element " + name);
  }
}

double KvDevice::getGain(int, size_t) const { return GainDb(Current()); }

double KvDevice::getGain(int, size_t, const std::string& name) const {
  const Settings settings = Current();
  if (name == kAttElement) return 0.0 - settings.attenuationDb;  // never -0
  if (name == kPreampElement) return settings.preampOn ? kPreampGainDb : 0.0;
  throw std::runtime_error("kvapi: no gain element " + name);
}

SoapySDR::Range KvDevice::getGainRange(int, size_t) const {
  return SoapySDR::Range(-kMaxAttenuationDb, preampAvailable_ ? kPreampGainDb : 0.0);
}

SoapySDR::Range KvDevice::getGainRange(int, size_t, const std::string& name) const {
  if (name == kAttElement) return SoapySDR::Range(-kMaxAttenuationDb, 0.0, kAttenuatorStepDb);
  if (name == kPreampElement) return SoapySDR::Range(0.0, kPreampGainDb, kPreampGainDb);
  throw std::runtime_error("kvapi: no gain element " + name);
}

// ---- sensors and settings ----

std::vector<std::string> KvDevice::listSensors() const { return {kTemperatureSensor}; }

SoapySDR::ArgInfo KvDevice::getSensorInfo(const std::string& key) const {
  SoapySDR::ArgInfo info;
  // An unknown sensor gives an empty description here, while readSensor throws for it.
  if (key != kTemperatureSensor) return info;
  info.key = key;
  info.name = "Temperature";
  info.type = SoapySDR::ArgInfo::FLOAT;
  info.units = "C";
  info.description = "Receiver temperature (the last reading while a stream runs)";
  return info;
}

// While a stream runs, or if the device cannot be selected, the answer is the reading kept from an
// earlier call.
std::string KvDevice::readSensor(const std::string& key) const {
  if (key != kTemperatureSensor) throw std::runtime_error("kvapi: no sensor " + key);
  LibraryCall call;
  // Nothing else may be sent while a stream runs.
  if (!streaming_ && KVAPI_SelectDevice(record_) == KVAPI_OK) lastTemperature_ = KVAPI_GetTemperature();
  return std::to_string(lastTemperature_);
}

// The values filled in here are fixed; readSetting gives the current ones.
SoapySDR::ArgInfoList KvDevice::getSettingInfo() const {
  SoapySDR::ArgInfo sensitivity;
  sensitivity.key = kSensitivitySetting;
  sensitivity.name = "Sensitivity";
  sensitivity.type = SoapySDR::ArgInfo::INT;
  sensitivity.value = std::to_string(kSensitivityNominal);
  sensitivity.options = {"0", "1", "2"};
  sensitivity.optionNames = {"reduced", "nominal", "raised"};
  sensitivity.description = "Digitizer gain setting";

  SoapySDR::ArgInfo family;
  family.key = kClockFamilySetting;
  family.name = "Clock family";
  family.type = SoapySDR::ArgInfo::INT;
  family.value = "0";
  family.options = {"0", "1"};
  family.optionNames = {"486.111 kHz", "468.75 kHz"};
  family.description = "Sample clock family";

  SoapySDR::ArgInfo reference;
  reference.key = kExternalReferenceSetting;
  reference.name = "External reference";
  reference.type = SoapySDR::ArgInfo::BOOL;
  reference.value = "false";
  reference.description = "Lock to an external 10 MHz reference (clock family 1)";
  return {sensitivity, family, reference};
}

void KvDevice::writeSetting(const std::string& key, const std::string& value) {
  LibraryCall call;
  if (key == kSensitivitySetting) {
    // Text that is no number counts as 0, the reduced setting, and larger codes are cut to 2.
    const int code = std::clamp(std::atoi(value.c_str()), 0, kSensitivityRaised);
    ChangeSettings([&](Settings& next) { next.sensitivity = code; });
  } else if (key == kClockFamilySetting) {
    // Any number but 0 means family 1.
    const int family = std::atoi(value.c_str()) != 0 ? 1 : 0;
    const int before = settings_.clockFamily;
    ChangeSettings([&](Settings& next) { next.clockFamily = family; });
    TellRate(before);
  } else if (key == kExternalReferenceSetting) {
    // Switching off clears the flag alone: nothing is sent to the receiver, and the clock family
    // stays what it was.
    if (value != "true" && value != "1") {
      Settings next = settings_;
      next.externalReference = false;
      Publish(next);
      return;
    }
    const int before = settings_.clockFamily;
    // Calls Reconfigure itself because selecting the reference is a library call that also has to
    // happen while the stream is stopped. If no reference is connected, the check throws, the
    // settings stay unpublished and the stream starts again.
    Reconfigure([&] {
      Check(KVAPI_SelectDevice(record_), "select");
      Check(KVAPI_SelectExt10MHz(), "external reference");
      Settings next = settings_;
      next.externalReference = true;
      // The external reference belongs to clock family 1, so the sample rate can change here;
      // TellRate reports it below.
      next.clockFamily = 1;
      ApplySettings(next, false);
    });
    TellRate(before);
  } else {
    throw std::runtime_error("kvapi: no setting " + key);
  }
}

// Gives the text in a form that writeSetting accepts, so a value read can be written back.
std::string KvDevice::readSetting(const std::string& key) const {
  const Settings settings = Current();
  if (key == kSensitivitySetting) return std::to_string(settings.sensitivity);
  if (key == kClockFamilySetting) return std::to_string(settings.clockFamily);
  if (key == kExternalReferenceSetting) return settings.externalReference ? "true" : "false";
  throw std::runtime_error("kvapi: no setting " + key);
}

}  // namespace kv::soapy
