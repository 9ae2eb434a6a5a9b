/*
 * Turns the client's tuning, gain, rate, sensor and setting calls into whole sets of settings for
 * the receiver. A setter takes the library lock, edits a copy of the current settings, and either
 * retunes the running host stream or frees it and sends everything anew. What goes to the receiver
 * is published only once it has been taken, so a refusal throws and the getters answer as before.
 * Those getters copy the settings under a short lock of their own; the temperature is the
 * exception, since reading it takes the library lock.
 */
#include "soapy/soapy_device.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "soapy/front_end_plan.h"

namespace kv::soapy {
namespace {

// The names below are what clients see and pass back: the lists hand them out and the setters and
// getters compare against them.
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

// For KVAPI_ results alone. The host layer's calls explain themselves in a message buffer, which
// their callers put into the exception.
void Check(int result, const std::string& what) {
  if (result != KVAPI_OK)
    throw std::runtime_error("kvapi: " + what + ": " + KvHost_LibraryResultText(result));
}

// The size of the host layer's messages.
constexpr std::size_t kMessageSize = 512;

bool IsRx(int direction) { return direction == SOAPY_SDR_RX; }

// Refuses a frequency outside the receiver's range, in the host layer's words.
void CheckFrequency(double frequency) {
  char message[160];
  if (KvHost_CheckRange(frequency, frequency, message, sizeof message) != KVHOST_OK)
    throw std::runtime_error(std::string("kvapi: ") + message);
}

std::string RateList(int clockFamily) {
  std::ostringstream text;
  // Nine digits keep the fraction of a rate such as 486111.111; the default six would print
  // 486111.
  text.precision(9);
  const std::vector<double> rates = SampleRates(clockFamily);
  for (size_t k = 0; k < rates.size(); ++k) text << (k > 0 ? ", " : "") << rates[k];
  return text.str();
}

}  // namespace

KvDevice::KvDevice(int record, std::string serial, std::string label)
    : record_(record), serial_(std::move(serial)), label_(std::move(label)) {
  // One lock spans both calls: the second names no record, so another device's select in between
  // could make it answer for the wrong receiver.
  LibraryCall call;
  Check(KVAPI_SelectDevice(record_), "select");
  preampAvailable_ = KVAPI_IsPreampAvailable() != 0;
  // Nothing is sent yet: every setting and the stream's activation send the
  // whole of the settings, so a make() costs the receiver's start alone.
}

KvDevice::~KvDevice() {
  {
    // The stream lock is taken without the library lock held, as the class's lock order asks, and
    // let go before the library lock is taken below. The reader thread has to end here, while the
    // members it uses still exist.
    std::lock_guard<std::mutex> guard(streamLock_);
    if (stream_) StopStream(stream_.get());
  }
  // The pump stays with its record so that the next make() of this receiver
  // in the process starts at once; it ends itself with the process.
  LibraryCall call;
  // Comes after the stream has stopped: from here on a make() may give the record to a new device.
  ReleaseRecord(record_);
}

KvDevice::Settings KvDevice::Current() const {
  // A getter that combines fields, such as clock family and decimation, must take them from one
  // copy, or a setter could change one between two reads.
  std::lock_guard<std::mutex> guard(settingsLock_);
  return settings_;
}

void KvDevice::Publish(const Settings& next) {
  // The library lock already keeps other writers out; this lock keeps out the getters, which hold
  // no other. That is why setters, holding the library lock, may read settings_ directly.
  std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = next;
}

// Each refusal throws before fineTune_ and settings_ change, so both still describe the old
// settings afterwards. Reconfigure relies on this when it calls here again with settings_ to bring
// the stream back.
void KvDevice::ApplySettings(Settings next) {
  // The host layer chooses band, IF path and clock for the centre and rate;
  // the LO it reaches is the stream's. While a stream runs, the host's
  // stream is made anew for the new settings.
  const KvHostFrontEnd frontEnd{next.attenuationDb, next.preampOn ? 1 : 0, next.sensitivity};
  const double rate = SampleRateHz(next.clockFamily, next.decimation);
  char message[kMessageSize] = {};
  KvHostTunePlan plan{};
  // Without an active stream the host layer makes the plan first and KvHost_Tune sends it; a
  // refused plan never gets as far as the receiver.
  if (streaming_) {
    // When the call comes through Reconfigure the stream is already freed and the pointer null. It
    // is cleared again here so that a throw further down leaves no pointer to a freed stream.
    KvHost_StreamFree(hostStream_);
    hostStream_ = nullptr;
    // After an overall tuning the host's stream shifts the samples onto the
    // centre; with the components set apart it stays on the LO, and the
    // client's shift is the module's.
    KvHostStream* opened = nullptr;
    if (KvHost_StreamOpen(record_, next.wantedHz, rate, &frontEnd,
                          next.followOverall ? 0 : KVHOST_LO_CENTRE, &opened, message,
                          sizeof message) != KVHOST_OK ||
        KvHost_StreamStart(opened, message, sizeof message) != KVHOST_OK) {
      // Reached when either the opening or the start failed. The start is not tried after a failed
      // opening, and `opened` has not yet become hostStream_, so nothing else would free it.
      KvHost_StreamFree(opened);
      throw std::runtime_error(std::string("kvapi: ") + message);
    }
    KvHost_StreamPlan(opened, &plan);
    hostStream_ = opened;
    // The count tells the reader of a new stream even if it has the address of the old one. The
    // reader waits with the library lock, which is still held here, so it goes on only after the
    // fine-tuning stage and the settings below match the new stream.
    ++streamsOpened_;
    streamResumed_.notify_all();
  } else if (KvHost_PlanTune(KVHOST_USE_STREAM, next.wantedHz, next.wantedHz, rate, &frontEnd,
                             &plan, message, sizeof message) != KVHOST_OK ||
             KvHost_Tune(record_, &plan, message, sizeof message) != KVHOST_OK) {
    throw std::runtime_error(std::string("kvapi: ") + message);
  }
  next.reachedHz = plan.reached_hz;
  // Needs reachedHz filled in first, since the shift is worked out from it, and may itself change
  // basebandHz, so publishing comes last.
  fineTune_ = FineTuneFor(&next);
  Publish(next);
}

// The stream object stays the same, so streamsOpened_ does not rise and the reader is not woken.
// The plan is read again because the new centre can bring another LO. A refusal throws before
// anything is published.
void KvDevice::RetuneStream(Settings next) {
  char message[kMessageSize] = {};
  if (KvHost_StreamSetFrequency(hostStream_, next.wantedHz, message, sizeof message) != KVHOST_OK)
    throw std::runtime_error(std::string("kvapi: ") + message);
  KvHostTunePlan plan{};
  KvHost_StreamPlan(hostStream_, &plan);
  next.reachedHz = plan.reached_hz;
  fineTune_ = FineTuneFor(&next);
  Publish(next);
}

KvDevice::FineTune KvDevice::FineTuneFor(Settings* next) {
  // After an overall tuning the host's stream does the shift itself.
  if (next->followOverall) {
    // For an overall 100,000,000 Hz with the LO at 99,990,000 Hz the shift is +10,000 Hz. It is
    // recorded for the BB component only; returning no stage keeps the samples from being shifted
    // twice.
    next->basebandHz = next->overallHz - next->reachedHz;
    return nullptr;
  }
  if (next->basebandHz == 0.0) return nullptr;
  const double rate = SampleRateHz(next->clockFamily, next->decimation);
  // The shift was checked against the rate when it was set, but the rate may have dropped since:
  // 200 kHz fits a rate of 486111 Hz and no longer fits one below 400 kHz. The shift then becomes
  // 0 in `next`, so the getters report what is really applied.
  FineTune stage(KvHost_FineTuneNew(next->basebandHz, rate));
  if (!stage) {
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "kvapi: a baseband shift of %.1f Hz is beyond half the rate of %.3f Hz; it is now 0",
                   next->basebandHz, rate);
    next->basebandHz = 0.0;
  }
  return stage;
}

