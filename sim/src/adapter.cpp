// The simulated adapter: its USB device side, its firmware download check, its device commands,
// its FIFOs and the line thread that moves characters between the FIFOs and the peer.
//
// Threads (see also sim/adapter.h):
//  - the bus calls Control/In/Out of the current enumeration through an Enumeration object,
//    from its own threads or a client's (one call at a time per endpoint, several endpoints at
//    once); each call takes Core::mu briefly and never blocks;
//  - the line thread (Core::LineMain) is the only caller of the Peer's line methods; it paces
//    the line, applies flow control and queues status messages; it sleeps on line_cv;
//  - the restart worker (Core::WorkerMain) leaves the bus and arrives again after command 12;
//  - Ready() is called by whoever made data or room appear, always after dropping Core::mu,
//    and only for an endpoint whose last transfer was answered with a NAK.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "clock.h"
#include "sim/adapter.h"

namespace sim {

namespace {

constexpr size_t kLogLimit = 10000;  // commands and status messages kept for tests
// Characters moved per step and direction. With flow control on, steps are short so that the
// other side's reaction (RTS, CTS, XON/XOFF) comes within a few characters, as with a UART's
// 16-character FIFO.
constexpr size_t kRxChunk = 512;
constexpr size_t kTxChunk = 256;
constexpr size_t kFlowChunk = 16;
constexpr DWORD kRemovalWaitMs = 10000;
constexpr double kMinSliceMs = 2.0;  // paced line: shortest sleep between batches

constexpr unsigned kReadyBulkIn = 1;
constexpr unsigned kReadyBulkOut = 2;
constexpr unsigned kReadyIntr = 4;

// A byte FIFO of fixed capacity.
class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}
  size_t size() const { return count_; }
  size_t room() const { return buf_.size() - count_; }
  size_t capacity() const { return buf_.size(); }
  void clear() { head_ = count_ = 0; }
  size_t Push(const BYTE* p, size_t n) {
    n = std::min(n, room());
    size_t tail = (head_ + count_) % buf_.size();
    const size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    count_ += n;
    return n;
  }
  void PushOne(BYTE b) { Push(&b, 1); }
  size_t Peek(BYTE* out, size_t n) const {
    n = std::min(n, count_);
    const size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    return n;
  }
  void Pop(size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % buf_.size();
    count_ -= n;
  }

 private:
  std::vector<BYTE> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

host::usb::DeviceSpec MakeSpec(WORD product, Mode mode) {
  using host::usb::ConfigSpec;
  using host::usb::EndpointSpec;
  using host::usb::InterfaceSpec;
  InterfaceSpec itf;
  itf.number = 0;
  ConfigSpec config;
  if (mode == Mode::kBoot) {
    itf.endpoints = {EndpointSpec{kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, kMaxPacket, 0}};
    config.value = kBootConfigValue;
  } else {
    itf.endpoints = {EndpointSpec{kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, kMaxPacket, 0},
                     EndpointSpec{kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, kMaxPacket, 0},
                     EndpointSpec{kInterruptInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, kMaxPacket, 1}};
    config.value = kOperatingConfigValue;
  }
  config.interfaces = {itf};
  host::usb::DeviceSpec desc;
  desc.vendor = kVendorId;
  desc.product = product;
  desc.configs = {config};
  desc.active_config = 0;
  char name[48];
  std::snprintf(name, sizeof name, "Lynex %04X (%s)", product, mode == Mode::kBoot ? "boot" : "operating");
  desc.name = name;
  return desc;
}

// Decodes a port-configuration record; false for a record the adapter refuses.
bool DecodeRecord(const BYTE* r, LineState* out) {
  LineState s;
  std::memcpy(s.record.data(), r, kConfigRecordSize);
  s.divisor = static_cast<WORD>(r[0] << 8 | r[1]);
  s.flags = static_cast<WORD>(r[2] << 8 | r[3]);
  if (s.divisor == 0 || r[4] > 3 || r[5] > 4 || r[6] > 2 || r[9] > 2) return false;
  s.configured = true;
  s.baud_exact = kBaudClock / (16.0 * s.divisor);
  s.baud = static_cast<DWORD>(std::lround(s.baud_exact));
  s.data_bits = static_cast<BYTE>(5 + r[4]);
  s.parity = r[5];
  s.stop_bits = r[6];
  s.xon = r[7];
  s.xoff = r[8];
  s.interface_mode = r[9];
  s.rts_on = s.flags & kFlagRtsOn;
  s.rts_off = s.flags & kFlagRtsOff;
  s.parity_flag = s.flags & kFlagParity;
  s.handshake = s.flags & kFlagRtsCtsHandshake;
  s.xonxoff_in = s.flags & kFlagXonXoffIn;
  s.xonxoff_out = s.flags & kFlagXonXoffOut;
  s.dtr_on = s.flags & kFlagDtrOn;
  s.dtr_off = s.flags & kFlagDtrOff;
  s.brk = s.flags & kFlagBreak;
  *out = s;
  return true;
}

double CharTimeMs(const LineState& line) {
  const double stop = line.stop_bits == 0 ? 1.0 : line.stop_bits == 1 ? 1.5 : 2.0;
  const double bits = 1.0 + line.data_bits + (line.parity != 0 ? 1.0 : 0.0) + stop;
  return bits * 1000.0 / line.baud_exact;
}

BYTE DataMask(const LineState& line) {
  return static_cast<BYTE>((1u << line.data_bits) - 1);
}

BYTE ModemByte(const PeerLines& l) {
  return static_cast<BYTE>((l.cts ? kModemCts : 0) | (l.dsr ? kModemDsr : 0) | (l.ri ? kModemRi : 0) |
                           (l.dcd ? kModemDcd : 0));
}

}  // namespace

