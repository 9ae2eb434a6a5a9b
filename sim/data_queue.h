// The receive queue of one interface: a bounded byte ring. What does not fit is
// refused; the caller decides whether that is a drop or a pause, and records a
// drop with Dropped() so that the reader can learn where data are missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/loss_ledger.h"

namespace kv::sim {

class DataQueue {
 public:
  explicit DataQueue(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buffer_.size(); }
  std::size_t space() const { return buffer_.size() - size_; }

  // Appends up to `count` bytes; returns how many fitted.
  std::size_t Push(const std::uint8_t* data, std::size_t count);
  // Removes up to `count` bytes into `out`; returns how many.
  std::size_t Pop(std::uint8_t* out, std::size_t count);
  // Empties the queue and forgets every gap.
  void Clear();

  // `count` bytes that would have followed what is queued now were lost.
  void Dropped(std::uint64_t count);
  // The oldest gap not yet popped past, as usb::Device::GetQueueLoss reports
  // it: *lost bytes lost (0: none) after *before queued bytes (with no gap, all
  // that are queued). A gap at the front is forgotten once reported.
  void Loss(std::size_t* before, std::uint64_t* lost);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;  // next byte to pop
  std::size_t size_ = 0;
  usb::LossLedger ledger_;
};

}  // namespace kv::sim
