// One receiver as a SoapySDR device: one RX channel, tuned, gained and
// streamed through the host layer (kv_host.h), whose tune plan chooses band,
// IF path and clock, and whose stream object restarts a stalled stream,
// reports lost samples and delivers them upright and centred. The module is
// laid out in four files: registration (find and make), settings (frequency,
// gain, rate, antenna, sensors, settings), streaming (the reader thread and
// its ring of buffers) and the library lock they share.
//
// The library serves one call at a time, while SoapySDR clients call from
// several threads (a GUI thread tunes while another reads): every call into
// the host layer or the library holds one process-wide lock. While a stream
// runs, a reader thread of the device takes the host stream's packets into a
// ring of buffers; readStream and the direct buffer calls only wait on that
// ring. The reader holds the lock for one packet's read at a time and lets a
// call that waits for it go first, so a retune waits for one packet (or one
// restart of a stream gone quiet) at most. A setting changed during a stream
// makes the host's stream anew (a new centre alone retunes it in place), and
// the client sees the gap as an overflow. The getters answer from the
// settings the receiver took, under a lock of their own, and never wait.
#pragma once

#include <SoapySDR/Device.hpp>

#include "kv_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::soapy {

// The lock around every call into the library, shared by all devices of the process.
std::mutex& LibraryLock();

// The library lock for a call other than a reader thread's: a reader that is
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

// The library lock for a reader thread's next library call: taken once no
// other call waits for it, or once one that waited has had its turn.
std::unique_lock<std::mutex> ReadersTurn();

// Hands a device's record back for the next make() of its receiver.
void ReleaseRecord(int record);

// The stream's ring: buffers of one packet each in the client's format, which
// the reader thread fills and the client takes in order (acquire, release).
// Everything here is under `lock`.
struct Ring {
  struct Slot {
    std::vector<std::byte> data;
    std::size_t pairs = 0;
    // The first pair's time: `ticks` samples at `rate` after `anchorNs`, so
    // that a time within the buffer is exact too.
    long long anchorNs = 0;
    long long ticks = 0;
    double rate = 0.0;
    // Samples went missing before this buffer: the client is told first.
    bool afterGap = false;
    bool released = false;
  };
  std::mutex lock;
  std::condition_variable filled;
  std::vector<Slot> slots;
  std::size_t oldest = 0;    // the first occupied slot
  std::size_t occupied = 0;  // filled slots, the first `handedOut` of them with the client
  std::size_t handedOut = 0;
  bool active = false;   // between activateStream and deactivateStream
  bool failed = false;   // the link failed; the reader has ended
  bool dropped = false;  // the ring was full and a packet was dropped
};

struct KvStream {
  bool floatSamples = false;
  std::size_t bytesPerPair = 0;
  Ring ring;
  // readStream's buffer in progress; only the reading thread touches these.
  bool partial = false;
  std::size_t partialHandle = 0;
  std::size_t partialOffset = 0;
};

class KvDevice : public SoapySDR::Device {
 public:
  // Takes over record `record` (started, serial `serial`) with the defaults
  // below, which the first setting or the stream's activation sends (until
  // then the RF centre reads as the one asked for). Throws
  // std::runtime_error when the record cannot be selected.
  KvDevice(int record, std::string serial, std::string label);
  ~KvDevice() override;

  std::string getDriverKey() const override;
  std::string getHardwareKey() const override;
  SoapySDR::Kwargs getHardwareInfo() const override;

  size_t getNumChannels(int direction) const override;
  bool getFullDuplex(int direction, size_t channel) const override;

  // ---- streaming (soapy_streaming.cpp) ----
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
  size_t getNumDirectAccessBuffers(SoapySDR::Stream* stream) override;
  int getDirectAccessBufferAddrs(SoapySDR::Stream* stream, size_t handle, void** buffs) override;
  int acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs, int& flags,
                        long long& timeNs, long timeoutUs) override;
  void releaseReadBuffer(SoapySDR::Stream* stream, size_t handle) override;

  // ---- settings (soapy_settings.cpp) ----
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
  // Sends every setting of `next` to the receiver (through the host's stream,
  // made anew, while the client's stream is active) and, when it takes them
  // all, makes them current (the LO reached and the shift that follows it
  // filled in). A refusal throws and leaves the current settings as they
  // were. Library lock held, the host's stream freed.
  void ApplySettings(Settings next);
  // `next` differs from the current settings in its centre alone: the
  // running host stream is retuned in place. Library lock held.
  void RetuneStream(Settings next);
  // `edit` applied to a copy of the current settings, sent with the stream
  // paused when one runs; library lock held.
  template <typename Edit>
  void ChangeSettings(Edit edit);
  // Runs `change` with the host's stream freed; when it throws, the stream
  // starts again with the current settings. Library lock held.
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

  // ---- the reader thread (soapy_streaming.cpp) ----
  // Takes packets into the ring until told to stop or the link fails.
  void ReadPackets(KvStream* stream);
  // Takes the host stream's next packet into `out` in the stream's format,
  // through the client's own baseband shift when there is one; a KVHOST_
  // result. Library lock held.
  int ReadPacket(const KvStream& stream, int* i, int* q, std::byte* out, KvHostPacket* place);
  // Stops the reader thread and the library's stream; stream lock held.
  void StopStream(KvStream* stream);

  const int record_;
  const std::string serial_;
  const std::string label_;
  bool preampAvailable_ = false;

  // Written with the library lock and settingsLock_ held, read with either.
  Settings settings_;
  mutable std::mutex settingsLock_;
  FineTune fineTune_;  // library lock
  mutable float lastTemperature_ = 0.0f;  // library lock

  // Setting up, activating and ending the stream, one thread at a time;
  // taken before the library lock, never after it.
  std::mutex streamLock_;
  std::unique_ptr<KvStream> stream_;  // streamLock_
  std::thread reader_;                // streamLock_
  std::atomic<bool> stopReader_{false};
  // Under the library lock: whether the client's stream is active, the host
  // layer's stream serving it (none while it is made anew, or after it
  // failed), and how many have been made, so that the reader knows a new one.
  bool streaming_ = false;
  KvHostStream* hostStream_ = nullptr;
  unsigned long streamsOpened_ = 0;
  // The reader waits on it, with the library lock, for a host stream again.
  std::condition_variable streamResumed_;
  bool linkLostTold_ = false;
  // When the stream was activated, for the time of the samples after a gap.
  std::chrono::steady_clock::time_point activatedAt_{};  // streamLock_, before the reader
};

}  // namespace kv::soapy