void KvDevice::TellRate(int beforeFamily) const {
  // Runs after the change, so settings_ holds the new family. A refused change throws before the
  // caller gets here.
  if (settings_.clockFamily == beforeFamily) return;
  SoapySDR::logf(SOAPY_SDR_NOTICE, "kvapi: clock family %d: the sample rate is now %.3f Hz",
                 settings_.clockFamily, SampleRateHz(settings_.clockFamily, settings_.decimation));
}

// The edit works on a copy, which leaves settings_ as the set to compare with and to fall back on.
// The edit must not send anything itself.
template <typename Edit>
void KvDevice::ChangeSettings(Edit edit) {
  Settings next = settings_;
  edit(next);
  // A new centre alone retunes the running stream in place.
  const Settings& now = settings_;
  // A setting that has to be sent to the receiver belongs in this comparison; left out, a change
  // to it would end in a mere retune. Setting a value that is already current also counts as the
  // centre alone. externalReference is missing because writeSetting changes it by a path of its
  // own.
  const bool centreAlone = next.followOverall == now.followOverall &&
                           next.basebandHz == now.basebandHz &&
                           next.clockFamily == now.clockFamily &&
                           next.decimation == now.decimation &&
                           next.sensitivity == now.sensitivity &&
                           next.attenuationDb == now.attenuationDb && next.preampOn == now.preampOn;
  // Without a host stream even a new centre takes the long way, through ApplySettings.
  if (hostStream_ != nullptr && centreAlone) {
    RetuneStream(next);
    return;
  }
  Reconfigure([&] { ApplySettings(next); });
}

