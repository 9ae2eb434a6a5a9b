#include "soapy/soapy_device.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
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

void Check(int result, const std::string& what) {
  if (result != KVAPI_OK) throw std::runtime_error("kvapi: " + what + ": " + ResultText(result));
}

bool IsRx(int direction) { return direction == SOAPY_SDR_RX; }

// Refuses a frequency outside the receiver's range, in the host layer's words.
void CheckFrequency(double frequency) {
  char message[160];
  if (KvHost_CheckRange(frequency, frequency, message, sizeof message) != KVHOST_OK)
    throw std::runtime_error(std::string("kvapi: ") + message);
}

std::string RateList(int clockFamily) {
  std::ostringstream text;
  text.precision(9);
  const std::vector<double> rates = SampleRates(clockFamily);
  for (size_t k = 0; k < rates.size(); ++k) text << (k > 0 ? ", " : "") << rates[k];
  return text.str();
}

}  // namespace

std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

KvDevice::KvDevice(int record, std::string serial, std::string label)
    : record_(record),
      serial_(std::move(serial)),
      label_(std::move(label)),
      packetI_(kPacketPairs),
      packetQ_(kPacketPairs),
      packetOffset_(kPacketPairs) {
  std::lock_guard<std::mutex> guard(LibraryLock());
  Check(KVAPI_SelectDevice(record_), "select");
  preampAvailable_ = KVAPI_IsPreampAvailable() != 0;
  ApplySettings(true);
}

KvDevice::~KvDevice() {
  std::lock_guard<std::mutex> guard(LibraryLock());
  // The pump stays with its record so that the next make() of this receiver
  // in the process starts at once; it ends itself with the process.
  if (streaming_) KVAPI_StopStreamingData(record_);
  ReleaseRecord(record_);
}

void KvDevice::ApplySettings(bool full) {
  Check(KVAPI_SelectDevice(record_), "select");
  const FrontEnd frontEnd = ChooseFrontEnd(wantedHz_);
  const int configured =
      full ? KVAPI_Configure(attenuationDb_, frontEnd.mixerBand, sensitivity_, decimation_,
                             frontEnd.ifPath, clockFamily_)
           : KVAPI_ConfigureFast(attenuationDb_, frontEnd.mixerBand, sensitivity_, decimation_,
                                 frontEnd.ifPath, clockFamily_);
  Check(configured, "configure");
  if (preampAvailable_) KVAPI_SetPreamp(preampOn_ ? 1 : 0);
  double frequency = wantedHz_;
  Check(KVAPI_SetupLO(&frequency, 0, record_), "tune to " + std::to_string(wantedHz_) + " Hz");
  // The centre the samples truly have: the reported one less the part of the
  // IF that the reference's error moves.
  reachedHz_ = frequency + KvHost_CentreCorrection(record_, clockFamily_, frontEnd.ifPath);
  RebuildFineTune();
}

void KvDevice::RebuildFineTune() {
  const double rate = SampleRateHz(clockFamily_, decimation_);
  if (followOverall_) basebandHz_ = overallHz_ - reachedHz_;
  fineTune_.reset();
  if (basebandHz_ == 0.0) return;
  fineTune_.reset(KvHost_FineTuneNew(basebandHz_, rate));
  if (!fineTune_) {
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "kvapi: a baseband shift of %.1f Hz is beyond half the rate of %.3f Hz; it is now 0",
                   basebandHz_, rate);
    basebandHz_ = 0.0;
    followOverall_ = false;
  }
}

void KvDevice::TellRate(int beforeFamily) const {
  if (clockFamily_ == beforeFamily) return;
  SoapySDR::logf(SOAPY_SDR_NOTICE, "kvapi: clock family %d: the sample rate is now %.3f Hz",
                 clockFamily_, SampleRateHz(clockFamily_, decimation_));
}

void KvDevice::TuneRf(double rfHz) {
  const double before = wantedHz_;
  Reconfigure([&] {
    wantedHz_ = rfHz;
    try {
      ApplySettings(false);
    } catch (...) {
      wantedHz_ = before;
      throw;
    }
  });
}

void KvDevice::SetDecimation(int decimation) {
  const int before = decimation_;
  Reconfigure([&] {
    decimation_ = decimation;
    try {
      ApplySettings(false);
    } catch (...) {
      decimation_ = before;
      throw;
    }
  });
}

