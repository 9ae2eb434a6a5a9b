/*
 * Keeps received bytes in a ring and remembers where bytes were lost between them. Running totals
 * of bytes pushed and popped serve as positions in the stream, so a gap is stored once, as the
 * push total when it occurred, and stays valid while the head moves. Pop() and Loss() discard the
 * gaps the reader has passed.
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
  // Split at the end of the ring: with capacity 8, head_ 6 and size_ 1, three bytes put one at 7
  // and two at 0.
  const std::size_t first = std::min(n, buffer_.size() - tail);
  std::memcpy(buffer_.data() + tail, data, first);
  std::memcpy(buffer_.data(), data + first, n - first);
  size_ += n;
  pushed_ += n;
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
  popped_ += n;
  ForgetPassedGaps();
  return n;
}

void DataQueue::Clear() {
  popped_ += size_;
  head_ = 0;
  size_ = 0;
  gaps_.clear();
}

void DataQueue::Dropped(std::uint64_t count) {
  if (count == 0) return;
  if (!gaps_.empty() && gaps_.back().at == pushed_) {
    gaps_.back().bytes += count;
  } else {
    gaps_.push_back({pushed_, count});
  }
}

void DataQueue::ForgetPassedGaps() {
  while (!gaps_.empty() && gaps_.front().at < popped_) gaps_.pop_front();
}

void DataQueue::Loss(std::size_t* before, std::uint64_t* lost) {
  ForgetPassedGaps();
  if (gaps_.empty()) {
    *before = size_;
    *lost = 0;
    return;
  }
  *before = static_cast<std::size_t>(gaps_.front().at - popped_);
  *lost = gaps_.front().bytes;
  if (*before == 0) gaps_.pop_front();
}

}  // namespace kv::sim
