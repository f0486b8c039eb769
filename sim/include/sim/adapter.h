// Simulated Lynex USB-to-serial adapters and the serial-line peers at the far end of their line.
//
// An Adapter is one physical adapter of one model (product ID). It appears on the simulated bus
// (host/usb_device.h) in boot mode (configuration value 1, one bulk OUT endpoint that takes the firmware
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
//  - With placement on (host/placement.h) both move to the CPU of each enumeration as it
//    arrives, beside the device's bus and driver threads.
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
//  - Paced, the IN endpoints answer at 1 ms USB frames of the platform clock, as a full-speed
//    device's do: a waiting bulk IN transfer gets what the RX FIFO holds at the first frame
//    boundary after the first held character was complete (at once when the FIFO holds the
//    transfer's whole length), and a status message goes at the first boundary after its cause.
//    The line thread times the boundaries only while a transfer waits for one. Unpaced, both
//    answer at once.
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

#include "host/usb_device.h"
#include "lynex.h"
#include "platform.h"
#include "sim/peer.h"
#include "sim/wire.h"

namespace sim {

// The bus-side names that the drivers' tests and benchmarks take from sim::.
using wire::kBootConfigValue;
using wire::kBulkInEndpoint;
using wire::kBulkOutEndpoint;
using wire::kInterruptInEndpoint;
using wire::kOperatingConfigValue;
using wire::kVendorId;

// The models the simulator can be: the products of the drivers' model table, in its order. The
// simulator answers as each with its own identity and image (wire.h, firmware.cpp), which the
// build holds against the table.
inline constexpr auto kProducts = [] {
  std::array<WORD, lynex::kModelCount> products{};
  for (DWORD i = 0; i < lynex::kModelCount; ++i) products[i] = lynex::kModels[i].ProductId;
  return products;
}();

// The model's firmware image file (wire::kFirmwareImageSize bytes); empty for an unknown product.
std::span<const BYTE> ModelImage(WORD product_id);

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
  std::array<BYTE, wire::kPortConfigRecordSize> record{};
  WORD divisor = 96;
  DWORD baud = 9615;  // wire::kBaudClock / (16 x divisor), rounded
  double baud_exact = wire::kBaudClock / (16.0 * 96);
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