template <typename Change>
void KvDevice::Reconfigure(Change change) {
  if (streaming_) KVAPI_StopStreamingData(record_);
  // A refused setting leaves the stream running as it was.
  struct Restart {
    KvDevice* device;
    ~Restart() {
      if (device->streaming_) {
        KVAPI_StartStreamingData(device->record_);
        device->packetOffset_ = kPacketPairs;
      }
    }
  } restart{this};
  change();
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
  if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
    throw std::runtime_error("kvapi: the receiver has one RX channel, 0");
  if (format != SOAPY_SDR_CS16 && format != SOAPY_SDR_CF32)
    throw std::runtime_error("kvapi: stream format " + format + " not offered (CS16 or CF32)");
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (streamOpen_) throw std::runtime_error("kvapi: the receiver has one stream, already set up");
  streamOpen_ = true;
  streamFloat_ = format == SOAPY_SDR_CF32;
  return reinterpret_cast<SoapySDR::Stream*>(&theStream);
}

void KvDevice::closeStream(SoapySDR::Stream*) {
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (streaming_) KVAPI_StopStreamingData(record_);
  streaming_ = false;
  streamOpen_ = false;
}

size_t KvDevice::getStreamMTU(SoapySDR::Stream*) const { return kPacketPairs; }

int KvDevice::activateStream(SoapySDR::Stream*, int flags, long long, size_t) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (!streamOpen_) return SOAPY_SDR_STREAM_ERROR;
  if (streaming_) return 0;
  if (KVAPI_StartStreamingData(record_) != KVAPI_OK) return SOAPY_SDR_STREAM_ERROR;
  streaming_ = true;
  restartStream_ = false;
  packetOffset_ = kPacketPairs;
  return 0;
}

int KvDevice::deactivateStream(SoapySDR::Stream*, int flags, long long) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (streaming_) KVAPI_StopStreamingData(record_);
  streaming_ = false;
  return 0;
}

void KvDevice::PreparePacket() {
  packetOffset_ = 0;
  if (SpectrumInverted(clockFamily_, ChooseFrontEnd(wantedHz_).ifPath)) {
    for (std::int32_t& q : packetQ_) q = -q;
  }
  // CF32 is shifted in the client's buffer, without a second rounding.
  if (!streamFloat_ && fineTune_) {
    KvHost_FineTuneInt(fineTune_.get(), packetI_.data(), packetQ_.data(), kPacketPairs, 0);
  }
}