template <typename Change>
void KvDevice::Reconfigure(Change change) {
  // Nothing else may reach the receiver while its stream runs.
  KvHost_StreamFree(hostStream_);
  // ApplySettings frees hostStream_ too while the client's stream is active, so the pointer must
  // not outlive the stream.
  hostStream_ = nullptr;
  try {
    change();
  } catch (...) {
    // A refused setting leaves the stream running as it was.
    if (streaming_) {
      // settings_ is still the last published set, as ApplySettings publishes only at its end. A
      // second failure is logged and not thrown, so the client hears of the refusal it caused;
      // hostStream_ then stays null while streaming_ stays true.
      try {
        ApplySettings(settings_);
      } catch (const std::exception& e) {
        SoapySDR::logf(SOAPY_SDR_ERROR, "kvapi: the stream did not start again: %s", e.what());
      }
    }
    // Passes on the first exception, the one from `change`, since the inner one has been dealt
    // with by now.
    throw;
  }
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

// ---- antenna ----

std::vector<std::string> KvDevice::listAntennas(int direction, size_t) const {
  if (!IsRx(direction)) return {};
  return {kAntenna};
}

void KvDevice::setAntenna(int direction, size_t, const std::string& name) {
  // There is nothing to switch, so the call only checks the name and sends nothing.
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
  // Held until the end, so that the settings the checks below read are the ones the change starts
  // from.
  LibraryCall call;
  if (name == kRfElement) {
    CheckFrequency(frequency);
    // The LO alone: the shift stays what it was.
    ChangeSettings([&](Settings& next) {
      next.followOverall = false;
      // With the LO at 99.99 MHz and a shift of 10 kHz left by an overall tuning, an RF of 101 MHz
      // keeps the 10 kHz. The overall frequency then reads as the LO reached plus 10 kHz.
      next.wantedHz = frequency;
    });
  } else if (name == kBasebandElement) {
    const double half = SampleRateHz(settings_.clockFamily, settings_.decimation) / 2.0;
    // At 486111.111 Hz the shift has to stay below 243055.56 Hz. NaN needs the separate test,
    // because comparing it with the limit is false and would let it through.
    if (!std::isfinite(frequency) || std::fabs(frequency) >= half)
      throw std::runtime_error("kvapi: a baseband shift of " + std::to_string(frequency) +
                               " Hz is outside +-" + std::to_string(half) + " Hz");
    // This host stream was opened to shift the samples itself. Publishing the client's shift alone
    // would put the module's stage on top of that one.
    if (settings_.followOverall && hostStream_ != nullptr) {
      // The host's stream shifts no more: made anew on the LO's centre.
      ChangeSettings([&](Settings& next) {
        next.followOverall = false;
        next.basebandHz = frequency;
      });
      return;
    }
    // Between two packets the shift starts anew; nothing goes to the receiver.
    Settings next = settings_;
    next.followOverall = false;
    next.basebandHz = frequency;
    // ReadPacket runs with the library lock too, so the stage is never replaced in the middle of a
    // packet.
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
    next.followOverall = true;
    // Kept apart from wantedHz because a later RF tuning changes wantedHz alone.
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
  // After an overall tuning the client gets back exactly the figure it asked for, where adding LO
  // and shift again could differ by rounding.
  return settings.followOverall ? settings.overallHz : settings.reachedHz + settings.basebandHz;
}

SoapySDR::RangeList KvDevice::getFrequencyRange(int direction, size_t channel,
                                                const std::string& name) const {
  if (name == kBasebandElement) {
    // The range follows the current rate, so clients have to ask again after a change of rate or
    // clock family.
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
  // Taken before the family is read: the decimation matched below is only right for that family,
  // which no other call can change meanwhile.
  LibraryCall call;
  const int family = settings_.clockFamily;
  const int decimation = DecimationMatching(family, rate);
  // Decimations start at 1, which leaves 0 free to mean that no rate of this family is close
  // enough.
  if (decimation == 0) {
    std::ostringstream asked;
    asked.precision(9);
    asked << rate;
    throw std::runtime_error("kvapi: sample rate " + asked.str() +
                             " Hz not offered; the rates of clock family " +
                             std::to_string(family) + " are " + RateList(family) + " Hz");
  }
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
  // A width that makes no sense leaves the rate alone without an error.
  if (!std::isfinite(bandwidth) || bandwidth <= 0.0) return;
  LibraryCall call;
  // Unlike setSampleRate this takes the nearest rate and refuses none: 200 kHz looks for 200 / 0.8
  // = 250 kHz. The width reached may be narrower than asked, and getBandwidth tells it.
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
  // Each range is a single point, as a width comes only with its rate.
  SoapySDR::RangeList ranges;
  for (double rate : SampleRates(Current().clockFamily))
    ranges.emplace_back(kPassbandFraction * rate, kPassbandFraction * rate);
  return ranges;
}

// ---- gain ----

std::vector<std::string> KvDevice::listGains(int, size_t) const {
  if (preampAvailable_) return {kAttElement, kPreampElement};
  return {kAttElement};
}

double KvDevice::GainDb(const Settings& settings) {
  // The defaults, 10 dB of attenuation and no preamplifier, read as -10 dB; with the preamplifier
  // on they would read as +10 dB.
  return (settings.preampOn ? kPreampGainDb : 0.0) - settings.attenuationDb;
}

void KvDevice::setGain(int, size_t, double value) {
  const GainSplit split = SplitGain(value, preampAvailable_);
  LibraryCall call;
  // Both parts go in one edit, so a running stream is made anew once and no getter sees the new
  // attenuation with the old preamplifier state.
  ChangeSettings([&](Settings& next) {
    next.attenuationDb = split.attenuationDb;
    next.preampOn = split.preampOn;
  });
}

void KvDevice::setGain(int, size_t, const std::string& name, double value) {
  LibraryCall call;
  if (name == kAttElement) {
    // The element is a negative gain and the setting a positive attenuation: -10 is stored as 10.
    ChangeSettings([&](Settings& next) { next.attenuationDb = AttenuationForGain(value); });
  } else if (name == kPreampElement && preampAvailable_) {
    // The preamplifier is only on or off, so the value is cut at half its gain: 10 dB turns it on,
    // 9 dB off. A receiver without one refuses the name as unknown.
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
  // The step equals the span, which leaves 0 and 20 dB as the only values.
  if (name == kPreampElement) return SoapySDR::Range(0.0, kPreampGainDb, kPreampGainDb);
  throw std::runtime_error("kvapi: no gain element " + name);
}

// ---- sensors and settings ----

std::vector<std::string> KvDevice::listSensors() const { return {kTemperatureSensor}; }

SoapySDR::ArgInfo KvDevice::getSensorInfo(const std::string& key) const {
  SoapySDR::ArgInfo info;
  // An unknown key gets an empty description here, whereas readSensor throws for it.
  if (key != kTemperatureSensor) return info;
  info.key = key;
  info.name = "Temperature";
  info.type = SoapySDR::ArgInfo::FLOAT;
  info.units = "C";
  info.description = "Receiver temperature (the last reading while a stream runs)";
  return info;
}

std::string KvDevice::readSensor(const std::string& key) const {
  if (key != kTemperatureSensor) throw std::runtime_error("kvapi: no sensor " + key);
  // Also guards lastTemperature_. While a stream runs, or when the record cannot be selected, the
  // remembered reading is returned; it starts at 0 until there has been one.
  LibraryCall call;
  // Nothing else may be sent while a stream runs.
  if (!streaming_ && KVAPI_SelectDevice(record_) == KVAPI_OK) lastTemperature_ = KVAPI_GetTemperature();
  return std::to_string(lastTemperature_);
}

namespace {

// The values and names each setting publishes; writeSetting takes exactly these.
const std::vector<std::string> kSensitivityOptions = {"0", "1", "2"};
// Runs parallel to the options: Option returns the position of a match in either list, and that
// position is the code sent to the receiver. Reordering or inserting entries would change what
// "raised" (2) means.
const std::vector<std::string> kSensitivityNames = {"reduced", "nominal", "raised"};
const std::vector<std::string> kClockFamilyOptions = {"0", "1"};
const std::vector<std::string> kClockFamilyNames = {"486.111 kHz", "468.75 kHz"};
const std::vector<std::string> kSwitchOptions = {"false", "true"};
// Lets clients write 0 or 1 for a switch: "1" matches the second name and so means true.
const std::vector<std::string> kSwitchNames = {"0", "1"};

std::string Lower(std::string text) {
  // The unsigned char matters: std::tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The position of the option `value` gives, by its value or its name in any
// case; a value that is neither is refused with the accepted ones.
int Option(const std::string& key, const std::string& value, const std::vector<std::string>& options,
           const std::vector<std::string>& names) {
  // Only the length of `options` is checked, so `names` must be at least as long.
  for (std::size_t k = 0; k < options.size(); ++k) {
    if (Lower(value) == Lower(options[k]) || Lower(value) == Lower(names[k])) {
      return static_cast<int>(k);
    }
  }
  std::string accepted;
  for (std::size_t k = 0; k < options.size(); ++k) {
    // For the sensitivity this builds "0 (reduced), 1 (nominal), 2 (raised)".
    accepted += (k == 0 ? "" : ", ") + options[k] + " (" + names[k] + ")";
  }
  throw std::runtime_error("kvapi: " + key + " cannot be '" + value + "': it takes " + accepted);
}

}  // namespace

SoapySDR::ArgInfoList KvDevice::getSettingInfo() const {
  SoapySDR::ArgInfo sensitivity;
  sensitivity.key = kSensitivitySetting;
  sensitivity.name = "Sensitivity";
  sensitivity.type = SoapySDR::ArgInfo::INT;
  // The default shown to clients repeats the one in Settings, as do those of the two settings
  // below; they have to change together.
  sensitivity.value = std::to_string(kSensitivityNominal);
  sensitivity.options = kSensitivityOptions;
  sensitivity.optionNames = kSensitivityNames;
  sensitivity.description = "Digitizer gain setting";

  SoapySDR::ArgInfo family;
  family.key = kClockFamilySetting;
  family.name = "Clock family";
  family.type = SoapySDR::ArgInfo::INT;
  family.value = "0";
  family.options = kClockFamilyOptions;
  family.optionNames = kClockFamilyNames;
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
    // Option throws on an unknown value, so a bad one is refused before the stream is touched.
    const int code = Option(key, value, kSensitivityOptions, kSensitivityNames);
    ChangeSettings([&](Settings& next) { next.sensitivity = code; });
  } else if (key == kClockFamilySetting) {
    const int family = Option(key, value, kClockFamilyOptions, kClockFamilyNames);
    // Read first, because ChangeSettings overwrites settings_ when it succeeds.
    const int before = settings_.clockFamily;
    // The decimation is kept, so the rate moves with the family: undecimated, from 486.111 to
    // 468.75 kHz.
    ChangeSettings([&](Settings& next) { next.clockFamily = family; });
    TellRate(before);
  } else if (key == kExternalReferenceSetting) {
    if (Option(key, value, kSwitchOptions, kSwitchNames) == 0) {
      Settings next = settings_;
      next.externalReference = false;
      Publish(next);
      return;
    }
    const int before = settings_.clockFamily;
    // Goes to Reconfigure directly because the library calls here also need the stream freed, and
    // must come before the settings are sent. If any of them fails, the stream starts again with
    // the old settings.
    Reconfigure([&] {
      // The reference call names no record, so the device's own has to be selected first under the
      // same lock.
      Check(KVAPI_SelectDevice(record_), "select");
      Check(KVAPI_SelectExt10MHz(), "external reference");
      Settings next = settings_;
      next.externalReference = true;
      // Set in the same copy as the reference flag, so the getters see both change at once or
      // neither.
      next.clockFamily = 1;
      ApplySettings(next);
    });
    // Says nothing when the receiver was in family 1 already.
    TellRate(before);
  } else {
    throw std::runtime_error("kvapi: no setting " + key);
  }
}

std::string KvDevice::readSetting(const std::string& key) const {
  // Answers with the option's value and not its name: a sensitivity written as "nominal" reads
  // back as "1".
  const Settings settings = Current();
  if (key == kSensitivitySetting) return std::to_string(settings.sensitivity);
  if (key == kClockFamilySetting) return std::to_string(settings.clockFamily);
  if (key == kExternalReferenceSetting) return settings.externalReference ? "true" : "false";
  throw std::runtime_error("kvapi: no setting " + key);
}

}  // namespace kv::soapy