const char* ToString(DownloadResult r) {
  switch (r) {
    case DownloadResult::kAccepted: return "accepted";
    case DownloadResult::kShort: return "short";
    case DownloadResult::kTooLong: return "too long";
    case DownloadResult::kBadLength: return "bad length field";
    case DownloadResult::kBadChecksum: return "bad checksum";
    case DownloadResult::kWrongImage: return "wrong image";
    case DownloadResult::kBadFill: return "bad fill";
  }
  return "?";
}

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
    if (mask & kReadyBulkIn) host::usb::Ready(dev, kBulkInEndpoint);
    if (mask & kReadyBulkOut) host::usb::Ready(dev, kBulkOutEndpoint);
    if (mask & kReadyIntr) host::usb::Ready(dev, kInterruptInEndpoint);
  }

  void QueueStatusLocked(BYTE type, BYTE value) {
    if (status_log.size() < kLogLimit) status_log.push_back({type, value});
    if (status.size() >= std::max<size_t>(opt.status_queue, 2)) {
      // Full: a real chip keeps the latest modem state and the union of the line errors.
      BYTE lines = 0;
      bool have_lines = false;
      std::array<BYTE, 2> modem{};
      bool have_modem = false;
      for (const auto& m : status) {
        if (m[0] == kStatusLine) {
          lines |= m[1];
          have_lines = true;
        } else {
          modem = m;
          have_modem = true;
        }
      }
      status.clear();
      if (have_lines) status.push_back({kStatusLine, lines});
      if (have_modem) status.push_back(modem);
    }
    status.push_back({type, value});
    fifo.status_level = status.size();
    MarkReadyLocked(kReadyIntr);
  }

  AdapterLines ComputeLinesLocked() const {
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

  // Receive-side flow control toward the peer at the FIFO's thresholds.
  void EvaluateRxFlowLocked() {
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

  void ResetOperatingLocked() {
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

  // Sets up a new enumeration in `m`; the caller plugs it in after dropping the lock.
  std::shared_ptr<host::usb::Function> ArriveLocked(Mode m);
  void StoreIdLocked(host::usb::DeviceId dev) {
    id = dev;
    plugging = false;
    ChangedLocked();
  }
  // Ends the current enumeration; returns its id for the caller to unplug.
  host::usb::DeviceId LeaveLocked() {
    const host::usb::DeviceId old = id;
    live_gen = 0;
    id = 0;
    plugging = false;
    in_waiting = out_waiting = intr_waiting = false;
    ready_mask = 0;
    if (old) last_removed = old;
    WakeLocked();
    ChangedLocked();
    return old;
  }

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

namespace {

// One enumeration of the adapter as the bus sees it. Transfers of an enumeration that has left
// the bus are answered as a gone device would.
class Enumeration : public host::usb::Function {
 public:
  Enumeration(std::shared_ptr<Adapter::Core> core, DWORD gen) : core_(std::move(core)), gen_(gen) {}
  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override {
    return core_->Control(gen_, setup, data, length);
  }
  host::usb::StepResult Out(BYTE ep, const BYTE* data, DWORD length) override {
    return core_->Out(gen_, ep, data, length);
  }
  host::usb::StepResult In(BYTE ep, BYTE* data, DWORD length) override {
    return core_->In(gen_, ep, data, length);
  }

 private:
  std::shared_ptr<Adapter::Core> core_;
  const DWORD gen_;
};

host::usb::StepResult Stall() {
  return {USB_STALL_ERROR, 0, false};
}
host::usb::StepResult Gone() {
  return {USB_DEVICE_NOT_RESPONDING_ERROR, 0, false};
}

}  // namespace

std::shared_ptr<host::usb::Function> Adapter::Core::ArriveLocked(Mode m) {
  live_gen = ++gen_counter;
  plugging = true;
  mode = m;
  ++arrivals;
  in_waiting = out_waiting = intr_waiting = false;
  ready_mask = 0;
  download.assign(kDownloadSize, 0);
  download_bytes = 0;
  ResetOperatingLocked();
  WakeLocked();
  ChangedLocked();
  return std::make_shared<Enumeration>(shared_from_this(), live_gen);
}

DownloadResult Adapter::Core::VerifyDownloadLocked() const {
  if (download_bytes < kDownloadSize) return DownloadResult::kShort;
  if (download_bytes > kDownloadSize) return DownloadResult::kTooLong;
  const BYTE* b = download.data();
  if ((b[0] | b[1] << 8) != kDownloadLengthField) return DownloadResult::kBadLength;
  BYTE sum = 0;
  for (DWORD i = 3; i < kDownloadSize; ++i) sum = static_cast<BYTE>(sum + b[i]);
  if (sum != b[2]) return DownloadResult::kBadChecksum;
  if (image.size() != kImageSize || std::memcmp(b + 3, image.data() + 3, kImageSize - 3) != 0)
    return DownloadResult::kWrongImage;
  for (DWORD i = kImageSize; i < kDownloadSize; ++i)
    if (b[i] != kDownloadFill) return DownloadResult::kBadFill;
  return DownloadResult::kAccepted;
}

host::usb::StepResult Adapter::Core::Control(DWORD gen, const USB_DEVICE_REQUEST& setup, BYTE* data,
                                             DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  CommandRecord rec;
  rec.mode = mode;
  rec.setup = setup;
  if (data && length) rec.data.assign(data, data + length);
  rec.at_ms = host::Now();
  bool ok = false;
  if (mode == Mode::kBoot) {
    // The boot code knows one request: start what was downloaded, or boot again if it is bad.
    ok = setup.bmRequestType == kVendorOut && setup.bRequest == kCmdStartFirmware && setup.wValue == 0 &&
         setup.wIndex == 0 && setup.wLength == 0 && !restart_requested && !restarting;
    if (ok) {
      const DownloadResult verdict = VerifyDownloadLocked();
      downloads.push_back({verdict, download_bytes});
      restart_mode = verdict == DownloadResult::kAccepted ? Mode::kOperating : Mode::kBoot;
      restart_requested = true;
      restart_at = host::Now();
      worker_cv.notify_all();
    }
  } else {
    ok = OperatingCommandLocked(setup, data, length);
  }
  rec.stalled = !ok;
  if (commands.size() < kLogLimit) commands.push_back(std::move(rec));
  ChangedLocked();
  l.unlock();
  FlushReady();
  return ok ? host::usb::StepResult{USB_NO_ERROR, length, false} : Stall();
}

bool Adapter::Core::OperatingCommandLocked(const USB_DEVICE_REQUEST& s, const BYTE* data, DWORD length) {
  if (s.bmRequestType != kVendorOut) return false;
  const bool no_data = s.wLength == 0;
  const bool our_port = s.wIndex == kPortIndexBase;
  switch (s.bRequest) {
    case kCmdRtsToggle:
      if (s.wValue != 1 || s.wIndex != 0 || !no_data) return false;
      port.rts_toggle = true;
      ++port.toggles;
      break;
    case kCmdConfigure: {
      if (!our_port || s.wValue != 0 || s.wLength != kConfigRecordSize || length != kConfigRecordSize ||
          !data)
        return false;
      LineState next;
      if (!DecodeRecord(data, &next)) return false;
      line = next;
      if (line.rts_on || line.rts_off) {
        host_rts = line.rts_on;
        port.rts_toggle = false;
      }
      if (line.dtr_on || line.dtr_off) host_dtr = line.dtr_on;
      if (!line.xonxoff_out) fifo.tx_held_xoff = false;
      EvaluateRxFlowLocked();
      break;
    }
    case kCmdOpen:
      if (s.wValue != kOpenValue || !our_port || !no_data) return false;
      port.open = true;
      ++port.opens;
      // The driver forgets the modem state at open; tell it the lines as they are now.
      QueueStatusLocked(kStatusModem, ModemByte(in_lines));
      break;
    case kCmdClose:
      if (s.wValue != 0 || !our_port || !no_data) return false;
      port.open = false;
      ++port.closes;
      break;
    case kCmdEnable:
      if (s.wValue != 0 || !our_port || !no_data) return false;
      ++port.enables;
      break;
    case kCmdPurge:
      if (!our_port || !no_data) return false;
      if (s.wValue == kPurgeRx) {
        rx.clear();
        ++port.rx_purges;
        EvaluateRxFlowLocked();
      } else if (s.wValue == kPurgeTx) {
        tx.clear();
        ++port.tx_purges;
        MarkReadyLocked(kReadyBulkOut);
      } else {
        return false;
      }
      fifo.rx_level = rx.size();
      fifo.tx_level = tx.size();
      break;
    default: return false;
  }
  WakeLocked();
  return true;
}

host::usb::StepResult Adapter::Core::Out(DWORD gen, BYTE ep, const BYTE* data, DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (ep != kBulkOutEndpoint) return Stall();
  if (mode == Mode::kBoot) {
    // The boot code takes every byte; what does not fit the image spoils the download.
    const DWORD room = download_bytes < kDownloadSize ? kDownloadSize - download_bytes : 0;
    const DWORD keep = std::min(room, length);
    if (keep) std::memcpy(download.data() + download_bytes, data, keep);
    download_bytes += length;
    ChangedLocked();
    return {USB_NO_ERROR, length, false};
  }
  const size_t taken = tx.Push(data, length);
  if (taken) {
    const size_t log =
        std::min<size_t>(taken, opt.bulk_out_log > out_log.size() ? opt.bulk_out_log - out_log.size() : 0);
    out_log.insert(out_log.end(), data, data + log);
    out_total += taken;
    fifo.tx_level = tx.size();
    WakeLocked();
    ChangedLocked();
  }
  if (taken < length) {
    out_waiting = true;  // NAK the rest until the transmitter makes room
    return {USB_NO_ERROR, static_cast<DWORD>(taken), true};
  }
  return {USB_NO_ERROR, static_cast<DWORD>(taken), false};
}

host::usb::StepResult Adapter::Core::In(DWORD gen, BYTE ep, BYTE* data, DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (mode != Mode::kOperating) return Stall();
  if (ep == kBulkInEndpoint) {
    if (rx.size() == 0) {
      in_waiting = true;
      return {USB_NO_ERROR, 0, true};
    }
    const size_t n = rx.Peek(data, std::min<size_t>(length, kBulkInTransferMax));
    rx.Pop(n);
    fifo.rx_level = rx.size();
    EvaluateRxFlowLocked();
    WakeLocked();  // room: flow control may let the peer go again
    ChangedLocked();
    return {USB_NO_ERROR, static_cast<DWORD>(n), false};
  }
  if (ep == kInterruptInEndpoint) {
    if (status.empty()) {
      intr_waiting = true;
      return {USB_NO_ERROR, 0, true};
    }
    const std::array<BYTE, 2> m = status.front();
    status.pop_front();
    fifo.status_level = status.size();
    const DWORD n = std::min<DWORD>(length, 2);
    std::memcpy(data, m.data(), n);
    ChangedLocked();
    return {USB_NO_ERROR, n, false};
  }
  return Stall();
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
    if (OperatingLocked()) QueueStatusLocked(kStatusModem, ModemByte(now));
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
        errors |= kLineBreak;
        continue;
      }
      const BYTE v = static_cast<BYTE>(c.value & mask);
      if (line.xonxoff_out && (v == line.xoff || v == line.xon)) {
        // Output flow control: the peer's XON/XOFF steer the transmitter and are not data.
        fifo.tx_held_xoff = v == line.xoff;
        continue;
      }
      if (c.error & kCharParityError) errors |= kLineParity;
      if (c.error & kCharFramingError) errors |= kLineFraming;
      if (rx.room() == 0) {
        errors |= kLineOverrun;
        ++fifo.overruns;
        continue;
      }
      rx.PushOne(v);
      ++fifo.rx_bytes;
    }
    fifo.rx_level = rx.size();
    EvaluateRxFlowLocked();
    if (errors) QueueStatusLocked(kStatusLine, errors);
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

// ---- arrival, removal and restart ---------------------------------------------------------

bool Adapter::Core::Plug(Mode m) {
  std::shared_ptr<host::usb::Function> fn;
  ULONGLONG my_epoch;
  {
    std::lock_guard<std::mutex> l(mu);
    if (live_gen != 0 || plugging) return false;
    ++epoch;
    restart_requested = false;
    worker_cv.notify_all();
    fn = ArriveLocked(m);
    my_epoch = epoch;
  }
  const host::usb::DeviceId dev = host::usb::Plug(fn, MakeSpec(product, m));
  host::usb::DeviceId stale = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (epoch == my_epoch) {
      StoreIdLocked(dev);
    } else {
      stale = dev;  // unplugged while the arrival was on its way
      last_removed = dev;
    }
  }
  if (stale) host::usb::Unplug(stale);
  FlushReady();
  return true;
}

void Adapter::Core::Unplug() {
  host::usb::DeviceId old;
  {
    std::lock_guard<std::mutex> l(mu);
    ++epoch;
    restart_requested = false;
    worker_cv.notify_all();
    old = LeaveLocked();
  }
  if (old) host::usb::Unplug(old);
}

void Adapter::Core::WorkerMain() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    worker_cv.wait(l, [&] { return stopping || restart_requested; });
    if (stopping) return;
    restart_requested = false;
    restarting = true;
    const ULONGLONG my_epoch = epoch;
    const Mode next = restart_mode;
    auto cancelled = [&] { return stopping || epoch != my_epoch; };
    // The request completes first; the firmware then drops off the bus.
    WaitUntilPlatform(worker_cv, l, restart_at + opt.restart_delay_ms, cancelled);
    if (!cancelled()) {
      const host::usb::DeviceId old = LeaveLocked();
      l.unlock();
      if (old) {
        host::usb::Unplug(old);
        host::usb::WaitPhase(old, host::usb::Phase::kGone, kRemovalWaitMs);
      }
      l.lock();
      WaitUntilPlatform(worker_cv, l, host::Now() + opt.arrival_delay_ms, cancelled);
    }
    if (!cancelled() && live_gen == 0 && !plugging) {
      std::shared_ptr<host::usb::Function> fn = ArriveLocked(next);
      l.unlock();
      const host::usb::DeviceId dev = host::usb::Plug(fn, MakeSpec(product, next));
      l.lock();
      if (epoch == my_epoch) {
        StoreIdLocked(dev);
      } else {
        last_removed = dev;
        l.unlock();
        host::usb::Unplug(dev);
        l.lock();
      }
    }
    restarting = false;
    ChangedLocked();
    l.unlock();
    FlushReady();
    l.lock();
  }
}

