#include "soapy/soapy_device.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "kv_api.h"
#include "soapy/front_end_plan.h"

namespace kv::soapy {
namespace {

constexpr const char* kDriverKey = "kvapi";
constexpr const char* kRfElement = "RF";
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
  reachedHz_ = frequency;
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

int KvDevice::readStream(SoapySDR::Stream*, void* const* buffs, size_t numElems, int& flags,
                         long long& timeNs, long timeoutUs) {
  flags = 0;
  timeNs = 0;
  std::lock_guard<std::mutex> guard(LibraryLock());
  if (!streaming_) return SOAPY_SDR_STREAM_ERROR;
  if (packetOffset_ >= kPacketPairs) {
    // The library waits up to 250 ms for a packet, so a shorter time-out is
    // kept to that granularity; a longer one keeps asking.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(timeoutUs, 0L));
    for (;;) {
      if (restartStream_) {
        // The pump ends a stream that has gone quiet: start it again.
        KVAPI_StopStreamingData(record_);
        if (KVAPI_StartStreamingData(record_) != KVAPI_OK) return SOAPY_SDR_STREAM_ERROR;
        restartStream_ = false;
      }
      const int result = KVAPI_GetStreamingPacket(packetI_.data(), packetQ_.data(), record_);
      if (result == KVAPI_OK) break;
      if (result == KVAPI_ERR_PACKET_LOST) {
        // Samples went missing before this packet: say so now, hand it out next.
        packetOffset_ = 0;
        return SOAPY_SDR_OVERFLOW;
      }
      if (result != KVAPI_ERR_PACKET_INCOMPLETE) return SOAPY_SDR_STREAM_ERROR;
      restartStream_ = true;
      if (std::chrono::steady_clock::now() >= deadline) return SOAPY_SDR_TIMEOUT;
    }
    packetOffset_ = 0;
  }
  const int count = static_cast<int>(
      std::min(numElems, static_cast<size_t>(kPacketPairs - packetOffset_)));
  const bool invert = SpectrumInverted(clockFamily_, ChooseFrontEnd(wantedHz_).ifPath);
  if (streamFloat_) {
    CopyPairsCf32(packetI_.data(), packetQ_.data(), packetOffset_, count, invert,
                  static_cast<float*>(buffs[0]));
  } else {
    CopyPairsCs16(packetI_.data(), packetQ_.data(), packetOffset_, count, invert,
                  static_cast<std::int16_t*>(buffs[0]));
  }
  packetOffset_ += count;
  if (packetOffset_ < kPacketPairs) flags |= SOAPY_SDR_MORE_FRAGMENTS;
  return count;
}

// ---- frequency ----

std::vector<std::string> KvDevice::listFrequencies(int, size_t) const { return {kRfElement}; }

void KvDevice::setFrequency(int direction, size_t channel, const std::string& name,
                            double frequency, const SoapySDR::Kwargs& args) {
  if (name != kRfElement) throw std::runtime_error("kvapi: no frequency element " + name);
  setFrequency(direction, channel, frequency, args);
}

void KvDevice::setFrequency(int, size_t, double frequency, const SoapySDR::Kwargs&) {
  if (!std::isfinite(frequency) || frequency < kMinFrequencyHz || frequency > kMaxFrequencyHz)
    throw std::runtime_error("kvapi: frequency " + std::to_string(frequency) +
                             " Hz outside 100 kHz to 4.4 GHz");
  std::lock_guard<std::mutex> guard(LibraryLock());
  const double before = wantedHz_;
  Reconfigure([&] {
    wantedHz_ = frequency;
    try {
      ApplySettings(false);
    } catch (...) {
      wantedHz_ = before;
      throw;
    }
  });
}

double KvDevice::getFrequency(int, size_t, const std::string&) const { return reachedHz_; }
double KvDevice::getFrequency(int, size_t) const { return reachedHz_; }

SoapySDR::RangeList KvDevice::getFrequencyRange(int direction, size_t channel,
                                                const std::string&) const {
  return getFrequencyRange(direction, channel);
}

SoapySDR::RangeList KvDevice::getFrequencyRange(int, size_t) const {
  return {SoapySDR::Range(kMinFrequencyHz, kMaxFrequencyHz)};
}

// ---- sample rate and bandwidth ----

void KvDevice::setSampleRate(int, size_t, double rate) {
  if (!std::isfinite(rate) || rate <= 0.0)
    throw std::runtime_error("kvapi: sample rate must be positive");
  std::lock_guard<std::mutex> guard(LibraryLock());
  const int before = decimation_;
  Reconfigure([&] {
    decimation_ = DecimationFor(clockFamily_, rate);
    try {
      ApplySettings(false);
    } catch (...) {
      decimation_ = before;
      throw;
    }
  });
}

double KvDevice::getSampleRate(int, size_t) const {
  return SampleRateHz(clockFamily_, decimation_);
}

std::vector<double> KvDevice::listSampleRates(int, size_t) const {
  return SampleRates(clockFamily_);
}

SoapySDR::RangeList KvDevice::getSampleRateRange(int, size_t) const {
  SoapySDR::RangeList ranges;
  for (double rate : SampleRates(clockFamily_)) ranges.emplace_back(rate, rate);
  return ranges;
}

// The bandwidth follows the sample rate: the IF passband is flat to 0.4 of it.
void KvDevice::setBandwidth(int direction, size_t channel, double bandwidth) {
  if (std::isfinite(bandwidth) && bandwidth > 0.0)
    setSampleRate(direction, channel, bandwidth / kPassbandFraction);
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
  return -attenuationDb_ + (preampOn_ ? kPreampGainDb : 0.0);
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
  if (name == kAttElement) return -attenuationDb_;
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
    Reconfigure([&] {
      clockFamily_ = family;
      ApplySettings(false);
    });
  } else if (key == kExternalReferenceSetting) {
    if (value != "true" && value != "1") {
      externalReference_ = false;
      return;
    }
    Reconfigure([&] {
      Check(KVAPI_SelectDevice(record_), "select");
      Check(KVAPI_SelectExt10MHz(), "external reference");
      externalReference_ = true;
      clockFamily_ = 1;
      ApplySettings(false);
    });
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
