// The data side of the receiver: runs the firmware's data jobs ('S', 'T', 'N',
// 'B', 'X') against the clock and fills the data interface's bounded queue.
// Nothing runs on its own thread: the owner calls Advance(now) whenever the host
// looks at the queue, and the pairs that are due by then are made at that moment.
// A pair is never queued before its time: pair k of a segment becomes available
// at start + (k + 1) / sample rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "sim/data_queue.h"
#include "sim/scene.h"

namespace kv::sim {

constexpr std::uint64_t kEndlessPairs = std::numeric_limits<std::uint64_t>::max();

// A stretch of data at one LO: an optional header, then pairs at the sample rate.
struct Segment {
  std::vector<std::uint8_t> header;    // queued when the segment begins
  std::uint64_t pairs = 0;             // kEndlessPairs for a stream
  double settleS = 0;                  // pause between the header and the first pair
  double notBefore = 0;                // no pair before this time (LO settling)
  std::optional<double> loHz;          // the LO of this segment; none: the synthesizer's
  std::optional<int> ifPath;           // IF path forced for this segment
  std::optional<double> generatorHz;   // tracking-generator output during this segment
};

// A data request, as a sequence of segments.
class Job {
 public:
  virtual ~Job() = default;
  // The next segment; false when the job is done.
  virtual bool Next(Segment* segment) = 0;
  virtual bool Endless() const = 0;
};

// Turns a segment's pairs into bytes; the receiver knows the state they need.
class PairSource {
 public:
  virtual ~PairSource() = default;
  virtual double SampleRate(const Segment& segment) = 0;
  // `count` pairs, the first taken at time t0, spaced 1 / sampleRate.
  virtual void MakePairs(const Segment& segment, double t0, double sampleRate, std::size_t count,
                         std::uint8_t* out) = 0;
};

class DataProducer {
 public:
  // Realtime: data fall due with the clock and what the full queue cannot take
  // is dropped. Unpaced: data are made as the queue has room, the receiver's
  // clock advancing one sample period per pair; nothing is dropped.
  DataProducer(Pace pace, std::size_t queueBytes, PairSource* source);

  // Queues a job that arrived at `now`; it starts when the jobs before it are done.
  void Enqueue(std::unique_ptr<Job> job, double now);
  // Ends every job at `now` (data already due stay queued).
  void Stop(double now);
  bool EndlessRunning() const;
  bool Idle() const { return !current_ && jobs_.empty(); }

  // Makes what is due by `now` (realtime) or what fits (unpaced).
  void Advance(double now);
  // The sample rate changed at `now` (after Advance(now)): the running segment
  // goes on at the new rate from its next pair.
  void Retime();

  // How long after `now` (realtime) the queue will hold `bytes` bytes if
  // nobody reads, at the earliest: 0 when it does already (or, unpaced, when
  // data are made on demand); a time at which to look again when a segment
  // begins or ends first; infinity when no data are coming.
  double SecondsUntil(std::size_t bytes, double now) const;

  // The receiver's clock in unpaced mode: the time of the data made so far.
  double VirtualClock() const { return virtualClock_; }

  DataQueue& queue() { return queue_; }
  // Bytes dropped since the last call.
  std::uint64_t TakeDropped();

 private:
  struct Running {
    Segment segment;
    double readyAt = 0;      // header available
    bool started = false;
    double baseTime = 0;     // pair baseIndex is taken at baseTime
    std::uint64_t baseIndex = 0;
    double rate = 1;
    std::uint64_t produced = 0;  // pairs made or dropped
  };
  struct Queued {
    std::unique_ptr<Job> job;
    double arrival = 0;
    bool begun = false;
  };

  bool NextSegment();
  void Begin();
  void Make(std::uint64_t count);
  double EndTime() const;

  Pace pace_;
  DataQueue queue_;
  PairSource* source_;
  std::deque<Queued> jobs_;
  std::optional<Running> current_;
  double lastEnd_ = 0;
  double virtualClock_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace kv::sim
