/*
 * Turns queued jobs into timed bytes in the queue. Advance drives the work: NextSegment takes the
 * front job's next segment, Begin pushes its header and fixes its time base, Make fills in pairs,
 * and the computed end goes into lastEnd_, from which the next segment follows. Pair times come
 * from an anchor (baseTime, baseIndex, rate), not from the moment Advance is called, so late calls
 * cause no drift. SecondsUntil reads the same state to tell a waiting caller when to look again.
 */
#include "sim/data_producer.h"

#include <algorithm>
#include <cmath>

#include "sim/signal_path.h"

namespace kv::sim {
namespace {

// Pairs made per call of the pair source: bounds the scratch buffer.
constexpr std::size_t kChunkPairs = 8192;

}  // namespace

DataProducer::DataProducer(Pace pace, std::size_t queueBytes, PairSource* source)
    : pace_(pace), queue_(queueBytes), source_(source), scratch_(kChunkPairs * kBytesPerPair) {}

void DataProducer::Enqueue(std::unique_ptr<Job> job, double now) {
  Queued q;
  q.job = std::move(job);
  // Unpaced jobs are stamped with the virtual clock, since the caller's time plays no part in that
  // mode.
  q.arrival = pace_ == Pace::Unpaced ? virtualClock_ : now;
  jobs_.push_back(std::move(q));
}

void DataProducer::Stop(double now) {
  current_.reset();
  jobs_.clear();
  lastEnd_ = pace_ == Pace::Unpaced ? virtualClock_ : now;
}

// A job stays in jobs_ until its Next returns false, so the one whose segment is running is
// covered too.
bool DataProducer::EndlessRunning() const {
  for (const Queued& q : jobs_) {
    if (q.job->Endless()) return true;
  }
  return false;
}

std::uint64_t DataProducer::TakeDropped() {
  const std::uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

bool DataProducer::NextSegment() {
  while (!jobs_.empty()) {
    Queued& q = jobs_.front();
    Segment s;
    if (q.job->Next(&s)) {
      Running r;
      r.segment = std::move(s);
      // Only a job's first segment waits for the arrival time; later ones follow the previous end
      // directly, even when Advance is called late.
      r.readyAt = q.begun ? lastEnd_ : std::max(lastEnd_, q.arrival);
      q.begun = true;
      current_ = std::move(r);
      return true;
    }
    jobs_.pop_front();
  }
  return false;
}

void DataProducer::Begin() {
  Running& r = *current_;
  const std::vector<std::uint8_t>& header = r.segment.header;
  const std::size_t taken = queue_.Push(header.data(), header.size());
  dropped_ += header.size() - taken;
  queue_.Dropped(header.size() - taken);
  r.started = true;
  r.baseTime = std::max(r.readyAt + r.segment.settleS, r.segment.notBefore);
  r.baseIndex = 0;
  r.rate = source_->SampleRate(r.segment);
}

double DataProducer::EndTime() const {
  const Running& r = *current_;
  return r.baseTime + static_cast<double>(r.segment.pairs - r.baseIndex) / r.rate;
}

void DataProducer::Make(std::uint64_t count) {
  Running& r = *current_;
  const std::uint64_t fit = std::min<std::uint64_t>(count, queue_.space() / kBytesPerPair);
  std::uint64_t done = 0;
  while (done < fit) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fit - done, kChunkPairs));
    const double t0 = r.baseTime + static_cast<double>(r.produced + done - r.baseIndex) / r.rate;
    source_->MakePairs(r.segment, t0, r.rate, n, scratch_.data());
    queue_.Push(scratch_.data(), n * kBytesPerPair);
    done += n;
  }
  // The queue is full: the newest pairs are lost, as on a device whose host lags.
  dropped_ += (count - fit) * kBytesPerPair;
  queue_.Dropped((count - fit) * kBytesPerPair);
  // Dropped pairs count as produced, so the pairs after a gap keep their true times.
  r.produced += count;
}

void DataProducer::Advance(double now) {
  for (;;) {
    if (!current_ && !NextSegment()) return;
    Running& r = *current_;
    if (pace_ == Pace::Realtime) {
      if (!r.started) {
        if (now < r.readyAt) return;
        Begin();
      }
      const std::uint64_t remaining = r.segment.pairs - r.baseIndex;
      std::uint64_t due = r.baseIndex;
      const double elapsed = now - r.baseTime;
      if (elapsed > 0) {
        const double n = std::floor(elapsed * r.rate);
        // At rate 1000 with 0.0025 s elapsed, 2 pairs are due. The comparison is made in double
        // because converting a value too large for the integer type is undefined.
        due += n >= static_cast<double>(remaining) ? remaining : static_cast<std::uint64_t>(n);
      }
      if (due > r.produced) Make(due - r.produced);
    } else {
      if (!r.started) {
        // The header waits until it fits whole, since Begin would drop the rest.
        if (queue_.space() < r.segment.header.size()) return;
        Begin();
      }
      const std::uint64_t room = queue_.space() / kBytesPerPair;
      const std::uint64_t n = std::min(r.segment.pairs - r.produced, room);
      if (n > 0) Make(n);
      virtualClock_ = r.baseTime + static_cast<double>(r.produced - r.baseIndex) / r.rate;
    }
    // The segment is unfinished: its remaining pairs are not due yet or, unpaced, the queue has no
    // room for them.
    if (r.produced < r.segment.pairs) return;
    lastEnd_ = EndTime();
    if (pace_ == Pace::Unpaced) virtualClock_ = lastEnd_;
    current_.reset();
  }
}

double DataProducer::SecondsUntil(std::size_t bytes, double now) const {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  if (queue_.size() >= bytes) return 0;
  if (bytes > queue_.capacity()) return kNever;
  if (!current_) {
    if (jobs_.empty()) return kNever;
    if (pace_ == Pace::Unpaced) return 0;
    // The next segment begins no earlier than this; look again then.
    const Queued& next = jobs_.front();
    return std::max(0.0, (next.begun ? lastEnd_ : std::max(lastEnd_, next.arrival)) - now);
  }
  if (pace_ == Pace::Unpaced) return 0;
  const Running& r = *current_;
  if (!r.started) return std::max(0.0, r.readyAt - now);
  // Rounds up: one missing byte still takes a whole pair.
  const std::uint64_t pairs = (bytes - queue_.size() + kBytesPerPair - 1) / kBytesPerPair;
  const std::uint64_t index = r.produced + pairs;
  // A segment that ends first: look again at its end.
  if (index > r.segment.pairs) return std::max(0.0, EndTime() - now);
  // A hair late rather than early, so that a wake-up finds the pairs made.
  constexpr double kRounding = 1e-6;
  const double due = r.baseTime + static_cast<double>(index - r.baseIndex) / r.rate + kRounding;
  return std::max(0.0, due - now);
}

void DataProducer::Retime() {
  if (!current_ || !current_->started) return;
  Running& r = *current_;
  const double rate = source_->SampleRate(r.segment);
  if (rate == r.rate) return;
  // Moves the anchor to the next pair, since the new rate must not apply to pairs already made.
  // From baseTime 0 at rate 1000 with 500 produced, the anchor becomes 0.5 s at index 500; left at
  // 0, a new rate of 2000 would make 1000 pairs due by then.
  r.baseTime += static_cast<double>(r.produced - r.baseIndex) / r.rate;
  r.baseIndex = r.produced;
  r.rate = rate;
}

}  // namespace kv::sim
