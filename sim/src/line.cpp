// The serial line: the FIFOs' USB side (bulk IN and OUT), the line thread that moves characters
// between the FIFOs and the peer, its pacing, and flow control toward the peer.
#include <algorithm>
#include <cmath>

#include "clock.h"
#include "core.h"

namespace sim {

namespace {

// Characters moved per step and direction. With flow control on, steps are short so that the
// other side's reaction (RTS, CTS, XON/XOFF) comes within a few characters, as with a UART's
// 16-character FIFO.
constexpr size_t kRxChunk = 512;
constexpr size_t kTxChunk = 256;
constexpr size_t kFlowChunk = 16;

double CharTimeMs(const LineState& line) {
  const double stop = line.stop_bits == 0 ? 1.0 : line.stop_bits == 1 ? 1.5 : 2.0;
  const double bits = 1.0 + line.data_bits + (line.parity != 0 ? 1.0 : 0.0) + stop;
  return bits * 1000.0 / line.baud_exact;
}

BYTE DataMask(const LineState& line) {
  return static_cast<BYTE>((1u << line.data_bits) - 1);
}

}  // namespace

// ---- the FIFOs' USB side (a bus thread, mu held) ----------------------------------------------

host::usb::StepResult Adapter::Core::TakeBulkOutLocked(const BYTE* data, DWORD length) {
  const size_t taken = fifo.tx.Push(data, length);
  if (taken) {
    const size_t room_in_log =
        opt.bulk_out_log > fifo.out_log.size() ? opt.bulk_out_log - fifo.out_log.size() : 0;
    fifo.out_log.insert(fifo.out_log.end(), data, data + std::min(taken, room_in_log));
    fifo.out_total += taken;
    // A paced transmitter at work comes back at its next character anyway.
    if (!serial.paced || serial.tx_idle) WakeLocked();
    ChangedLocked();
  }
  if (taken < length) {
    ready.out_waiting = true;  // NAK the rest until the transmitter makes room
    ready.out_rest = length - static_cast<DWORD>(taken);
    return {USB_NO_ERROR, static_cast<DWORD>(taken), true};
  }
  return {USB_NO_ERROR, static_cast<DWORD>(taken), false};
}

host::usb::StepResult Adapter::Core::GiveBulkInLocked(BYTE* data, DWORD length) {
  const size_t full = std::min<size_t>(length, wire::kBulkInTransferMax);
  if (fifo.rx.size() == 0 || (serial.paced && fifo.rx.size() < full && !FrameComeLocked(&ready.in_due_ns))) {
    ready.in_waiting = true;
    ready.in_length = length;
    return {USB_NO_ERROR, 0, true};
  }
  ready.in_due_ns = 0;
  const size_t n = fifo.rx.Peek(data, full);
  fifo.rx.Pop(n);
  const bool throttled = fifo.stats.rx_throttled;
  EvaluateRxFlowLocked();
  // Room: an unpaced peer may go on, and flow control may let a paced one go again (a paced
  // line does not wait for room otherwise).
  if (!serial.paced || throttled != fifo.stats.rx_throttled) WakeLocked();
  ChangedLocked();
  return {USB_NO_ERROR, static_cast<DWORD>(n), false};
}

// ---- USB frames (paced line, mu held) ---------------------------------------------------------

void Adapter::Core::FrameDueLocked(std::int64_t* due_ns, bool wake_line, std::int64_t at_ns) {
  if (*due_ns != 0) return;
  *due_ns = NextFrameNs(at_ns ? at_ns : host::NowNs());
  if (wake_line) WakeLocked();  // the line thread times the frame
}

// An IN transfer offered between frames: it waits for the next boundary, unless that has come.
bool Adapter::Core::FrameComeLocked(std::int64_t* due_ns) {
  if (*due_ns == 0) {
    FrameDueLocked(due_ns, true);
    return false;
  }
  return host::NowNs() >= *due_ns;
}

void Adapter::Core::ReleaseFramesLocked(std::int64_t now_ns) {
  if (ready.in_due_ns && now_ns >= ready.in_due_ns) MarkReadyLocked(kReadyBulkIn);
  if (ready.intr_due_ns && now_ns >= ready.intr_due_ns) MarkReadyLocked(kReadyIntr);
}

// The next frame boundary the line thread must be awake for (0: none).
std::int64_t Adapter::Core::NextFrameDueLocked(std::int64_t now_ns) const {
  std::int64_t next = 0;
  for (const auto& [due, waiting] :
       {std::pair{ready.in_due_ns, ready.in_waiting}, std::pair{ready.intr_due_ns, ready.intr_waiting}}) {
    if (due > now_ns && waiting && (next == 0 || due < next)) next = due;
  }
  return next;
}

// ---- flow control and the output lines (mu held) ---------------------------------------------

AdapterLines Adapter::Core::ComputeLinesLocked() const {
  AdapterLines l;
  if (!OperatingLocked()) return l;
  if (cmd.port.rts_toggle)
    l.rts = fifo.tx.size() > 0;
  else
    l.rts = cmd.host_rts && !(cmd.line.handshake && fifo.stats.rx_throttled);
  l.dtr = cmd.host_dtr;
  l.brk = cmd.line.brk;
  return l;
}

void Adapter::Core::EvaluateRxFlowLocked() {
  const LineState& line = cmd.line;
  FifoState& stats = fifo.stats;
  const bool fc = line.handshake || line.xonxoff_in;
  const size_t high = opt.rx_fifo * 3 / 4;
  const size_t low = opt.rx_fifo / 4;
  if (!stats.rx_throttled && fc && fifo.rx.size() > high) {
    stats.rx_throttled = true;
    if (line.xonxoff_in) {
      fifo.flow_chars.push_back(line.xoff);
      fifo.xoff_sent = true;
      ++stats.xoffs_sent;
    }
  } else if (stats.rx_throttled && (!fc || fifo.rx.size() < low)) {
    stats.rx_throttled = false;
    if (fifo.xoff_sent) {
      fifo.flow_chars.push_back(line.xon);
      fifo.xoff_sent = false;
      ++stats.xons_sent;
    }
  }
}

// ---- the line thread --------------------------------------------------------------------------

void Adapter::Core::LineMain() {
  std::unique_lock<std::mutex> l(mu);
  while (!stopping) {
    serial.wake = false;
    l.unlock();
    const std::int64_t wake_at = Pump();
    l.lock();
    if (stopping) break;
    if (serial.wake) continue;
    serial.sleeping = true;
    if (wake_at == 0)
      serial.cv.wait(l, [&] { return stopping || serial.wake; });
    else
      WaitUntilPlatformNs(serial.cv, l, wake_at, [&] { return stopping || serial.wake; });
    serial.sleeping = false;
  }
}

void Adapter::Core::UpdateInputs(Peer* p) {
  const PeerLines now = p ? p->Lines() : PeerLines{};
  std::lock_guard<std::mutex> l(mu);  // the bus hears of a status message at the end of the pass
  if (now == serial.in_lines) return;
  serial.in_lines = now;
  if (OperatingLocked()) QueueStatusLocked(wire::kTypeModemStatus, ModemByte(now));
  ChangedLocked();
}

void Adapter::Core::PushLines(Peer* p) {
  AdapterLines now;
  {
    std::lock_guard<std::mutex> l(mu);
    now = ComputeLinesLocked();
    if (!(now == serial.out_lines)) {
      serial.out_lines = now;
      ChangedLocked();
    }
  }
  if (p && (p != sent.to || !(now == sent.lines))) {
    sent.to = p;
    sent.lines = now;
    p->AdapterLinesChanged(now);
  }
}

bool Adapter::Core::RxStep(Peer* p) {
  if (!p) return false;
  const size_t pending = p->Pending();
  const double now = static_cast<double>(host::NowNs()) / 1e6;  // platform ms, finer than Now()
  size_t budget;
  size_t chunk;
  double char_ms;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    if (pending == 0) {
      serial.rx_idle = true;
      return false;
    }
    char_ms = CharTimeMs(cmd.line);
    chunk = cmd.line.handshake || cmd.line.xonxoff_in ? kFlowChunk : kRxChunk;
    if (serial.paced) {
      if (serial.rx_idle) {
        // A reply to what the transmitter sent (XOFF, a looped byte) starts when that ended.
        serial.rx_cursor = serial.tx_idle ? now : std::min(now, serial.tx_cursor);
        serial.rx_idle = false;
      }
      budget = static_cast<size_t>(std::max(0.0, (now - serial.rx_cursor) / char_ms));
    } else {
      serial.rx_idle = false;
      budget = fifo.rx.room();
    }
  }
  budget = std::min({budget, pending, chunk});
  if (budget == 0) return false;
  LineChar chars[kRxChunk];
  const size_t k = p->Transmit(chars, budget);
  {
    std::lock_guard<std::mutex> l(mu);  // the bus hears of the data at the end of the pass
    if (!OperatingLocked()) return false;
    // The line thread comes at frame boundaries: the characters were complete before now.
    const double first = serial.paced ? serial.rx_cursor + char_ms : now;
    if (serial.paced) serial.rx_cursor += static_cast<double>(k) * char_ms;
    StoreReceivedLocked(chars, k, static_cast<std::int64_t>(first * 1e6));
  }
  return k > 0;
}