// ---- Adapter ------------------------------------------------------------------------------

Adapter::Adapter(WORD product_id, AdapterOptions options)
    : core_(std::make_shared<Core>(product_id, options)) {
  Core* c = core_.get();
  c->line_thread = std::thread([c] { c->LineMain(); });
  c->worker = std::thread([c] { c->WorkerMain(); });
}

Adapter::~Adapter() {
  core_->Unplug();
  WaitGone(kRemovalWaitMs);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->stopping = true;
    core_->line_cv.notify_all();
    core_->worker_cv.notify_all();
    core_->changed.notify_all();
  }
  core_->line_thread.join();
  core_->worker.join();
  std::lock_guard<std::mutex> l(core_->mu);
  core_->peer.reset();
}

WORD Adapter::ProductId() const {
  return core_->product;
}
bool Adapter::Plug(Mode mode) {
  return core_->Plug(mode);
}
void Adapter::Unplug() {
  core_->Unplug();
}

host::usb::DeviceId Adapter::Device() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->id;
}
Mode Adapter::CurrentMode() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->mode;
}
DWORD Adapter::Arrivals() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->arrivals;
}

bool Adapter::WaitUntil(const std::function<bool()>& pred, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  std::unique_lock<std::mutex> l(core_->mu);
  for (;;) {
    const ULONGLONG v = core_->version;
    l.unlock();
    const bool ok = pred();
    l.lock();
    if (ok) return true;
    if (host::Now() >= deadline) return false;
    ++core_->watchers;
    WaitUntilPlatform(core_->changed, l, deadline, [&] { return core_->version != v || core_->stopping; });
    --core_->watchers;
    if (core_->stopping) return pred();
  }
}

