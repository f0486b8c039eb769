// The simulated adapter's model: one record (Adapter::Core) behind the public Adapter, shared by
// the bus's enumerations of the adapter and by the adapter's own two threads.
//
// Who calls what, on which thread
//  - The bus (host/usb_device.h), from its service threads or a client's own thread, one call at a
//    time per endpoint and possibly several endpoints at once: Enumeration -> Core::Control, Out, In
//    (presence.cpp), which route by mode and endpoint to the boot code (boot.cpp), the device commands
//    (commands.cpp), the FIFOs (line.cpp) and the status queue (status_queue.cpp). A call takes mu briefly
//    and never blocks: with no data or no room it answers a NAK and marks the endpoint waiting.
//  - The line thread (Core::LineMain, line.cpp), started by Adapter's constructor and joined by
//    its destructor: moves characters between the FIFOs and the Peer, paces them, applies flow
//    control and queues status messages. The only caller of the Peer's line methods, always
//    without mu. Sleeps on Serial::cv until woken (WakeLocked) or its next pacing deadline.
//  - The restart worker (Core::WorkerMain, presence.cpp), started and joined with the line
//    thread: carries out command 12 (leave the bus, arrive again). Calls the bus's
//    WaitControlDone, Unplug, WaitPhase and Plug without mu. Sleeps on Restart::cv.
//  - Test threads: Adapter's public methods (adapter.cpp). Plug and Unplug call the bus without
//    mu, accessors take mu briefly, the Wait* calls sleep on Watch::cv, Connect calls
//    Peer::Bind without mu.
//  - Any thread of a Peer: the wake function it was bound with (Core::Wake), holding the peer's
//    own lock.
//
// Locks: mu is the model's one lock and the innermost lock of the simulation (a Peer takes it
// inside its own). Nothing calls the bus or a Peer with mu held.
//
// Deferred ready: a transfer answered with a NAK waits until host::usb::Ready is called for its
// endpoint. Whoever gives such an endpoint data or room marks it under mu (MarkReadyLocked), and
// the bus is told once mu is dropped (UnlockAndFlushReady; ReadyScope does it on leaving a scope).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_ring.h"
#include "host/host.h"
#include "sim/adapter.h"
#include "status_queue.h"

namespace sim {

constexpr size_t kLogLimit = 10000;  // commands and status messages kept for tests
constexpr DWORD kRemovalWaitMs = 10000;

// Endpoints in ReadyState::mask.
constexpr unsigned kReadyBulkIn = 1;
constexpr unsigned kReadyBulkOut = 2;
constexpr unsigned kReadyIntr = 4;

struct Adapter::Core : std::enable_shared_from_this<Adapter::Core> {
  Core(WORD product_id, const AdapterOptions& options);

  // Set at construction; read without a lock.
  const WORD product;
  const AdapterOptions opt;
  const std::span<const BYTE> image;

  // Guards every sub-record below but Sent. Innermost lock of the simulation; never held while
  // calling the bus or a Peer.
  std::mutex mu;
  bool stopping = false;  // mu; set by the destructor, ends every loop and wait

  // mu. Test threads wait for a change of version; every thread bumps it.
  struct Watch {
    std::condition_variable cv;
    ULONGLONG version = 0;
    int watchers = 0;  // threads waiting on cv: the data paths notify only when someone waits
  } watch;

  // mu. Written by test threads (Plug, Unplug) and the restart worker; read by bus threads.
  struct Presence {
    host::usb::DeviceId id = 0;  // the current enumeration; 0 while off the bus or plugging
    host::usb::DeviceId last_removed = 0;
    DWORD gen_counter = 0;
    DWORD live_gen = 0;     // the enumeration that may answer transfers (0: none)
    bool plugging = false;  // between an arrival's set-up and the bus's Plug returning its id
    Mode mode = Mode::kBoot;
    DWORD arrivals = 0;
    ULONGLONG epoch = 0;  // changed by a test's Plug/Unplug: cancels a restart in progress
  } presence;

