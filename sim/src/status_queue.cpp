// The status queue of the interrupt IN endpoint and its merge rule when full.
#include "status_queue.h"

#include <algorithm>
#include <cstring>

#include "core.h"

namespace sim {

StatusQueue::StatusQueue(size_t capacity, size_t sent_limit)
    : capacity_(std::max<size_t>(capacity, 2)), sent_limit_(sent_limit) {}

void StatusQueue::Push(BYTE type, BYTE value) {
  if (sent_.size() < sent_limit_) sent_.push_back({type, value});
  if (queue_.size() >= capacity_) Merge();
  queue_.push_back({type, value});
}

bool StatusQueue::Pop(StatusMessage* out) {
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

// A real chip keeps the latest modem state and the union of the line errors.
void StatusQueue::Merge() {
  BYTE lines = 0;
  bool have_lines = false;
  StatusMessage modem{};
  bool have_modem = false;
  for (const StatusMessage& m : queue_) {
    if (m[0] == wire::kTypeLineStatus) {
      lines |= m[1];
      have_lines = true;
    } else {
      modem = m;
      have_modem = true;
    }
  }
  queue_.clear();
  if (have_lines) queue_.push_back({wire::kTypeLineStatus, lines});
  if (have_modem) queue_.push_back(modem);
}

BYTE ModemByte(const PeerLines& l) {
  return static_cast<BYTE>((l.cts ? wire::kModemCts : 0) | (l.dsr ? wire::kModemDsr : 0) |
                           (l.ri ? wire::kModemRi : 0) | (l.dcd ? wire::kModemDcd : 0));
}

// ---- the adapter's side: mu held --------------------------------------------------------------

void Adapter::Core::QueueStatusLocked(BYTE type, BYTE value, std::int64_t at_ns) {
  status.Push(type, value);
  if (!serial.paced)
    MarkReadyLocked(kReadyIntr);
  else if (ready.intr_waiting)
    FrameDueLocked(&ready.intr_due_ns, true, at_ns);  // at the next frame
}

host::usb::StepResult Adapter::Core::GiveStatusLocked(BYTE* data, DWORD length) {
  StatusMessage m;
  if (status.size() == 0 || (serial.paced && !FrameComeLocked(&ready.intr_due_ns)) || !status.Pop(&m)) {
    ready.intr_waiting = true;
    return {USB_NO_ERROR, 0, true};
  }
  ready.intr_due_ns = 0;
  const DWORD n = std::min<DWORD>(length, wire::kStatusMessageSize);
  std::memcpy(data, m.data(), n);
  ChangedLocked();
  return {USB_NO_ERROR, n, false};
}

}  // namespace sim