// What the receiver makes of characters off the line: data into the RX FIFO, XON/XOFF for the
// transmitter, errors into one line-status message.
void Adapter::Core::StoreReceivedLocked(const LineChar* chars, size_t count, std::int64_t first_ns) {
  const LineState& line = cmd.line;
  const BYTE mask = DataMask(line);
  BYTE errors = 0;
  for (size_t i = 0; i < count; ++i) {
    const LineChar& c = chars[i];
    if (c.error & kCharBreak) {
      errors |= wire::kLineBreak;
      continue;
    }
    const BYTE v = static_cast<BYTE>(c.value & mask);
    if (line.xonxoff_out && (v == line.xoff || v == line.xon)) {
      // Output flow control: the peer's XON/XOFF steer the transmitter and are not data.
      fifo.stats.tx_held_xoff = v == line.xoff;
      continue;
    }
    if (c.error & kCharParityError) errors |= wire::kLineParity;
    if (c.error & kCharFramingError) errors |= wire::kLineFraming;
    if (fifo.rx.room() == 0) {
      errors |= wire::kLineOverrun;
      ++fifo.stats.overruns;
      continue;
    }
    fifo.rx.PushOne(v);
    ++fifo.stats.rx_bytes;
  }
  EvaluateRxFlowLocked();
  if (errors) QueueStatusLocked(wire::kTypeLineStatus, errors, first_ns);
  if (fifo.rx.size()) {
    // Paced, a waiting transfer gets the data at the next frame, or now when that fills it.
    if (!serial.paced ||
        (ready.in_waiting && fifo.rx.size() >= std::min<size_t>(ready.in_length, wire::kBulkInTransferMax)))
      MarkReadyLocked(kReadyBulkIn);
    else if (ready.in_waiting)
      FrameDueLocked(&ready.in_due_ns, false, first_ns);  // on the line thread, which times it next
  }
  ChangedLocked();
}

