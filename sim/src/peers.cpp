// The peers at the far end of an adapter's serial line: the loopback plug and the scripted peer.
//
// Both are called by the adapter's line thread (the Peer methods) and, for the scripted peer,
// by test threads. Each keeps its state under its own mutex, which is taken before the
// adapter's lock when the peer wakes the line thread.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "clock.h"
#include "sim/peer.h"

namespace sim {

// ---- Loopback -----------------------------------------------------------------------------

namespace {
// Characters in flight between the plug's TX and RX pins. A wire holds none; this only bounds
// what a line thread can hand over before it takes it back.
constexpr size_t kLoopbackDepth = 4096;
}  // namespace

struct Loopback::State {
  // Guards the members below; taken before the adapter's lock (wake).
  std::mutex mu;
  std::deque<LineChar> wire;
  AdapterLines lines;
  std::function<void()> wake;
};

Loopback::Loopback() : s_(std::make_unique<State>()) {}
Loopback::~Loopback() = default;

void Loopback::Bind(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->wake = std::move(wake);
}

size_t Loopback::Receive(const BYTE* data, size_t count) {
  std::lock_guard<std::mutex> l(s_->mu);
  const size_t take = std::min(count, kLoopbackDepth - std::min(kLoopbackDepth, s_->wire.size()));
  for (size_t i = 0; i < take; ++i) s_->wire.push_back(LineChar{data[i], 0});
  return take;
}

size_t Loopback::Pending() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->wire.size();
}

size_t Loopback::Transmit(LineChar* out, size_t max) {
  std::lock_guard<std::mutex> l(s_->mu);
  const size_t n = std::min(max, s_->wire.size());
  for (size_t i = 0; i < n; ++i) {
    out[i] = s_->wire.front();
    s_->wire.pop_front();
  }
  return n;
}

PeerLines Loopback::Lines() {
  std::lock_guard<std::mutex> l(s_->mu);
  PeerLines p;
  p.cts = s_->lines.rts;
  p.dsr = s_->lines.dtr;
  p.dcd = s_->lines.dtr;
  return p;
}

void Loopback::AdapterLinesChanged(const AdapterLines& lines) {
  std::lock_guard<std::mutex> l(s_->mu);
  if (lines.brk && !s_->lines.brk) s_->wire.push_back(LineChar{0, kCharBreak});
  const bool changed = !(lines == s_->lines);
  s_->lines = lines;
  // The adapter's outputs are its own inputs here: have it look at them again.
  if (changed && s_->wake) s_->wake();
}

// ---- ScriptedPeer -------------------------------------------------------------------------

struct ScriptedPeer::State {
  explicit State(const ScriptedPeerOptions& o) : opt(o) {}
  const ScriptedPeerOptions opt;

  // Guards the members below; taken before the adapter's lock (wake).
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // received, sent or seen changed
  std::function<void()> wake;
  std::deque<LineChar> to_send;
  std::deque<BYTE> flow;    // own XON/XOFF, ahead of data
  std::deque<BYTE> buffer;  // arrived, not yet taken by the reader
  std::vector<BYTE> received;
  size_t lost = 0;
  size_t xoffs_seen = 0;
  PeerFlowCounts counts;
  bool held = false;  // the transmitter is held by the adapter's lines or an XOFF
  bool stopped_by_xoff = false;
  bool throttled = false;
  PeerLines own;
  AdapterLines seen;
  double rate = -1;  // chars per platform second; < 0 instant, 0 stopped
  double credit = 0;
  ULONGLONG last_ms = 0;
  std::vector<std::pair<ULONGLONG, size_t>> arrivals;
  size_t arrived = 0;

