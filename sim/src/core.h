// The simulated adapter's model: one record (Adapter::Core) behind the public Adapter, shared
// with the bus's enumerations and the adapter's own threads. Its parts live in presence.cpp,
// boot.cpp, commands.cpp, line.cpp and status_queue.cpp; adapter.cpp is the public face.
// Threads (see also sim/adapter.h):
//  - the bus's service thread of the current enumeration calls Control/In/Out through an
//    Enumeration object; each call takes Core::mu briefly and never blocks;
//  - the line thread (Core::LineMain) is the only caller of the Peer's line methods; it paces
//    the line, applies flow control and queues status messages; it sleeps on line_cv;
//  - the restart worker (Core::WorkerMain) leaves the bus and arrives again after command 12;
//  - Ready() is called by whoever made data or room appear, always after dropping Core::mu,
//    and only for an endpoint whose last transfer was answered with a NAK.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_ring.h"
#include "sim/adapter.h"

namespace sim {

constexpr size_t kLogLimit = 10000;  // commands and status messages kept for tests
constexpr DWORD kRemovalWaitMs = 10000;

constexpr unsigned kReadyBulkIn = 1;
constexpr unsigned kReadyBulkOut = 2;
constexpr unsigned kReadyIntr = 4;

BYTE ModemByte(const PeerLines& l);
host::usb::StepResult Stall();
host::usb::StepResult Gone();

struct Adapter::Core : std::enable_shared_from_this<Adapter::Core> {
  Core(WORD product_id, const AdapterOptions& options)
      : product(product_id),
        opt(options),
        image(ModelImage(product_id)),
        rx(options.rx_fifo),
        tx(options.tx_fifo),
        paced(options.paced) {}

  const WORD product;
  const AdapterOptions opt;
  const std::span<const BYTE> image;

  // Guards every member below. The simulation's innermost lock: bus service threads, the line
  // thread, the restart worker and test threads take it, and a Peer may take it (through its
  // wake call) with its own lock held. Never held while calling the bus or a Peer.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // visible state changed: Wait* callers
  std::condition_variable line_cv;          // the line thread has something to look at
  std::condition_variable worker_cv;        // restart requested, or a restart cancelled
  ULONGLONG version = 0;
  bool stopping = false;
  bool line_wake = false;
  bool line_sleeping = false;  // the line thread waits on line_cv
  int watchers = 0;            // callers waiting on `changed`

  // Bus presence. live_gen names the enumeration that may answer transfers (0: none).
  host::usb::DeviceId id = 0;
  host::usb::DeviceId last_removed = 0;
  DWORD gen_counter = 0;
  DWORD live_gen = 0;
  bool plugging = false;  // between an arrival's set-up and Plug() returning its id
  Mode mode = Mode::kBoot;
  DWORD arrivals = 0;
  ULONGLONG epoch = 0;  // changed by a test's Plug/Unplug: cancels a restart in progress
  bool restart_requested = false;
  bool restarting = false;
  Mode restart_mode = Mode::kBoot;
  ULONGLONG restart_at = 0;

  // Boot mode.
  std::vector<BYTE> download;
  DWORD download_bytes = 0;
  std::vector<DownloadReport> downloads;

  // Operating mode.
  LineState line;
  PortState port;
  bool host_rts = false;  // RTS as the last record asked for
  bool host_dtr = false;
  ByteRing rx;
  ByteRing tx;
  ULONGLONG tx_purges_seen = 0;
  std::deque<BYTE> flow_chars;  // XON/XOFF to send ahead of data
  std::deque<std::array<BYTE, 2>> status;
  std::vector<std::array<BYTE, 2>> status_log;
  FifoState fifo;
  bool xoff_sent = false;
  bool in_waiting = false;  // a transfer on the endpoint was NAKed and waits for Ready
  bool out_waiting = false;
  bool intr_waiting = false;
  unsigned ready_mask = 0;  // endpoints to call Ready for once the lock is dropped
  AdapterLines out_lines;
  PeerLines in_lines;
  std::vector<CommandRecord> commands;
  std::vector<BYTE> out_log;
  ULONGLONG out_total = 0;

  // The line.
  std::shared_ptr<Peer> peer;
  bool paced;
  bool rx_idle = true;
  bool tx_idle = true;
  double rx_cursor = 0;  // platform ms up to which the line's time has been used
  double tx_cursor = 0;
  Peer* lines_sent_to = nullptr;  // line thread only
  AdapterLines lines_sent;        // line thread only

  std::thread line_thread;
  std::thread worker;

  // ---- helpers (mu held) ------------------------------------------------------------------
  // Signal only when someone sleeps: the data paths change state at every transfer.
  void ChangedLocked() {
    ++version;
    if (watchers) changed.notify_all();
  }
  void WakeLocked() {
    line_wake = true;
    if (line_sleeping) line_cv.notify_one();
  }
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    WakeLocked();
  }
  bool Alive(DWORD gen) const { return gen != 0 && gen == live_gen; }
  bool OperatingLocked() const { return live_gen != 0 && mode == Mode::kOperating; }
  void MarkReadyLocked(unsigned bit) {
    bool* waiting = bit == kReadyBulkIn ? &in_waiting : bit == kReadyBulkOut ? &out_waiting : &intr_waiting;
    if (*waiting) {
      *waiting = false;
      ready_mask |= bit;
    }
  }
  void FlushReady() {
    host::usb::DeviceId dev;
    unsigned mask;
    {
      std::lock_guard<std::mutex> l(mu);
      if (ready_mask == 0 || id == 0) return;
      mask = ready_mask;
      ready_mask = 0;
      dev = id;
    }
    if (mask & kReadyBulkIn) host::usb::Ready(dev, wire::kBulkInEndpoint);
    if (mask & kReadyBulkOut) host::usb::Ready(dev, wire::kBulkOutEndpoint);
    if (mask & kReadyIntr) host::usb::Ready(dev, wire::kInterruptInEndpoint);
  }

  void QueueStatusLocked(BYTE type, BYTE value);

  AdapterLines ComputeLinesLocked() const;

  // Receive-side flow control toward the peer at the FIFO's thresholds.
  void EvaluateRxFlowLocked();

  void ResetOperatingLocked();

  // Sets up a new enumeration in `m`; the caller plugs it in after dropping the lock.
  std::shared_ptr<host::usb::Function> ArriveLocked(Mode m);
  void StoreIdLocked(host::usb::DeviceId dev);
  // Ends the current enumeration; returns its id for the caller to unplug.
  host::usb::DeviceId LeaveLocked();

  // ---- device side ------------------------------------------------------------------------
  host::usb::StepResult Control(DWORD gen, const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length);
  host::usb::StepResult Out(DWORD gen, BYTE ep, const BYTE* data, DWORD length);
  host::usb::StepResult In(DWORD gen, BYTE ep, BYTE* data, DWORD length);
  bool OperatingCommandLocked(const USB_DEVICE_REQUEST& setup, const BYTE* data, DWORD length);
  DownloadResult VerifyDownloadLocked() const;

  // ---- line -------------------------------------------------------------------------------
  void LineMain();
  ULONGLONG Pump();
  void UpdateInputs(Peer* p);
  bool RxStep(Peer* p);
  bool TxStep(Peer* p);
  void PushLines(Peer* p);

  void WorkerMain();
  bool Plug(Mode m);
  void Unplug();
};

}  // namespace sim
