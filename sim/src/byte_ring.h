// A byte FIFO of fixed capacity: the adapter's RX and TX FIFOs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform.h"

namespace sim {

// The oldest byte is at head_ and count_ bytes follow it, wrapping at the end of buf_. Keeping a
// count tells full from empty. There is no locking here.
class ByteRing {
 public:
  // At least one byte, so the modulo operations never divide by zero.
  explicit ByteRing(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}
  size_t size() const { return count_; }
  size_t room() const { return buf_.size() - count_; }
  size_t capacity() const { return buf_.size(); }
  void clear() { head_ = count_ = 0; }
  size_t Push(const BYTE* p, size_t n) {
    // Bytes beyond the room are not taken. With capacity 8, head_ 6 and count_ 1, pushing 4 puts
    // one byte at index 7 and three at 0.
    n = std::min(n, room());
    size_t tail = (head_ + count_) % buf_.size();
    const size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    count_ += n;
    return n;
  }
  void PushOne(BYTE b) { Push(&b, 1); }
  size_t Peek(BYTE* out, size_t n) const {
    n = std::min(n, count_);
    const size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    return n;
  }
  void Pop(size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % buf_.size();
    count_ -= n;
  }

 private:
  std::vector<BYTE> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace sim
