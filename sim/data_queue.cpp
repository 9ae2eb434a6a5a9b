/*
 * Keeps queued bytes in a fixed ring addressed by head_ and size_, and tells the loss ledger of
 * stores, takes, clears and drops so that gap positions stay in step with the bytes still queued.
 */
#include "sim/data_queue.h"

#include <algorithm>
#include <cstring>

namespace kv::sim {

DataQueue::DataQueue(std::size_t capacity) : buffer_(capacity) {}

std::size_t DataQueue::Push(const std::uint8_t* data, std::size_t count) {
  const std::size_t n = std::min(count, space());
  if (n == 0) return 0;  // `data` may be null then (an empty header)
  const std::size_t tail = (head_ + size_) % buffer_.size();
  // The copy splits where the ring ends: with capacity 8, head_ 6 and size_ 1, pushing 3 bytes
  // puts one at index 7 and two at 0 and 1.
  const std::size_t first = std::min(n, buffer_.size() - tail);
  std::memcpy(buffer_.data() + tail, data, first);
  std::memcpy(buffer_.data(), data + first, n - first);
  size_ += n;
  ledger_.Stored(n);
  return n;
}

std::size_t DataQueue::Pop(std::uint8_t* out, std::size_t count) {
  const std::size_t n = std::min(count, size_);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, buffer_.size() - head_);
  std::memcpy(out, buffer_.data() + head_, first);
  std::memcpy(out + first, buffer_.data(), n - first);
  head_ = (head_ + n) % buffer_.size();
  size_ -= n;
  ledger_.Taken(n);
  return n;
}

void DataQueue::Clear() {
  head_ = 0;
  size_ = 0;
  ledger_.Cleared();
}

void DataQueue::Dropped(std::uint64_t count) { ledger_.Lost(count); }

void DataQueue::Loss(std::size_t* before, std::uint64_t* lost) {
  const usb::LossLedger::Loss loss = ledger_.Next();
  *before = static_cast<std::size_t>(loss.before);
  *lost = loss.lost;
}

}  // namespace kv::sim
