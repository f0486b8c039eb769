// The serial line: the line thread that moves characters between the FIFOs and the peer, its
// pacing, and flow control toward the peer.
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
constexpr double kMinSliceMs = 2.0;  // paced line: shortest sleep between batches

double CharTimeMs(const LineState& line) {
  const double stop = line.stop_bits == 0 ? 1.0 : line.stop_bits == 1 ? 1.5 : 2.0;
  const double bits = 1.0 + line.data_bits + (line.parity != 0 ? 1.0 : 0.0) + stop;
  return bits * 1000.0 / line.baud_exact;
}

BYTE DataMask(const LineState& line) {
  return static_cast<BYTE>((1u << line.data_bits) - 1);
}

}  // namespace

AdapterLines Adapter::Core::ComputeLinesLocked() const {
  AdapterLines l;
  if (!OperatingLocked()) return l;
  if (port.rts_toggle)
    l.rts = tx.size() > 0;
  else
    l.rts = host_rts && !(line.handshake && fifo.rx_throttled);
  l.dtr = host_dtr;
  l.brk = line.brk;
  return l;
}

void Adapter::Core::EvaluateRxFlowLocked() {
  const bool fc = line.handshake || line.xonxoff_in;
  const size_t high = opt.rx_fifo * 3 / 4;
  const size_t low = opt.rx_fifo / 4;
  if (!fifo.rx_throttled && fc && rx.size() > high) {
    fifo.rx_throttled = true;
    if (line.xonxoff_in) {
      flow_chars.push_back(line.xoff);
      xoff_sent = true;
      ++fifo.xoffs_sent;
    }
  } else if (fifo.rx_throttled && (!fc || rx.size() < low)) {
    fifo.rx_throttled = false;
    if (xoff_sent) {
      flow_chars.push_back(line.xon);
      xoff_sent = false;
      ++fifo.xons_sent;
    }
  }
}

void Adapter::Core::ResetOperatingLocked() {
  line = LineState{};
  port = PortState{};
  host_rts = host_dtr = false;
  rx.clear();
  tx.clear();
  flow_chars.clear();
  status.clear();
  fifo = FifoState{};
  xoff_sent = false;
  rx_idle = tx_idle = true;
}

// ---- the line -----------------------------------------------------------------------------

void Adapter::Core::LineMain() {
  std::unique_lock<std::mutex> l(mu);
  while (!stopping) {
    line_wake = false;
    l.unlock();
    const ULONGLONG wake_at = Pump();
    l.lock();
    if (stopping) break;
    if (line_wake) continue;
    line_sleeping = true;
    if (wake_at == 0)
      line_cv.wait(l, [&] { return stopping || line_wake; });
    else
      WaitUntilPlatform(line_cv, l, wake_at, [&] { return stopping || line_wake; });
    line_sleeping = false;
  }
}

void Adapter::Core::UpdateInputs(Peer* p) {
  const PeerLines now = p ? p->Lines() : PeerLines{};
  {
    std::lock_guard<std::mutex> l(mu);
    if (now == in_lines) return;
    in_lines = now;
    if (OperatingLocked()) QueueStatusLocked(wire::kTypeModemStatus, ModemByte(now));
    ChangedLocked();
  }
  FlushReady();
}

void Adapter::Core::PushLines(Peer* p) {
  AdapterLines now;
  {
    std::lock_guard<std::mutex> l(mu);
    now = ComputeLinesLocked();
    if (!(now == out_lines)) {
      out_lines = now;
      ChangedLocked();
    }
  }
  if (p && (p != lines_sent_to || !(now == lines_sent))) {
    lines_sent_to = p;
    lines_sent = now;
    p->AdapterLinesChanged(now);
  }
}