  // mu. Requested by a bus thread (command 12), carried out by the restart worker, cancelled by
  // test threads.
  struct Restart {
    std::condition_variable cv;  // a request, a cancellation, or stopping
    bool requested = false;
    bool running = false;
    Mode next = Mode::kBoot;
    ULONGLONG requested_at = 0;
  } restart;

  // mu. Set by bus threads when they NAK; consumed by whoever gives the endpoint data or room.
  struct ReadyState {
    bool in_waiting = false;  // a transfer on the endpoint was NAKed and waits for Ready
    bool out_waiting = false;
    bool intr_waiting = false;
    unsigned mask = 0;  // endpoints to call Ready for once mu is dropped
    // Paced line: a device answers IN tokens at USB frames, so a waiting IN transfer gets what
    // the adapter holds at the frame boundary (platform ns) set here, or at once when that
    // fills it; 0 while nothing is due. The line thread times the boundaries.
    std::int64_t in_due_ns = 0;
    std::int64_t intr_due_ns = 0;
    DWORD in_length = 0;  // buffer length of the bulk IN transfer that waits
    DWORD out_rest = 0;   // bytes of the bulk OUT transfer that waits for room
  } ready;

  // mu. Bus threads in boot mode (bulk OUT, command 12).
  struct Boot {
    std::vector<BYTE> download;
    DWORD bytes = 0;  // received, also past the download's size
    std::vector<DownloadReport> reports;
  } boot;

  // mu. Written by bus threads (device commands); read by the line thread and test threads.
  struct Commands {
    LineState line;
    PortState port;
    bool host_rts = false;  // RTS as the last record asked for
    bool host_dtr = false;
    std::vector<CommandRecord> log;
  } cmd;

  // mu. Bus threads (bulk IN and OUT, purge) and the line thread.
  struct Fifos {
    Fifos(size_t rx_size, size_t tx_size) : rx(rx_size), tx(tx_size) {}
    ByteRing rx;
    ByteRing tx;
    std::deque<BYTE> flow_chars;  // XON/XOFF to send ahead of data
    bool xoff_sent = false;
    FifoState stats;  // counters and flow state; Fifos() reads the levels from the rings
    std::vector<BYTE> out_log;
    ULONGLONG out_total = 0;
  } fifo;

  // mu. Queued by the line thread and by bus threads (command 6); taken by bus threads.
  StatusQueue status;

  // mu. The line thread; test threads attach the peer and switch pacing.
  struct Serial {
    std::condition_variable cv;  // the line thread has something to look at
    bool wake = false;
    bool sleeping = false;  // the line thread waits on cv
    std::shared_ptr<Peer> peer;
    bool paced = false;
    bool rx_idle = true;
    bool tx_idle = true;
    double rx_cursor = 0;  // platform ms up to which the line's time has been used
    double tx_cursor = 0;
    AdapterLines out_lines;
    PeerLines in_lines;
  } serial;

  // No lock: the line thread only. What the peer was last told of the adapter's lines.
  struct Sent {
    Peer* to = nullptr;
    AdapterLines lines;
  } sent;

  std::thread line_thread;  // started by Adapter's constructor, joined by its destructor
  std::thread worker;

  // ---- signals ----------------------------------------------------------------------------------
  // mu held, any thread.
  void ChangedLocked() {
    ++watch.version;
    if (watch.watchers) watch.cv.notify_all();
  }
  void WakeLocked() {
    serial.wake = true;
    if (serial.sleeping) serial.cv.notify_one();
  }
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    WakeLocked();
  }
  bool Alive(DWORD gen) const { return gen != 0 && gen == presence.live_gen; }
  bool OperatingLocked() const { return presence.live_gen != 0 && presence.mode == Mode::kOperating; }

  // ---- deferred ready (presence.cpp) ------------------------------------------------------------
  // Any thread.
  void MarkReadyLocked(unsigned bit);
  // Drops `l`, which holds mu, and then calls host::usb::Ready for the endpoints marked; `here`
  // on the line thread, which holds no lock then: the bus serves the transfers on it.
  void UnlockAndFlushReady(std::unique_lock<std::mutex>& l, bool here = false);
  // Holds mu for a scope and flushes the marked endpoints on leaving it.
  class ReadyScope {
   public:
    explicit ReadyScope(Core& core, bool here = false) : core_(core), lock_(core.mu), here_(here) {}
    ~ReadyScope() { core_.UnlockAndFlushReady(lock_, here_); }
    ReadyScope(const ReadyScope&) = delete;
    ReadyScope& operator=(const ReadyScope&) = delete;

