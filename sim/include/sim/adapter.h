// Simulated Lynex USB-to-serial adapters and the serial-line peers at the far end of their line.
//
// An Adapter is one physical adapter of one model (product ID). It appears on the simulated bus
// (host/usb.h) in boot mode (configuration value 1, one bulk OUT endpoint that takes the firmware
// download) or in operating mode (configuration value 2: bulk IN 0x81, bulk OUT 0x02, interrupt
// IN 0x83), and behaves like the real adapter in everything a client driver can observe: device
// commands, stalls, NAKs, status messages, FIFO limits, line pacing and flow control.
//
// Threading model
//  - The bus calls the device side (control, bulk and interrupt transfers) from its threads
//    or a client's, possibly for several endpoints at once. These calls never block: an empty
//    FIFO or a full one answers "pending" and the adapter calls host::usb::Ready() once that
//    changes.
//  - One line thread per Adapter (started by the constructor, joined by the destructor) moves
//    characters between the FIFOs and the Peer, paces them on the platform clock, applies flow
//    control toward the peer and queues status messages. It is the only thread that calls the
//    Peer's line methods, and it blocks on a condition variable when there is nothing to move.
//  - A restart thread carries out command 12 (leave the bus, arrive again).
//  - Test threads call everything public. Accessors take the adapter's lock briefly; the Wait*
//    calls block the caller up to their time-out (platform milliseconds).
//  - The adapter never calls the bus (Plug, Unplug, Ready) or a Peer with its own lock held.
//    A Peer may call the wake function it was bound with from any thread, holding its own lock.
//
// The serial line
//  - Unpaced: infinitely fast. A character moves as soon as the receiving side has room, so an
//    unpaced line loses nothing and never overruns; flow control still acts on the lines.
//  - Paced: characters take start + data + parity + stop bits each at the configured baud
//    (14769230 / (16 x divisor)), in both directions at once, on the platform clock. The line
//    does not wait for room: a character that reaches a full RX FIFO is lost and reported as an
//    overrun, as on real hardware.
//  - With flow control on, the adapter moves at most 16 characters between looks at the other
//    side (CTS, XOFF), like a UART's FIFO: a peer needs that much headroom after it signals.
//
// What the firmware does that the drivers can see
//  - Bulk OUT is raw line data, whatever it holds (the immediate-character packet included).
//  - Command 6 (open) queues a modem-status message with the input lines as they are, since
//    the driver forgets them at open; after that one goes out at every change of CTS/DSR/RI/DCD.
//  - Line errors found in one batch of received characters go out as one line-status message;
//    characters with parity or framing errors are kept, a break carries none.
//  - A request it does not know, a value or port index it does not expect, or a record of the
//    wrong length or with a field out of range (divisor 0, data bits > 3, parity > 4, stop
//    bits > 2, interface mode > 2) stalls and changes nothing.
//  - A full status queue is merged (the union of line errors, the latest modem state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host/usb.h"
#include "platform.h"

