// The adapter's queue of status messages for its interrupt IN endpoint.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <vector>

#include "platform.h"
#include "sim/peer.h"
#include "sim/wire.h"

namespace sim {

using StatusMessage = std::array<BYTE, wire::kStatusMessageSize>;  // type, value

// Bounded as the chip's is. A message that finds the queue full first merges what is queued into
// at most two messages: the union of the line errors and the latest modem state. Not locked
// itself: the adapter's lock guards it.
class StatusQueue {
 public:
  // `sent_limit`: how many messages the log of everything queued keeps.
  StatusQueue(size_t capacity, size_t sent_limit);
  void Push(BYTE type, BYTE value);
  bool Pop(StatusMessage* out);
  size_t size() const { return queue_.size(); }
  void clear() { queue_.clear(); }  // the log stays
  const std::vector<StatusMessage>& Sent() const { return sent_; }

 private:
  void Merge();

  const size_t capacity_;
  const size_t sent_limit_;
  std::deque<StatusMessage> queue_;
  std::vector<StatusMessage> sent_;
};

// The value of a modem-status message for the peer's lines.
BYTE ModemByte(const PeerLines& l);

}  // namespace sim