bool Adapter::Core::TxStep(Peer* p) {
  const double now = static_cast<double>(host::NowNs()) / 1e6;  // platform ms, finer than Now()
  BYTE buf[kTxChunk];
  size_t n = 0, flow = 0;
  ULONGLONG purges;
  double char_ms;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    const LineState& line = cmd.line;
    FifoState& stats = fifo.stats;
    stats.tx_held_cts = line.handshake && !serial.in_lines.cts;
    const bool data_ok = !stats.tx_held_cts && !(line.xonxoff_out && stats.tx_held_xoff);
    const size_t avail = line.brk ? 0 : fifo.flow_chars.size() + (data_ok ? fifo.tx.size() : 0);
    if (avail == 0) {
      serial.tx_idle = true;
      return false;
    }
    char_ms = CharTimeMs(line);
    size_t budget = line.handshake || line.xonxoff_out ? kFlowChunk : kTxChunk;
    if (serial.paced) {
      if (serial.tx_idle) {
        serial.tx_cursor = serial.rx_idle ? now : std::min(now, serial.rx_cursor);
        serial.tx_idle = false;
      }
      budget = std::min(budget, static_cast<size_t>(std::max(0.0, (now - serial.tx_cursor) / char_ms)));
    } else {
      serial.tx_idle = false;
    }
    n = std::min(avail, budget);
    if (n == 0) return false;
    flow = std::min(n, fifo.flow_chars.size());
    for (size_t i = 0; i < flow; ++i) buf[i] = fifo.flow_chars[i];
    const size_t data = fifo.tx.Peek(buf + flow, n - flow);
    const BYTE mask = DataMask(line);
    for (size_t i = flow; i < flow + data; ++i) buf[i] &= mask;
    n = flow + data;
    purges = cmd.port.tx_purges;
  }
  const size_t taken = p ? std::min(p->Receive(buf, n), n) : n;  // no peer: the line is open
  {
    // The bus hears of the room at the end of the pass (Pump), not after every step.
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    const size_t flow_taken = std::min(taken, flow);
    for (size_t i = 0; i < flow_taken; ++i) fifo.flow_chars.pop_front();
    if (purges == cmd.port.tx_purges) {
      fifo.tx.Pop(taken - flow_taken);
      fifo.stats.tx_bytes += taken - flow_taken;
    }
    if (serial.paced) serial.tx_cursor += static_cast<double>(taken) * char_ms;
    // As the chip's endpoint: it takes OUT data again once a packet fits (or the rest of the
    // transfer that waits, if smaller).
    if (fifo.tx.room() >= std::min<size_t>(wire::kMaxPacket, ready.out_rest)) MarkReadyLocked(kReadyBulkOut);
    ChangedLocked();
  }
  return taken > 0;
}

