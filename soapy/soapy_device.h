// One receiver as a SoapySDR device: one RX channel streaming the library's
// packets, tuned, gained and clocked through the public C API.
//
// The library serves one call at a time, while SoapySDR clients call from
// several threads (a GUI thread tunes while another reads): every call into
// the library holds one process-wide lock. A setting changed during a stream
// is carried out between packets: the stream is stopped, the setting sent and
// the stream started again, so the reader sees a short gap, never an error.
#pragma once

#include <SoapySDR/Device.hpp>

#include "kv_host.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::soapy {

// The lock around every call into the library, shared by all devices of the process.
std::mutex& LibraryLock();

// Hands a device's record back for the next make() of its receiver; lock held.
void ReleaseRecord(int record);

class KvDevice : public SoapySDR::Device {
 public:
  // Takes over record `record` (started, serial `serial`): configures it for
  // the defaults below. Throws std::runtime_error when the receiver refuses.
  KvDevice(int record, std::string serial, std::string label);
  ~KvDevice() override;

  std::string getDriverKey() const override;
  std::string getHardwareKey() const override;
  SoapySDR::Kwargs getHardwareInfo() const override;

  size_t getNumChannels(int direction) const override;
  bool getFullDuplex(int direction, size_t channel) const override;

  std::vector<std::string> getStreamFormats(int direction, size_t channel) const override;
  std::string getNativeStreamFormat(int direction, size_t channel,
                                    double& fullScale) const override;
  SoapySDR::Stream* setupStream(int direction, const std::string& format,
                                const std::vector<size_t>& channels,
                                const SoapySDR::Kwargs& args) override;
  void closeStream(SoapySDR::Stream* stream) override;
  size_t getStreamMTU(SoapySDR::Stream* stream) const override;
  int activateStream(SoapySDR::Stream* stream, int flags, long long timeNs,
                     size_t numElems) override;
  int deactivateStream(SoapySDR::Stream* stream, int flags, long long timeNs) override;
  int readStream(SoapySDR::Stream* stream, void* const* buffs, size_t numElems, int& flags,
                 long long& timeNs, long timeoutUs) override;

  std::vector<std::string> listAntennas(int direction, size_t channel) const override;
  void setAntenna(int direction, size_t channel, const std::string& name) override;
  std::string getAntenna(int direction, size_t channel) const override;

  std::vector<std::string> listFrequencies(int direction, size_t channel) const override;
  void setFrequency(int direction, size_t channel, const std::string& name, double frequency,
                    const SoapySDR::Kwargs& args) override;
  void setFrequency(int direction, size_t channel, double frequency,
                    const SoapySDR::Kwargs& args) override;
  double getFrequency(int direction, size_t channel, const std::string& name) const override;
  double getFrequency(int direction, size_t channel) const override;
  SoapySDR::RangeList getFrequencyRange(int direction, size_t channel,
                                        const std::string& name) const override;
  SoapySDR::RangeList getFrequencyRange(int direction, size_t channel) const override;

  void setSampleRate(int direction, size_t channel, double rate) override;
  double getSampleRate(int direction, size_t channel) const override;
  std::vector<double> listSampleRates(int direction, size_t channel) const override;
  SoapySDR::RangeList getSampleRateRange(int direction, size_t channel) const override;
  void setBandwidth(int direction, size_t channel, double bandwidth) override;
  double getBandwidth(int direction, size_t channel) const override;
  std::vector<double> listBandwidths(int direction, size_t channel) const override;
  SoapySDR::RangeList getBandwidthRange(int direction, size_t channel) const override;

  std::vector<std::string> listGains(int direction, size_t channel) const override;
  void setGain(int direction, size_t channel, double value) override;
  void setGain(int direction, size_t channel, const std::string& name, double value) override;
  double getGain(int direction, size_t channel) const override;
  double getGain(int direction, size_t channel, const std::string& name) const override;
  SoapySDR::Range getGainRange(int direction, size_t channel) const override;
  SoapySDR::Range getGainRange(int direction, size_t channel,
                               const std::string& name) const override;

  std::vector<std::string> listSensors() const override;
  SoapySDR::ArgInfo getSensorInfo(const std::string& key) const override;
  std::string readSensor(const std::string& key) const override;

  SoapySDR::ArgInfoList getSettingInfo() const override;
  void writeSetting(const std::string& key, const std::string& value) override;
  std::string readSetting(const std::string& key) const override;

 private:
  // Sends every setting to the receiver; called with the library lock held and
  // no stream running.
  void ApplySettings(bool full);
  // Runs `change` with the stream paused when one runs; lock held.
  template <typename Change>
  void Reconfigure(Change change);
  double GainDb() const;
  // Tunes the LO to `rfHz` (the front end chosen for it); lock held.
  void TuneRf(double rfHz);
  // Sets the decimation and sends it; lock held.
  void SetDecimation(int decimation);
  // Makes a fresh fine-tuning stage for the baseband shift at the current
  // rate (none for no shift); the shift is dropped, with a warning, when the
  // rate has become too low for it. Lock held.
  void RebuildFineTune();
  // A clock family changes the stream's rate under the client's feet: says
  // so in the log when it is no longer `beforeFamily`.
  void TellRate(int beforeFamily) const;
  // Takes the packet just read into its true orientation and, for CS16,
  // through the fine-tuning stage.
  void PreparePacket();

  const int record_;
  const std::string serial_;
  const std::string label_;
  bool preampAvailable_ = false;

  // What the client asked for, and what the receiver reached. The stream's
  // centre is the LO's (the "RF" component, reachedHz_) plus the digital
  // shift (the "BB" component): after an overall tuning the shift follows
  // the LO, so that the centre stays the one asked for (overallHz_).
  double wantedHz_ = 100e6;
  double reachedHz_ = 100e6;
  double basebandHz_ = 0.0;
  bool followOverall_ = true;
  double overallHz_ = 100e6;
  struct FineTuneFree {
    void operator()(KvHostFineTune* tune) const { KvHost_FineTuneFree(tune); }
  };
  std::unique_ptr<KvHostFineTune, FineTuneFree> fineTune_;
  int clockFamily_ = 0;
  int decimation_ = 1;
  int sensitivity_ = 1;
  double attenuationDb_ = 10.0;
  bool preampOn_ = false;
  bool externalReference_ = false;
  mutable float lastTemperature_ = 0.0f;

  // The stream: at most one, its packet and how far the client has taken it.
  bool streamOpen_ = false;
  bool streamFloat_ = false;
  bool streaming_ = false;
  bool restartStream_ = false;
  std::vector<std::int32_t> packetI_;
  std::vector<std::int32_t> packetQ_;
  int packetOffset_;
  bool linkLostTold_ = false;
};

}  // namespace kv::soapy