bool Adapter::Core::RxStep(Peer* p) {
  if (!p) return false;
  const size_t pending = p->Pending();
  const double now = static_cast<double>(host::Now());
  size_t budget;
  size_t chunk;
  double char_ms;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    if (pending == 0) {
      rx_idle = true;
      return false;
    }
    char_ms = CharTimeMs(line);
    chunk = line.handshake || line.xonxoff_in ? kFlowChunk : kRxChunk;
    if (paced) {
      if (rx_idle) {
        // A reply to what the transmitter sent (XOFF, a looped byte) starts when that ended.
        rx_cursor = tx_idle ? now : std::min(now, tx_cursor);
        rx_idle = false;
      }
      budget = static_cast<size_t>(std::max(0.0, (now - rx_cursor) / char_ms));
    } else {
      rx_idle = false;
      budget = rx.room();
    }
  }
  budget = std::min({budget, pending, chunk});
  if (budget == 0) return false;
  LineChar chars[kRxChunk];
  const size_t k = p->Transmit(chars, budget);
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    if (paced) rx_cursor += static_cast<double>(k) * char_ms;
    const BYTE mask = DataMask(line);
    BYTE errors = 0;
    for (size_t i = 0; i < k; ++i) {
      const LineChar& c = chars[i];
      if (c.error & kCharBreak) {
        errors |= wire::kLineBreak;
        continue;
      }
      const BYTE v = static_cast<BYTE>(c.value & mask);
      if (line.xonxoff_out && (v == line.xoff || v == line.xon)) {
        // Output flow control: the peer's XON/XOFF steer the transmitter and are not data.
        fifo.tx_held_xoff = v == line.xoff;
        continue;
      }
      if (c.error & kCharParityError) errors |= wire::kLineParity;
      if (c.error & kCharFramingError) errors |= wire::kLineFraming;
      if (rx.room() == 0) {
        errors |= wire::kLineOverrun;
        ++fifo.overruns;
        continue;
      }
      rx.PushOne(v);
      ++fifo.rx_bytes;
    }
    fifo.rx_level = rx.size();
    EvaluateRxFlowLocked();
    if (errors) QueueStatusLocked(wire::kTypeLineStatus, errors);
    if (rx.size()) MarkReadyLocked(kReadyBulkIn);
    ChangedLocked();
  }
  FlushReady();
  return k > 0;
}

bool Adapter::Core::TxStep(Peer* p) {
  const double now = static_cast<double>(host::Now());
  BYTE buf[kTxChunk];
  size_t n = 0, flow = 0;
  ULONGLONG purges;
  double char_ms;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    fifo.tx_held_cts = line.handshake && !in_lines.cts;
    const bool data_ok = !fifo.tx_held_cts && !(line.xonxoff_out && fifo.tx_held_xoff);
    const size_t avail = line.brk ? 0 : flow_chars.size() + (data_ok ? tx.size() : 0);
    if (avail == 0) {
      tx_idle = true;
      return false;
    }
    char_ms = CharTimeMs(line);
    size_t budget = line.handshake || line.xonxoff_out ? kFlowChunk : kTxChunk;
    if (paced) {
      if (tx_idle) {
        tx_cursor = rx_idle ? now : std::min(now, rx_cursor);
        tx_idle = false;
      }
      budget = std::min(budget, static_cast<size_t>(std::max(0.0, (now - tx_cursor) / char_ms)));
    } else {
      tx_idle = false;
    }
    n = std::min(avail, budget);
    if (n == 0) return false;
    flow = std::min(n, flow_chars.size());
    for (size_t i = 0; i < flow; ++i) buf[i] = flow_chars[i];
    const size_t data = tx.Peek(buf + flow, n - flow);
    const BYTE mask = DataMask(line);
    for (size_t i = flow; i < flow + data; ++i) buf[i] &= mask;
    n = flow + data;
    purges = port.tx_purges;
  }
  const size_t taken = p ? std::min(p->Receive(buf, n), n) : n;  // no peer: the line is open
  {
    std::lock_guard<std::mutex> l(mu);
    if (!OperatingLocked()) return false;
    const size_t flow_taken = std::min(taken, flow);
    for (size_t i = 0; i < flow_taken; ++i) flow_chars.pop_front();
    if (purges == port.tx_purges) {
      tx.Pop(taken - flow_taken);
      fifo.tx_bytes += taken - flow_taken;
    }
    if (paced) tx_cursor += static_cast<double>(taken) * char_ms;
    fifo.tx_level = tx.size();
    if (tx.room()) MarkReadyLocked(kReadyBulkOut);
    ChangedLocked();
  }
  FlushReady();
  return taken > 0;
}

ULONGLONG Adapter::Core::Pump() {
  std::shared_ptr<Peer> p;
  bool operating;
  {
    std::lock_guard<std::mutex> l(mu);
    p = peer;
    operating = OperatingLocked();
  }
  UpdateInputs(p.get());
  PushLines(p.get());
  if (!operating) return p ? p->NextPoll() : 0;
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
    std::lock_guard<std::mutex> l(mu);
    if (stopping || line_wake) return 1;
  }
  ULONGLONG wake_at = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (more) {
      wake_at = 1;  // behind: go on at once
    } else if (paced) {
      const double now = static_cast<double>(host::Now());
      const double char_ms = CharTimeMs(line);
      double next = 0;
      if (!rx_idle) next = rx_cursor + char_ms;
      if (!tx_idle) next = next == 0 ? tx_cursor + char_ms : std::min(next, tx_cursor + char_ms);
      if (next != 0) wake_at = static_cast<ULONGLONG>(std::ceil(std::max(next, now + kMinSliceMs)));
    }
  }
  if (p) {
    const ULONGLONG poll = p->NextPoll();
    if (poll && (wake_at == 0 || poll < wake_at)) wake_at = poll;
  }
  return wake_at;
}

}  // namespace sim