bool Adapter::WaitAttached(Mode mode, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    host::usb::DeviceId dev = 0;
    const bool present = WaitUntil(
        [&] {
          std::lock_guard<std::mutex> l(core_->mu);
          dev = core_->id;
          return dev != 0 && core_->mode == mode;
        },
        deadline > host::Now() ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - host::Now(), 0xFFFFFFF0u))
                               : 0);
    if (!present) return false;
    const ULONGLONG now = host::Now();
    const DWORD left =
        now < deadline ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFF0u)) : 0;
    host::usb::WaitPhase(dev, host::usb::Phase::kAttached, left);
    const host::usb::Phase phase = host::usb::GetPhase(dev);
    if (phase == host::usb::Phase::kAttached) return true;
    if (phase == host::usb::Phase::kUnclaimed || phase == host::usb::Phase::kArriving) return false;
    // Removed meanwhile (a restart): wait for the next enumeration.
    if (!WaitUntil([&] { return Device() != dev; }, left)) return false;
  }
}

bool Adapter::WaitGone(DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  host::usb::DeviceId last = 0;
  const bool off = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        last = core_->last_removed;
        return core_->id == 0 && !core_->plugging && !core_->restart_requested && !core_->restarting;
      },
      timeout_ms);
  if (!off) return false;
  if (last == 0) return true;
  const ULONGLONG now = host::Now();
  return host::usb::WaitPhase(
      last, host::usb::Phase::kGone,
      now < deadline ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFF0u)) : 0);
}