int KvDevice::readStream(SoapySDR::Stream*, void* const* buffs, size_t numElems, int& flags,
                         long long& timeNs, long timeoutUs) {
  flags = 0;
  timeNs = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(timeoutUs, 0L));
  std::unique_lock<std::mutex> guard(LibraryLock());
  if (!streaming_) return SOAPY_SDR_STREAM_ERROR;
  if (packetOffset_ >= kPacketPairs) {
    // The library waits up to 250 ms for a packet, so a shorter time-out is
    // kept to that granularity; a longer one keeps asking.
    for (;;) {
      int result = KVAPI_OK;
      if (restartStream_) {
        // The pump ends a stream that has gone quiet: start it again.
        KVAPI_StopStreamingData(record_);
        result = KVAPI_StartStreamingData(record_);
        if (result == KVAPI_OK) restartStream_ = false;
      }
      if (result == KVAPI_OK) {
        result = KVAPI_GetStreamingPacket(packetI_.data(), packetQ_.data(), record_);
      }
      if (result == KVAPI_OK) break;
      if (result == KVAPI_ERR_PACKET_LOST) {
        // Samples went missing before this packet: say so now, hand it out
        // next. How many went is not known, so the shift's phase starts anew.
        PreparePacket();
        return SOAPY_SDR_OVERFLOW;
      }
      if (result == KVAPI_ERR_PACKET_INCOMPLETE) {
        restartStream_ = true;
        if (std::chrono::steady_clock::now() >= deadline) return SOAPY_SDR_TIMEOUT;
        continue;
      }
      // The link has failed and every read will fail at once: a client that
      // reads again on an error would spin. The error comes when the read's
      // time-out is over, and the lock is free meanwhile.
      if (!linkLostTold_) {
        SoapySDR::logf(SOAPY_SDR_ERROR, "kvapi: reading the stream of receiver %s: %s",
                       serial_.c_str(), ResultText(result).c_str());
        linkLostTold_ = true;
      }
      guard.unlock();
      std::this_thread::sleep_until(deadline);
      return SOAPY_SDR_STREAM_ERROR;
    }
    PreparePacket();
  }
  const int count = static_cast<int>(
      std::min(numElems, static_cast<size_t>(kPacketPairs - packetOffset_)));
  if (streamFloat_) {
    float* out = static_cast<float*>(buffs[0]);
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

// ---- antenna ----

std::vector<std::string> KvDevice::listAntennas(int direction, size_t) const {
  if (!IsRx(direction)) return {};
  return {kAntenna};
}

void KvDevice::setAntenna(int direction, size_t, const std::string& name) {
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
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (name == kRfElement) {
    CheckFrequency(frequency);
    // The LO alone: the shift stays what it was.
    const bool followed = followOverall_;
    followOverall_ = false;
    try {
      TuneRf(frequency);
    } catch (...) {
      followOverall_ = followed;
      throw;
    }
  } else if (name == kBasebandElement) {
    const double half = SampleRateHz(clockFamily_, decimation_) / 2.0;
    if (!std::isfinite(frequency) || std::fabs(frequency) >= half)
      throw std::runtime_error("kvapi: a baseband shift of " + std::to_string(frequency) +
                               " Hz is outside +-" + std::to_string(half) + " Hz");
    // Between two packets the shift starts anew; nothing goes to the receiver.
    followOverall_ = false;
    basebandHz_ = frequency;
    RebuildFineTune();
  } else {
    throw std::runtime_error("kvapi: no frequency element " + name + " (RF or BB)");
  }
}

void KvDevice::setFrequency(int, size_t, double frequency, const SoapySDR::Kwargs&) {
  CheckFrequency(frequency);
  std::lock_guard<std::mutex> guard(LibraryLock());
  const bool followed = followOverall_;
  const double overall = overallHz_;
  followOverall_ = true;
  overallHz_ = frequency;
  try {
    TuneRf(frequency);
  } catch (...) {
    followOverall_ = followed;
    overallHz_ = overall;
    throw;
  }
}

double KvDevice::getFrequency(int, size_t, const std::string& name) const {
  if (name == kRfElement) return reachedHz_;
  if (name == kBasebandElement) return basebandHz_;
  throw std::runtime_error("kvapi: no frequency element " + name + " (RF or BB)");
}

double KvDevice::getFrequency(int, size_t) const {
  return followOverall_ ? overallHz_ : reachedHz_ + basebandHz_;
}

SoapySDR::RangeList KvDevice::getFrequencyRange(int direction, size_t channel,
                                                const std::string& name) const {
  if (name == kBasebandElement) {
    const double half = SampleRateHz(clockFamily_, decimation_) / 2.0;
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
  std::lock_guard<std::mutex> guard(LibraryLock());
  const int decimation = DecimationMatching(clockFamily_, rate);
  if (decimation == 0) {
    std::ostringstream asked;
    asked.precision(9);
    asked << rate;
    throw std::runtime_error("kvapi: sample rate " + asked.str() +
                             " Hz not offered; the rates of clock family " +
                             std::to_string(clockFamily_) + " are " + RateList(clockFamily_) +
                             " Hz");
  }
  SetDecimation(decimation);
}

double KvDevice::getSampleRate(int, size_t) const {
  return SampleRateHz(clockFamily_, decimation_);
}

std::vector<double> KvDevice::listSampleRates(int, size_t) const {
  return SampleRates(clockFamily_);
}

// Each rate with the tolerance setSampleRate grants: clients check a rate
// against these ranges before they ask for it.
SoapySDR::RangeList KvDevice::getSampleRateRange(int, size_t) const {
  SoapySDR::RangeList ranges;
  for (double rate : SampleRates(clockFamily_))
    ranges.emplace_back(rate * (1.0 - kRateTolerance), rate * (1.0 + kRateTolerance));
  return ranges;
}

// The bandwidth follows the sample rate: the IF passband is flat to 0.4 of it.
void KvDevice::setBandwidth(int, size_t, double bandwidth) {
  if (!std::isfinite(bandwidth) || bandwidth <= 0.0) return;
  std::lock_guard<std::mutex> guard(LibraryLock());
  SetDecimation(DecimationFor(clockFamily_, bandwidth / kPassbandFraction));
}

double KvDevice::getBandwidth(int direction, size_t channel) const {
  return kPassbandFraction * getSampleRate(direction, channel);
}

std::vector<double> KvDevice::listBandwidths(int, size_t) const {
  std::vector<double> widths;
  for (double rate : SampleRates(clockFamily_)) widths.push_back(kPassbandFraction * rate);
  return widths;
}

SoapySDR::RangeList KvDevice::getBandwidthRange(int, size_t) const {
  SoapySDR::RangeList ranges;
  for (double rate : SampleRates(clockFamily_))
    ranges.emplace_back(kPassbandFraction * rate, kPassbandFraction * rate);
  return ranges;
}

// ---- gain ----

std::vector<std::string> KvDevice::listGains(int, size_t) const {
  if (preampAvailable_) return {kAttElement, kPreampElement};
  return {kAttElement};
}

double KvDevice::GainDb() const {
  return (preampOn_ ? kPreampGainDb : 0.0) - attenuationDb_;
}

void KvDevice::setGain(int, size_t, double value) {
  std::lock_guard<std::mutex> guard(LibraryLock());
  const GainSplit split = SplitGain(value, preampAvailable_);
  Reconfigure([&] {
    attenuationDb_ = split.attenuationDb;
    preampOn_ = split.preampOn;
    ApplySettings(false);
  });
}

void KvDevice::setGain(int, size_t, const std::string& name, double value) {
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (name == kAttElement) {
    Reconfigure([&] {
      attenuationDb_ = AttenuationForGain(value);
      ApplySettings(false);
    });
  } else if (name == kPreampElement && preampAvailable_) {
    Reconfigure([&] {
      preampOn_ = value >= kPreampGainDb / 2.0;
      ApplySettings(false);
    });
  } else {
    throw std::runtime_error("kvapi: no gain element " + name);
  }
}

double KvDevice::getGain(int, size_t) const { return GainDb(); }

double KvDevice::getGain(int, size_t, const std::string& name) const {
  if (name == kAttElement) return 0.0 - attenuationDb_;  // never -0
  if (name == kPreampElement) return preampOn_ ? kPreampGainDb : 0.0;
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
  std::lock_guard<std::mutex> guard(LibraryLock());
  // Nothing else may be sent while a stream runs.
  if (!streaming_ && KVAPI_SelectDevice(record_) == KVAPI_OK) lastTemperature_ = KVAPI_GetTemperature();
  return std::to_string(lastTemperature_);
}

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
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (key == kSensitivitySetting) {
    const int code = std::clamp(std::atoi(value.c_str()), 0, kSensitivityRaised);
    Reconfigure([&] {
      sensitivity_ = code;
      ApplySettings(false);
    });
  } else if (key == kClockFamilySetting) {
    const int family = std::atoi(value.c_str()) != 0 ? 1 : 0;
    const int before = clockFamily_;
    Reconfigure([&] {
      clockFamily_ = family;
      try {
        ApplySettings(false);
      } catch (...) {
        clockFamily_ = before;
        throw;
      }
    });
    TellRate(before);
  } else if (key == kExternalReferenceSetting) {
    if (value != "true" && value != "1") {
      externalReference_ = false;
      return;
    }
    const int before = clockFamily_;
    Reconfigure([&] {
      Check(KVAPI_SelectDevice(record_), "select");
      Check(KVAPI_SelectExt10MHz(), "external reference");
      externalReference_ = true;
      clockFamily_ = 1;
      ApplySettings(false);
    });
    TellRate(before);
  } else {
    throw std::runtime_error("kvapi: no setting " + key);
  }
}

std::string KvDevice::readSetting(const std::string& key) const {
  if (key == kSensitivitySetting) return std::to_string(sensitivity_);
  if (key == kClockFamilySetting) return std::to_string(clockFamily_);
  if (key == kExternalReferenceSetting) return externalReference_ ? "true" : "false";
  throw std::runtime_error("kvapi: no setting " + key);
}

}  // namespace kv::soapy