namespace sim {

// ---- wire constants -----------------------------------------------------------------------
inline constexpr WORD kVendorId = 0x3A5C;
inline constexpr WORD kProducts[] = {0x0720, 0x0740, 0x0760, 0x0761};

inline constexpr BYTE kBootConfigValue = 1;
inline constexpr BYTE kOperatingConfigValue = 2;
inline constexpr BYTE kBulkOutEndpoint = 0x02;
inline constexpr BYTE kBulkInEndpoint = 0x81;
inline constexpr BYTE kInterruptInEndpoint = 0x83;
inline constexpr WORD kMaxPacket = 64;
inline constexpr DWORD kBulkInTransferMax = 512;  // bytes the adapter gives one bulk IN transfer

// Firmware download (boot mode).
inline constexpr DWORD kImageSize = 12461;           // an image file: 3 placeholder bytes + firmware
inline constexpr DWORD kDownloadSize = 16287;        // the download: 3-byte header, firmware, fill
inline constexpr WORD kDownloadLengthField = 16284;  // bytes after the header, little-endian at 0
inline constexpr BYTE kDownloadFill = 0xFF;

// Device commands (bmRequestType 0x40).
inline constexpr BYTE kVendorOut = 0x40;
inline constexpr BYTE kCmdRtsToggle = 4;       // wValue 1, wIndex port
inline constexpr BYTE kCmdConfigure = 5;       // wIndex port + 3, 10-byte record
inline constexpr BYTE kCmdOpen = 6;            // wValue 0xFF89, wIndex port + 3
inline constexpr BYTE kCmdClose = 7;           // wIndex port + 3
inline constexpr BYTE kCmdEnable = 8;          // wValue 0, wIndex port + 3
inline constexpr BYTE kCmdPurge = 11;          // wValue 0x51 receive side, 0 transmit side
inline constexpr BYTE kCmdStartFirmware = 12;  // boot mode, wValue 0, wIndex 0
inline constexpr WORD kOpenValue = 0xFF89;
inline constexpr WORD kPurgeRx = 0x51;
inline constexpr WORD kPurgeTx = 0x00;
inline constexpr WORD kPortIndexBase = 3;  // commands 5-11 address the single port as 3
inline constexpr DWORD kConfigRecordSize = 10;

// Port-configuration record flag word (big-endian on the wire).
inline constexpr WORD kFlagRtsOn = 0x0001;
inline constexpr WORD kFlagRtsOff = 0x0002;
inline constexpr WORD kFlagParity = 0x0008;
inline constexpr WORD kFlagRtsCtsHandshake = 0x0020;
inline constexpr WORD kFlagXonXoffIn = 0x0040;
inline constexpr WORD kFlagXonXoffOut = 0x0100;
inline constexpr WORD kFlagDtrOn = 0x0800;
inline constexpr WORD kFlagDtrOff = 0x1000;
inline constexpr WORD kFlagAlways = 0x6000;
inline constexpr WORD kFlagBreak = 0x8000;
inline constexpr DWORD kBaudClock = 14769230;  // baud = kBaudClock / (16 x divisor)

// Status messages on interrupt IN: 2 bytes, type then value; one message per transfer.
inline constexpr BYTE kStatusLine = 3;
inline constexpr BYTE kStatusModem = 4;
inline constexpr BYTE kLineOverrun = 0x01;
inline constexpr BYTE kLineParity = 0x02;
inline constexpr BYTE kLineFraming = 0x04;
inline constexpr BYTE kLineBreak = 0x08;
inline constexpr BYTE kModemCts = 0x10;
inline constexpr BYTE kModemDsr = 0x20;
inline constexpr BYTE kModemRi = 0x40;
inline constexpr BYTE kModemDcd = 0x80;

// The model's firmware image file (kImageSize bytes); empty for an unknown product.
std::span<const BYTE> ModelImage(WORD product_id);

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
  std::vector<std::pair<ULONGLONG, size_t>> Arrivals() const;
  // Bounded waits (platform ms): until the reader has taken `count` characters; until every
  // injected character is on the wire; until pred holds on the adapter's lines.
  bool WaitReceived(size_t count, DWORD timeout_ms) const;
  bool WaitSent(DWORD timeout_ms) const;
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

// ---- the adapter ----------------------------------------------------------------------------
enum class Mode { kBoot, kOperating };

// How a download ended when command 12 came (checked in this order).
enum class DownloadResult {
  kAccepted,
  kShort,        // fewer than kDownloadSize bytes
  kTooLong,      // more than kDownloadSize bytes
  kBadLength,    // length field is not kDownloadLengthField
  kBadChecksum,  // byte 2 is not the sum of bytes 3..16286 mod 256
  kWrongImage,   // bytes 3..12460 are not this model's firmware
  kBadFill,      // bytes 12461.. are not all kDownloadFill
};
const char* ToString(DownloadResult r);
struct DownloadReport {
  DownloadResult result = DownloadResult::kShort;
  DWORD bytes = 0;  // bytes received on bulk OUT in boot mode
};

// The port configuration as the adapter took it from the last accepted command 5.
struct LineState {
  bool configured = false;  // a command 5 has been accepted since the last arrival
  std::array<BYTE, kConfigRecordSize> record{};
  WORD divisor = 96;
  DWORD baud = 9615;  // kBaudClock / (16 x divisor), rounded
  double baud_exact = kBaudClock / (16.0 * 96);
  WORD flags = 0;      // raw flag word
  BYTE data_bits = 8;  // 5..8
  BYTE parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  BYTE stop_bits = 0;  // 0 one, 1 one and a half, 2 two
  BYTE xon = 0;
  BYTE xoff = 0;
  BYTE interface_mode = 0;   // 0 RS-232, 1 RS-485 two-wire, 2 RS-422 / RS-485 four-wire
  bool rts_on = false;       // 0x0001
  bool rts_off = false;      // 0x0002
  bool parity_flag = false;  // 0x0008
  bool handshake = false;    // 0x0020 RTS/CTS
  bool xonxoff_in = false;   // 0x0040
  bool xonxoff_out = false;  // 0x0100
  bool dtr_on = false;       // 0x0800
  bool dtr_off = false;      // 0x1000
  bool brk = false;          // 0x8000
};

// Visible effects of the other device commands.
struct PortState {
  bool open = false;        // between command 6 and command 7
  DWORD opens = 0;          // command 6 accepted
  DWORD closes = 0;         // command 7
  DWORD enables = 0;        // command 8
  DWORD rx_purges = 0;      // command 11 / 0x51: RX FIFO dropped
  DWORD tx_purges = 0;      // command 11 / 0: TX FIFO dropped
  bool rts_toggle = false;  // command 4: RTS follows the transmitter until the next RTS setting
  DWORD toggles = 0;
};

struct FifoState {
  size_t rx_level = 0;
  size_t tx_level = 0;
  size_t status_level = 0;
  ULONGLONG rx_bytes = 0;     // stored in the RX FIFO from the line
  ULONGLONG tx_bytes = 0;     // put on the line from the TX FIFO
  ULONGLONG overruns = 0;     // characters lost to a full RX FIFO
  bool rx_throttled = false;  // RX flow control has stopped the peer (RTS dropped / XOFF sent)
  bool tx_held_cts = false;   // transmitter stopped by CTS low (handshake)
  bool tx_held_xoff = false;  // transmitter stopped by XOFF from the peer
  ULONGLONG xoffs_sent = 0;
  ULONGLONG xons_sent = 0;
};

// One control transfer the adapter received, in arrival order.
struct CommandRecord {
  Mode mode = Mode::kOperating;
  USB_DEVICE_REQUEST setup{};
  std::vector<BYTE> data;
  bool stalled = false;
  ULONGLONG at_ms = 0;
};

struct AdapterOptions {
  bool paced = false;
  // RX FIFO: flow control stops the peer above 3/4 and lets it go again below 1/4.
  size_t rx_fifo = 1024;
  size_t tx_fifo = 1024;
  size_t status_queue = 16;  // messages; when full, queued messages are merged
  // Command 12: the adapter leaves the bus this long after the request, and arrives again
  // this long after its removal has finished (platform ms).
  DWORD restart_delay_ms = 20;
  DWORD arrival_delay_ms = 50;
  size_t bulk_out_log = 1 << 16;  // bytes of bulk OUT data kept for tests (the first ones)
};

class Adapter {
 public:
  explicit Adapter(WORD product_id, AdapterOptions options = {});
  // Unplugs (waiting for the removal, bounded) and stops the adapter's threads.
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  WORD ProductId() const;