  void Wake() const {
    if (wake) wake();
  }
  // The reader takes what its rate allows; then the receive flow control looks at the level.
  void ConsumeLocked(ULONGLONG now) {
    size_t n = 0;
    if (rate < 0) {
      n = buffer.size();
    } else if (rate > 0 && !buffer.empty()) {
      credit += static_cast<double>(now - std::min(now, last_ms)) * rate / 1000.0;
      n = std::min(buffer.size(), static_cast<size_t>(credit));
      credit -= static_cast<double>(n);
    }
    last_ms = now;
    if (buffer.empty()) credit = 0;
    if (n) {
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      cv.notify_all();
    }
    if (buffer.empty()) credit = 0;
    EvaluateFlowLocked();
  }
  void EvaluateFlowLocked() {
    if (opt.rx_capacity == 0 || !(opt.rts_flow || opt.xoff_flow)) return;
    const size_t level = buffer.size();
    if (!throttled && level > opt.rx_capacity * 3 / 4) {
      throttled = true;
      ++counts.throttles;
      if (opt.xoff_flow) flow.push_back(opt.xoff);
      Wake();
    } else if (throttled && level < opt.rx_capacity / 4) {
      throttled = false;
      if (opt.xoff_flow) flow.push_back(opt.xon);
      Wake();
    }
  }
  bool CanSendLocked() const {
    if (opt.honour_rts && !seen.rts) return false;
    if (opt.honour_dtr && !seen.dtr) return false;
    if (opt.honour_xoff && stopped_by_xoff) return false;
    return true;
  }
  // Counts a hold as it begins, by what began it, and its end.
  void NoteHoldLocked() {
    const bool now_held = !CanSendLocked();
    if (now_held == held) return;
    held = now_held;
    if (!held) {
      ++counts.releases;
    } else if (opt.honour_xoff && stopped_by_xoff) {
      ++counts.xoff_holds;
    } else if (opt.honour_rts && !seen.rts) {
      ++counts.rts_holds;
    } else {
      ++counts.dtr_holds;
    }
  }
};

ScriptedPeer::ScriptedPeer(ScriptedPeerOptions options) : s_(std::make_unique<State>(options)) {
  s_->last_ms = host::Now();
}
ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::Inject(std::span<const BYTE> bytes) {
  std::lock_guard<std::mutex> l(s_->mu);
  for (BYTE b : bytes) s_->to_send.push_back(LineChar{b, 0});
  s_->Wake();
}

void ScriptedPeer::InjectError(BYTE value, BYTE error) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->to_send.push_back(LineChar{value, static_cast<BYTE>(error & (kCharParityError | kCharFramingError))});
  s_->Wake();
}

void ScriptedPeer::SendBreak() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->to_send.push_back(LineChar{0, kCharBreak});
  s_->Wake();
}

void ScriptedPeer::SetLines(const PeerLines& lines) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->own = lines;
  s_->Wake();
}

PeerLines ScriptedPeer::OwnLines() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->own;
}

void ScriptedPeer::SetConsumeRate(double chars_per_second) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  s_->rate = chars_per_second;
  s_->credit = 0;
  s_->ConsumeLocked(host::Now());
  s_->Wake();
}

std::vector<BYTE> ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  return s_->received;
}
size_t ScriptedPeer::ReceivedCount() const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  return s_->received.size();
}
size_t ScriptedPeer::Lost() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->lost;
}
size_t ScriptedPeer::Buffered() const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  return s_->buffer.size();
}
size_t ScriptedPeer::QueuedToSend() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->to_send.size();
}
AdapterLines ScriptedPeer::Seen() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->seen;
}
size_t ScriptedPeer::XoffsSeen() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->xoffs_seen;
}
PeerFlowCounts ScriptedPeer::FlowCounts() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->counts;
}
std::vector<std::pair<ULONGLONG, size_t>> ScriptedPeer::Arrivals() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->arrivals;
}

bool ScriptedPeer::WaitReceived(size_t count, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  std::unique_lock<std::mutex> l(s_->mu);
  for (;;) {
    const ULONGLONG now = host::Now();
    s_->ConsumeLocked(now);
    if (s_->received.size() >= count) return true;
    if (now >= deadline) return false;
    // A slow reader makes progress without any event: look again when its next character is due.
    double step = static_cast<double>(std::min<ULONGLONG>(deadline - now, 200));
    if (s_->rate > 0 && !s_->buffer.empty()) step = std::min(step, std::max(1.0, 1000.0 / s_->rate));
    s_->cv.wait_for(l, RealFor(step));
  }
}

