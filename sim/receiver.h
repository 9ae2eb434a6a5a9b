// One virtual receiver as its USB interfaces see it: the command port (framed
// commands in, short replies out), the data port (samples out) and, when the
// scene gives it one, the tracking generator's port. It owns the firmware, the
// data side, the EEPROM image and the faults of the scene. Every call is
// thread-safe and none blocks: data are made when the host looks for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "protocol/pipe_protocol.h"
#include "sim/calibration.h"
#include "sim/data_producer.h"
#include "sim/firmware.h"
#include "sim/scene.h"
#include "sim/signal_path.h"
#include "sim/trace.h"
#include "sim/tracking_generator.h"

namespace kv::sim {

enum class Port { Data, Command, Generator };

// The bound of the data port's receive queue.
constexpr std::size_t kDataQueueBytes = 1u << 20;

class Receiver final : private PairSource {
 public:
  // `index` selects the scene's receiver; `trace` may be null.
  Receiver(std::shared_ptr<const Scene> scene, std::size_t index, std::shared_ptr<Trace> trace,
           std::string runtimeDir);
  ~Receiver() override;

  const ReceiverSpec& spec() const { return spec_; }
  bool hasGenerator() const { return spec_.generatorSerial.has_value(); }

  // A port was opened in this process: starts the receiver's clock on the first
  // open and loads the EEPROM image with the first command-port open.
  void Opened(Port port);

  // The generation of a port's handles: a port cycle makes older handles useless.
  std::uint64_t Generation(Port port);
  // False while the receiver has left the bus (the unplug fault); its data and
  // command ports then fail every call but a port cycle.
  bool OnBus();

  // Port calls. Each returns false when the receiver has left the bus.
  bool Write(Port port, const std::uint8_t* bytes, std::size_t count);
  bool Read(Port port, std::uint8_t* out, std::size_t count, std::size_t* got);
  bool Queued(Port port, std::size_t* bytes);
  bool Purge(Port port);
  // How long until the port holds `bytes` bytes if nobody reads (see
  // DataProducer::SecondsUntil): 0 only when it does now, infinity when
  // nothing more is coming.
  bool SecondsUntilQueued(Port port, std::size_t bytes, double* seconds);
  // The data port's oldest unreported gap (DataQueue::Loss); none on the others.
  bool Loss(Port port, std::size_t* before, std::uint64_t* lost);
  // Re-enumerates the port's device: for the receiver, stops its data, empties
  // its queues and brings it back to the bus; older handles become useless.
  void CyclePort(Port port);

 private:
  double WallSeconds() const;
  double Now();
  void CheckFaults();
  void Advance();
  void Command(const std::uint8_t* bytes, std::size_t count);
  void GeneratorCommand(const std::uint8_t* bytes, std::size_t count);
  // Feeds interface bytes to its frame decoder: whole frames go to `handle`,
  // malformed ones to the trace.
  void DecodeFrames(protocol::SlipDecoder& frames, const char* interfaceName,
                    const std::uint8_t* bytes, std::size_t count,
                    void (Receiver::*handle)(const std::uint8_t*, std::size_t));
  std::uint64_t TraceMs() const;
  void LeaveBus();
  void ReturnToBus();

  // PairSource
  double SampleRate(const Segment& segment) override;
  void MakePairs(const Segment& segment, double t0, double sampleRate, std::size_t count,
                 std::uint8_t* out) override;

  std::mutex mutex_;
  std::shared_ptr<const Scene> scene_;
  const ReceiverSpec& spec_;
  std::shared_ptr<Trace> trace_;
  std::string runtimeDir_;
  std::chrono::steady_clock::time_point epoch_;
  bool opened_ = false;

  DataProducer producer_;
  std::deque<std::uint8_t> replies_;
  Firmware firmware_;
  std::optional<TrackingGenerator> generator_;
  std::unique_ptr<EepromImage> eeprom_;
  protocol::SlipDecoder commandFrames_;
  protocol::SlipDecoder generatorFrames_;
  SampleMaker maker_;

  // What the last pairs were made from, so components are rebuilt only on a change.
  struct Cache {
    Tuning tuning;
    bool generatorOn = false;
    double generatorHz = 0;
    double generatorDbm = 0;
  };
  std::optional<Cache> cache_;
  std::vector<Component> components_;
  double noiseDbfs_ = 0;

  // Faults count from the first data request; each happens once.
  std::optional<double> faultClockStart_;
  bool unplugFired_ = false;
  bool stallFired_ = false;
  bool unplugged_ = false;
  bool stalled_ = false;
  double stallAt_ = 0;
  platform::FileLock unplugLock_;
  std::uint64_t generation_[3] = {0, 0, 0};
};

// The file whose lock tells every process that the receiver `serial` has left
// the bus.
std::string UnplugMarkerPath(const std::string& runtimeDir, const std::string& serial);

}  // namespace kv::sim
