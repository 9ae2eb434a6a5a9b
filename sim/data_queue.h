// The receive queue of one interface: a bounded byte ring. What does not fit is
// refused; the caller decides whether that is a drop or a pause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  void Clear();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;  // next byte to pop
  std::size_t size_ = 0;
};

}  // namespace kv::sim