   private:
    Core& core_;
    std::unique_lock<std::mutex> lock_;
    const bool here_;
  };

  // ---- presence (presence.cpp) ------------------------------------------------------------------
  // Control, Out and In on bus threads; Plug and Unplug on test threads; WorkerMain on the
  // restart worker.
  host::usb::StepResult Control(DWORD gen, const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length);
  host::usb::StepResult Out(DWORD gen, BYTE ep, const BYTE* data, DWORD length);
  host::usb::StepResult In(DWORD gen, BYTE ep, BYTE* data, DWORD length);
  bool Plug(Mode m);
  void Unplug();
  void WorkerMain();
  void CancelRestartLocked();
  // Sets up a new enumeration in `m`, plugs it in without mu and stores its id, or unplugs it
  // again when a test's Plug/Unplug came meanwhile. `l` holds mu before and after.
  void ArriveAndPlug(std::unique_lock<std::mutex>& l, Mode m);
  std::shared_ptr<host::usb::Function> ArriveLocked(Mode m);
  // Ends the current enumeration; returns its id for the caller to unplug.
  host::usb::DeviceId LeaveLocked();
  void ResetOperatingLocked();

  // ---- boot code (boot.cpp) ---------------------------------------------------------------------
  // Bus threads, mu held.
  host::usb::StepResult TakeDownloadLocked(const BYTE* data, DWORD length);
  bool BootCommandLocked(const USB_DEVICE_REQUEST& setup);
  DownloadResult VerifyDownloadLocked() const;

  // ---- device commands (commands.cpp) -----------------------------------------------------------
  // Bus threads, mu held.
  bool OperatingCommandLocked(const USB_DEVICE_REQUEST& setup, const BYTE* data, DWORD length);

  // ---- status messages (status_queue.cpp) -------------------------------------------------------
  // mu held. Queued on the line thread and bus threads; the interrupt IN transfer on bus threads.
  // `at_ns`: when the cause happened on the line (platform ns; 0: now).
  void QueueStatusLocked(BYTE type, BYTE value, std::int64_t at_ns = 0);
  host::usb::StepResult GiveStatusLocked(BYTE* data, DWORD length);

  // ---- the line and its FIFOs (line.cpp) --------------------------------------------------------
  // The bulk transfers on bus threads, the rest on the line thread.
  host::usb::StepResult TakeBulkOutLocked(const BYTE* data, DWORD length);
  host::usb::StepResult GiveBulkInLocked(BYTE* data, DWORD length);
  AdapterLines ComputeLinesLocked() const;
  // Receive-side flow control toward the peer at the FIFO's thresholds.
  void EvaluateRxFlowLocked();
  void LineMain();
  // One pass of the line thread; returns when it wants to run again (platform ns; 0: when woken).
  std::int64_t Pump();
  // Paced line: a frame is due for a waiting IN endpoint (bulk data or a status message).
  // `wake_line` unless the caller is the line thread, which looks at the dues before it sleeps.
  // The frame is the first after `at_ns` (0: now).
  void FrameDueLocked(std::int64_t* due_ns, bool wake_line, std::int64_t at_ns = 0);
  // An IN transfer is offered: true when its frame has come (a first offer sets the frame due).
  bool FrameComeLocked(std::int64_t* due_ns);
  // The line thread at a frame boundary: Ready for the IN endpoints whose frame has come.
  void ReleaseFramesLocked(std::int64_t now_ns);
  std::int64_t NextFrameDueLocked(std::int64_t now_ns) const;
  void UpdateInputs(Peer* p);
  bool RxStep(Peer* p);
  // `first_ns`: when the first of them was complete on the line (platform ns).
  void StoreReceivedLocked(const LineChar* chars, size_t count, std::int64_t first_ns);
  bool TxStep(Peer* p);
  void PushLines(Peer* p);
};

}  // namespace sim