  // Arrives on the bus in `mode`; false when already on the bus. Returns at once.
  bool Plug(Mode mode);
  // Leaves the bus (cancelling a restart in progress); returns at once.
  void Unplug();
  // The device id of the current enumeration; 0 while off the bus.
  host::usb::DeviceId Device() const;
  Mode CurrentMode() const;
  DWORD Arrivals() const;  // enumerations so far

  // Bounded waits (platform ms). WaitAttached: on the bus in `mode` and accepted by a client.
  bool WaitAttached(Mode mode, DWORD timeout_ms) const;
  bool WaitOperating(DWORD timeout_ms) const { return WaitAttached(Mode::kOperating, timeout_ms); }
  // Until the adapter is off the bus and its last removal has finished.
  bool WaitGone(DWORD timeout_ms) const;
  bool WaitArrivals(DWORD count, DWORD timeout_ms) const;
  bool WaitCommands(size_t count, DWORD timeout_ms) const;
  bool WaitDownloads(size_t count, DWORD timeout_ms) const;
  // Until pred holds; pred runs on the caller's thread without the adapter's lock, and may call
  // the accessors below.
  bool WaitUntil(const std::function<bool()>& pred, DWORD timeout_ms) const;

  LineState Line() const;
  PortState Port() const;
  FifoState Fifos() const;
  AdapterLines OutputLines() const;
  PeerLines InputLines() const;
  std::vector<CommandRecord> Commands() const;
  void ClearCommands();
  std::vector<DownloadReport> Downloads() const;
  // Bulk OUT data as it arrived in operating mode (the first AdapterOptions::bulk_out_log
  // bytes), and the total. Bulk OUT is raw line data: a packet with a header (the
  // immediate-character form 00 PP NN NN + N bytes) goes to the line as it is.
  std::vector<BYTE> BulkOut() const;
  ULONGLONG BulkOutTotal() const;
  // Status messages queued on interrupt IN so far (type, value).
  std::vector<std::array<BYTE, 2>> StatusSent() const;

  // Attaches a peer to the line (nullptr: nothing attached, all modem inputs low).
  void Connect(std::shared_ptr<Peer> peer);
  void SetPaced(bool paced);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace sim