namespace {

// A peer's poll time (platform ms) as a deadline of the line thread (platform ns).
std::int64_t PollNs(Peer* p) {
  const ULONGLONG poll = p ? p->NextPoll() : 0;
  return poll ? static_cast<std::int64_t>(poll) * 1000000 : 0;
}

std::int64_t Earliest(std::int64_t a, std::int64_t b) {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

}  // namespace

std::int64_t Adapter::Core::Pump() {
  std::shared_ptr<Peer> p;
  bool operating;
  {
    std::lock_guard<std::mutex> l(mu);
    p = serial.peer;
    operating = OperatingLocked();
  }
  UpdateInputs(p.get());
  PushLines(p.get());
  if (!operating) return PollNs(p.get());
  // Alternate the directions step by step, so that each side sees the other's flow control
  // between steps; go on while anything moves (bounded, so that wakes and stops are seen).
  // Paced, the steps stop when the time elapsed is used up.
  bool more = false;  // the round limit ended the batch, not a lack of work
  for (int round = 0; round < 512; ++round) {
    const bool rx_moved = RxStep(p.get());
    const bool tx_moved = TxStep(p.get());
    UpdateInputs(p.get());
    PushLines(p.get());
    more = rx_moved || tx_moved;
    if (!more) break;
    std::unique_lock<std::mutex> l(mu);
    if (stopping || serial.wake) {
      UnlockAndFlushReady(l, true);
      return 1;
    }
  }
  std::int64_t wake_at = 0;
  {
    // The bus serves what became ready on this thread: one wake-up less per transfer.
    ReadyScope scope(*this, true);
    const std::int64_t now = host::NowNs();
    if (serial.paced) ReleaseFramesLocked(now);
    if (more) {
      wake_at = 1;  // behind: go on at once
    } else if (serial.paced) {
      // The line is looked at once per frame at most: what completes within a frame is handed
      // over at its end anyway.
      const double char_ms = CharTimeMs(cmd.line);
      double next = 0;
      if (!serial.rx_idle) next = serial.rx_cursor + char_ms;
      if (!serial.tx_idle)
        next = next == 0 ? serial.tx_cursor + char_ms : std::min(next, serial.tx_cursor + char_ms);
      if (next != 0) {
        const auto next_ns = static_cast<std::int64_t>(std::ceil(next * 1e6));
        const std::int64_t frame = (next_ns + kFrameNs - 1) / kFrameNs * kFrameNs;
        wake_at = std::max(frame, NextFrameNs(now));
      }
      wake_at = Earliest(wake_at, NextFrameDueLocked(now));
    }
  }
  return Earliest(wake_at, PollNs(p.get()));
}

}  // namespace sim
