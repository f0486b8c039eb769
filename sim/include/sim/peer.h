// The far end of a simulated adapter's serial line: the line's characters and modem lines, the
// Peer interface the adapter's line thread drives, and the two peers the tests use (a loopback
// plug and a scripted peer). Every Peer method but Bind runs on the adapter's line thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform.h"

namespace sim {

// ---- the serial line between adapter and peer -----------------------------------------------
// One character on the wire toward the adapter, with the receive errors it carries.
struct LineChar {
  BYTE value = 0;
  BYTE error = 0;  // kCharParityError | kCharFramingError | kCharBreak
};
inline constexpr BYTE kCharParityError = 0x01;
inline constexpr BYTE kCharFramingError = 0x02;
inline constexpr BYTE kCharBreak = 0x04;  // a break condition; carries no data byte

// The adapter's output lines as the peer sees them.
struct AdapterLines {
  bool rts = false;
  bool dtr = false;
  bool brk = false;  // the adapter holds the line in break
  bool operator==(const AdapterLines&) const = default;
};
// The peer's output lines, the adapter's modem inputs.
struct PeerLines {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
  bool operator==(const PeerLines&) const = default;
};

// The far end of the serial line. Every method but Bind is called on the adapter's line thread
// only, without any adapter lock held, and must return promptly.
class Peer {
 public:
  virtual ~Peer() = default;
  // Called by Adapter::Connect before any other call. The peer calls `wake` (from any thread)
  // whenever it has new characters to send or its lines changed, so that the line thread looks.
  virtual void Bind(std::function<void()> wake) = 0;
  // The adapter's transmitter put these characters on the wire. Returns how many the peer
  // took; the rest stays in the adapter's TX FIFO (a peer standing for real hardware takes all
  // and counts what it cannot keep).
  virtual size_t Receive(const BYTE* data, size_t count) = 0;
  // Characters the peer would transmit now (its own flow control already applied).
  virtual size_t Pending() = 0;
  // Up to `max` characters the peer transmits now; returns how many were written to `out`.
  virtual size_t Transmit(LineChar* out, size_t max) = 0;
  virtual PeerLines Lines() = 0;
  // The adapter's output lines changed (also called once after Connect).
  virtual void AdapterLinesChanged(const AdapterLines& lines) = 0;
  // Platform time (ms) at which the peer wants to be looked at again although nothing woke it
  // (a peer that drains its buffer over time); 0 = only when woken.
  virtual ULONGLONG NextPoll() { return 0; }
};

// The loopback plug: TX to RX, RTS to CTS, DTR to DSR and DCD; a break comes back as a break.
class Loopback : public Peer {
 public:
  Loopback();
  ~Loopback() override;
  void Bind(std::function<void()> wake) override;
  size_t Receive(const BYTE* data, size_t count) override;
  size_t Pending() override;
  size_t Transmit(LineChar* out, size_t max) override;
  PeerLines Lines() override;
  void AdapterLinesChanged(const AdapterLines& lines) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct ScriptedPeerOptions {
  // The peer's transmitter waits while the adapter's RTS (the peer's CTS) is low.
  bool honour_rts = false;
  // The peer's transmitter waits while the adapter's DTR (the peer's DSR) is low.
  bool honour_dtr = false;
  // The peer's receiver takes XOFF/XON from the adapter as flow control (not as data), and its
  // transmitter stops after XOFF until XON.
  bool honour_xoff = false;
  BYTE xon = 0x11;
  BYTE xoff = 0x13;
  // Receive buffer of the peer (0 = unbounded). Characters that reach a full buffer are lost
  // and counted (Lost()).
  size_t rx_capacity = 0;
  // Receive flow control of the peer at 3/4 (stop) and 1/4 (go) of rx_capacity: drop its
  // RTS (the adapter's CTS), and/or send XOFF/XON to the adapter.
  bool rts_flow = false;
  bool xoff_flow = false;
  // Record (platform time, characters received so far) at each arrival, for rate checks.
  bool log_arrivals = false;
};

// A test's hand on the far end of the line. Test threads call the methods below this line's
// Peer overrides; they never block except the Wait* calls.
// How often the peer's flow control acted: its transmitter held by the adapter's RTS, DTR or an
// XOFF (each counts when the hold begins), and its receiver's own stops of the adapter.
struct PeerFlowCounts {
  size_t rts_holds = 0;
  size_t dtr_holds = 0;
  size_t xoff_holds = 0;
  size_t releases = 0;   // the transmitter allowed again after any hold
  size_t throttles = 0;  // the receive flow control stopped the adapter (CTS dropped / XOFF sent)
};

class ScriptedPeer : public Peer {
 public:
  explicit ScriptedPeer(ScriptedPeerOptions options = {});
  ~ScriptedPeer() override;

  // Characters to send toward the adapter, in order after what is queued.
  void Inject(std::span<const BYTE> bytes);
  // One character that arrives with a parity and/or framing error.
  void InjectError(BYTE value, BYTE error);
  // A break condition on the line (after what is queued).
  void SendBreak();
  void SetLines(const PeerLines& lines);
  PeerLines OwnLines() const;  // what the test set (before the peer's own flow control)
  // Characters per platform second the peer's reader takes from its buffer; < 0 instant
  // (default), 0 stops reading.
  void SetConsumeRate(double chars_per_second);

  // What the peer's reader has taken so far, in arrival order (XON/XOFF it honoured excluded).
  std::vector<BYTE> Received() const;
  size_t ReceivedCount() const;
  size_t Lost() const;          // characters that reached a full buffer
  size_t Buffered() const;      // received but not yet taken by the reader
  size_t QueuedToSend() const;  // injected and not yet on the wire
  AdapterLines Seen() const;    // the adapter's lines as last seen
  size_t XoffsSeen() const;     // XOFF characters taken as flow control
  PeerFlowCounts FlowCounts() const;
  std::vector<std::pair<ULONGLONG, size_t>> Arrivals() const;
  // Bounded waits (platform ms): until the reader has taken `count` characters; until every
  // injected character is on the wire; until pred holds on the adapter's lines.
  bool WaitReceived(size_t count, DWORD timeout_ms) const;
  bool WaitSent(DWORD timeout_ms) const;
  // Until fewer than `count` injected characters are still to go on the wire, so that a feeder
  // can keep a long stream's queue short.
  bool WaitQueuedBelow(size_t count, DWORD timeout_ms) const;
  bool WaitSeen(const std::function<bool(const AdapterLines&)>& pred, DWORD timeout_ms) const;

  void Bind(std::function<void()> wake) override;
  size_t Receive(const BYTE* data, size_t count) override;
  size_t Pending() override;
  size_t Transmit(LineChar* out, size_t max) override;
  PeerLines Lines() override;
  void AdapterLinesChanged(const AdapterLines& lines) override;
  ULONGLONG NextPoll() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace sim
