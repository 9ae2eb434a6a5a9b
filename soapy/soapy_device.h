// One receiver as a SoapySDR device: one RX channel streaming the library's
// packets, tuned, gained and clocked through the public C API.
//
// The library serves one call at a time, while SoapySDR clients call from
// several threads (a GUI thread tunes while another reads): every call into
// the library holds one process-wide lock. A reader holds it for one library
// call at a time, waits for the next packet without it and stands aside for a
// call that waits for the lock, so a retune waits for one packet (or one
// restart of a stream gone quiet) at most, never for a read's time-out. A
// setting changed during a stream is carried out between packets: the stream
// is stopped, the setting sent and the stream started again, so the reader
// sees a short gap, never an error. The getters answer from the settings the
// receiver took, under a lock of their own, and never wait for the library.
#pragma once

#include <SoapySDR/Device.hpp>

#include "kv_host.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::soapy {

// The lock around every call into the library, shared by all devices of the process.
std::mutex& LibraryLock();

// The library lock for a call other than a stream read: a reader that is
// between two packets lets such a call go first.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  // Lets the lock go early (before a call that takes it itself).
  void Unlock();

 private:
  std::unique_lock<std::mutex> lock_;
};

// Hands a device's record back for the next make() of its receiver.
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
  // What the client asked for, and what the receiver reached. The stream's
  // centre is the LO's (the "RF" component, reachedHz) plus the digital shift
  // (the "BB" component): after an overall tuning the shift follows the LO,
  // so that the centre stays the one asked for (overallHz).
  struct Settings {
    double wantedHz = 100e6;
    double reachedHz = 100e6;
    double basebandHz = 0.0;
    bool followOverall = true;
    double overallHz = 100e6;
    int clockFamily = 0;
    int decimation = 1;
    int sensitivity = 1;
    double attenuationDb = 10.0;
    bool preampOn = false;
    bool externalReference = false;
  };
  struct FineTuneFree {
    void operator()(KvHostFineTune* tune) const { KvHost_FineTuneFree(tune); }
  };
  using FineTune = std::unique_ptr<KvHostFineTune, FineTuneFree>;

  // The settings the receiver took, as one consistent copy.
  Settings Current() const;
  // Makes `next` the settings the getters see; library lock held.
  void Publish(const Settings& next);
  // Sends every setting of `next` to the receiver and, when it takes them
  // all, makes them current (the LO reached and the shift that follows it
  // filled in). A refusal throws and leaves the current settings as they were.
  // Library lock held, no stream running.
  void ApplySettings(Settings next, bool full);
  // `edit` applied to a copy of the current settings, sent with the stream
  // paused when one runs; library lock held.
  template <typename Edit>
  void ChangeSettings(Edit edit);
  // Runs `change` with the stream paused when one runs; library lock held.
  template <typename Change>
  void Reconfigure(Change change);
  static double GainDb(const Settings& settings);
  // A fresh fine-tuning stage for the baseband shift of `next` at its rate
  // (none for no shift); the shift is dropped, with a warning, when the rate
  // has become too low for it.
  static FineTune FineTuneFor(Settings* next);
  // A clock family changes the stream's rate under the client's feet: says
  // so in the log when it is no longer `beforeFamily`. Library lock held.
  void TellRate(int beforeFamily) const;
  // Takes the packet just read into its true orientation and, for CS16,
  // through the fine-tuning stage. Library lock held.
  void PreparePacket();
  // Hands out what is left of the packet; library lock held.
  int CopyOut(void* const* buffs, size_t numElems, int& flags);
  // Forgets when the next packet is due: the stream has just started.
  void StreamStarted();

  const int record_;
  const std::string serial_;
  const std::string label_;
  bool preampAvailable_ = false;

  // Written with the library lock and settingsLock_ held, read with either.
  Settings settings_;
  mutable std::mutex settingsLock_;
  FineTune fineTune_;  // library lock
  mutable float lastTemperature_ = 0.0f;  // library lock

  // The stream, under the library lock: at most one, its packet and how far
  // the client has taken it.
  bool streamOpen_ = false;
  bool streamFloat_ = false;
  bool streaming_ = false;
  bool restartStream_ = false;
  std::vector<std::int32_t> packetI_;
  std::vector<std::int32_t> packetQ_;
  int packetOffset_;
  bool linkLostTold_ = false;
  // When the reader has caught up with the receiver, the time from which the
  // next packet is worth asking for; before it the reader waits without the lock.
  std::chrono::steady_clock::time_point askAfter_{};
};

}  // namespace kv::soapy