bool ScriptedPeer::WaitSent(DWORD timeout_ms) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return WaitUntilPlatform(s_->cv, l, DeadlineAfter(timeout_ms), [&] { return s_->to_send.empty(); });
}

bool ScriptedPeer::WaitQueuedBelow(size_t count, DWORD timeout_ms) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return WaitUntilPlatform(s_->cv, l, DeadlineAfter(timeout_ms), [&] { return s_->to_send.size() < count; });
}

bool ScriptedPeer::WaitSeen(const std::function<bool(const AdapterLines&)>& pred, DWORD timeout_ms) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return WaitUntilPlatform(s_->cv, l, DeadlineAfter(timeout_ms), [&] { return pred(s_->seen); });
}

void ScriptedPeer::Bind(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->wake = std::move(wake);
}

size_t ScriptedPeer::Receive(const BYTE* data, size_t count) {
  std::lock_guard<std::mutex> l(s_->mu);
  const ULONGLONG now = host::Now();
  s_->ConsumeLocked(now);
  for (size_t i = 0; i < count; ++i) {
    const BYTE b = data[i];
    if (s_->opt.honour_xoff && (b == s_->opt.xoff || b == s_->opt.xon)) {
      if (b == s_->opt.xoff) ++s_->xoffs_seen;
      s_->stopped_by_xoff = b == s_->opt.xoff;
      s_->NoteHoldLocked();
      continue;
    }
    ++s_->arrived;
    if (s_->opt.rx_capacity && s_->buffer.size() >= s_->opt.rx_capacity) {
      ++s_->lost;
      continue;
    }
    s_->buffer.push_back(b);
  }
  if (s_->opt.log_arrivals) s_->arrivals.emplace_back(now, s_->arrived);
  s_->ConsumeLocked(now);
  s_->cv.notify_all();
  return count;
}

size_t ScriptedPeer::Pending() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  return s_->flow.size() + (s_->CanSendLocked() ? s_->to_send.size() : 0);
}

size_t ScriptedPeer::Transmit(LineChar* out, size_t max) {
  std::lock_guard<std::mutex> l(s_->mu);
  size_t n = 0;
  while (n < max && !s_->flow.empty()) {
    out[n++] = LineChar{s_->flow.front(), 0};
    s_->flow.pop_front();
  }
  while (n < max && !s_->to_send.empty() && s_->CanSendLocked()) {
    out[n++] = s_->to_send.front();
    s_->to_send.pop_front();
  }
  if (n) s_->cv.notify_all();
  return n;
}

PeerLines ScriptedPeer::Lines() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->ConsumeLocked(host::Now());
  PeerLines p = s_->own;
  if (s_->opt.rts_flow && s_->throttled) p.cts = false;
  return p;
}

void ScriptedPeer::AdapterLinesChanged(const AdapterLines& lines) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->seen = lines;
  const bool was_held = s_->held;
  s_->NoteHoldLocked();
  // Released by the lines that this very call brought: have the line thread look again.
  if (was_held && !s_->held && !s_->to_send.empty()) s_->Wake();
  s_->cv.notify_all();
}

ULONGLONG ScriptedPeer::NextPoll() {
  std::lock_guard<std::mutex> l(s_->mu);
  const ULONGLONG now = host::Now();
  s_->ConsumeLocked(now);
  if (!s_->throttled || s_->rate <= 0 || s_->buffer.empty()) return 0;
  // When the reader will have brought the buffer below the point where flow resumes.
  const size_t low = s_->opt.rx_capacity / 4;
  const size_t to_go = s_->buffer.size() >= low ? s_->buffer.size() - low + 1 : 1;
  return now +
         static_cast<ULONGLONG>(std::ceil(std::max(1.0, static_cast<double>(to_go) * 1000.0 / s_->rate)));
}

}  // namespace sim
