// Where a receive queue lost bytes, kept as Device::GetQueueLoss reports them:
// every interface that can drop what its reader is too slow for (the virtual
// receiver's data queue, the libftdi1 receive ring, the test interfaces) keeps
// one of these beside its bytes and tells it what went in, out and missing.
#pragma once

#include <cstdint>
#include <deque>

namespace kv::usb {

class LossLedger {
 public:
  // `count` bytes joined the queue.
  void Stored(std::uint64_t count) { stored_ += count; }
  // `count` bytes that would have followed all stored so far were lost; losses
  // at one place in the stream merge into one gap.
  void Lost(std::uint64_t count);
  // `count` bytes left the queue for the reader; gaps behind it are forgotten.
  void Taken(std::uint64_t count);
  // The queue was emptied (a purge, a close): what it held counts as taken and
  // every gap is forgotten, as what was lost before a purge no longer matters.
  void Cleared();

  struct Loss {
    std::uint64_t before = 0;  // queued bytes ahead of the gap (no gap: all queued)
    std::uint64_t lost = 0;    // bytes lost there, 0 when there is no gap
  };
  // The oldest gap the reader has not passed. One at the read position
  // (before == 0) is reported this once and then forgotten.
  Loss Next();

  std::uint64_t queued() const { return stored_ - taken_; }

 private:
  struct Gap {
    std::uint64_t at;     // bytes stored before it, counted from the start
    std::uint64_t bytes;  // bytes lost there
  };

  std::uint64_t stored_ = 0;  // bytes ever stored
  std::uint64_t taken_ = 0;   // bytes ever taken or cleared
  // At most one gap per byte stored, since gaps at one place merge.
  std::deque<Gap> gaps_;
};

}  // namespace kv::usb