bool Adapter::WaitArrivals(DWORD count, DWORD timeout_ms) const {
  return WaitUntil([&] { return Arrivals() >= count; }, timeout_ms);
}
bool Adapter::WaitCommands(size_t count, DWORD timeout_ms) const {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        return core_->commands.size() >= count;
      },
      timeout_ms);
}
bool Adapter::WaitDownloads(size_t count, DWORD timeout_ms) const {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        return core_->downloads.size() >= count;
      },
      timeout_ms);
}

LineState Adapter::Line() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->line;
}
PortState Adapter::Port() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->port;
}
FifoState Adapter::Fifos() const {
  std::lock_guard<std::mutex> l(core_->mu);
  FifoState f = core_->fifo;
  f.rx_level = core_->rx.size();
  f.tx_level = core_->tx.size();
  f.status_level = core_->status.size();
  return f;
}
AdapterLines Adapter::OutputLines() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_lines;
}
PeerLines Adapter::InputLines() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->in_lines;
}
std::vector<CommandRecord> Adapter::Commands() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->commands;
}
void Adapter::ClearCommands() {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->commands.clear();
}
std::vector<DownloadReport> Adapter::Downloads() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->downloads;
}
std::vector<BYTE> Adapter::BulkOut() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_log;
}
ULONGLONG Adapter::BulkOutTotal() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_total;
}
std::vector<std::array<BYTE, 2>> Adapter::StatusSent() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->status_log;
}

void Adapter::Connect(std::shared_ptr<Peer> peer) {
  if (peer) {
    std::weak_ptr<Core> weak = core_;
    peer->Bind([weak] {
      if (std::shared_ptr<Core> c = weak.lock()) c->Wake();
    });
  }
  std::lock_guard<std::mutex> l(core_->mu);
  core_->peer = std::move(peer);
  core_->rx_idle = core_->tx_idle = true;
  core_->WakeLocked();
}

void Adapter::SetPaced(bool paced) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->paced = paced;
  core_->rx_idle = core_->tx_idle = true;
  core_->WakeLocked();
}

}  // namespace sim
