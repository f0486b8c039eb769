#include "rfc2217.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "host/host.h"
#include "platform.h"
#include "telnet_codec.h"

namespace lynsim {

namespace {

namespace cp = telnet::comport;

constexpr size_t kToPortCap = 4096;    // client data decoded and not yet handed to WriteFile
constexpr size_t kFromPortCap = 4096;  // port data read and not yet encoded for the client
// Encoded bytes waiting for the client. While it holds this much, neither port data nor client
// input (which may call for replies) is taken in, so it exceeds it by at most one read's replies.
constexpr size_t kOutCap = 8192;
constexpr size_t kChunk = 1024;  // one recv, ReadFile or WriteFile
// The kernel's buffers of a client's connection, each way: at a serial line's rates a fraction
// of a second, so that the hold-back of a slow side reaches the line soon, not megabytes later.
constexpr int kSocketBuffer = 64 * 1024;
constexpr DWORD kWatchedEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;
// A read returns as soon as a byte is in and otherwise waits as good as for ever; writes wait
// until the port took everything. Closing the port ends both.
constexpr COMMTIMEOUTS kSessionTimeouts = {MAXDWORD, MAXDWORD, MAXDWORD - 1, 0, 0};
constexpr char kSignature[] = "lynsim RFC 2217 server";
// A client that has gone (end of file, reset) leaves what the session took in for the port; it
// is written out unless the port takes nothing for this long (platform ms; longer when one
// chunk needs longer on the line at the rate in force).
constexpr ULONGLONG kDrainStallMs = 2000;
// Keep-alive probes find a client whose host went without a word: idle, interval (s), count.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// The modem-status bits and the NOTIFY-MODEMSTATE line bits are the same four bits.
static_assert(MS_CTS_ON == cp::kModemCts && MS_DSR_ON == cp::kModemDsr && MS_RING_ON == cp::kModemRing &&
              MS_RLSD_ON == cp::kModemDcd);

void WakeFd(int fd) {
  const uint64_t one = 1;
  // A full counter already wakes the server thread, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

// One client's session: its socket, the open port and the three port threads.
class Session {
 public:
  Session(int fd, std::string peer, int wake_fd, std::function<void(const std::string&)> log)
      : fd_(fd), peer_(std::move(peer)), wake_fd_(wake_fd), log_(std::move(log)) {}
  ~Session() { Stop(); }

  // Opens the port and starts the port threads; false (and *why) when the port cannot be had.
  bool Open(LPCWSTR port_name, std::string* why);
  // The descriptor to poll and for what; -1 when only the session's own wakes matter now.
  int PollFd(short* events);
  // Real ms until the session must be looked at again whatever happens; -1 for no limit.
  int TimeoutMs() const;
  // Runs on every wake of the server thread; false (and *why) when the session is over.
  bool Service(short revents, std::string* why);
  // Whether the client is still there: it has neither closed nor reset its connection, as far
  // as the socket knows now (not only as far as the session has read).
  bool ClientThere();
  // One line for the session's end: client, settings asked and kept, bytes, how it ended.
  std::string Summary(const std::string& why);

 private:
  // What the server thread and the port threads share.
  struct Shared {
    std::mutex mu;  // guards the fields below; a leaf lock: no platform call is made while it is held
    std::deque<uint8_t> to_port;
    std::deque<uint8_t> from_port;
    DWORD in_flight = 0;       // bytes the writer took from to_port and has not finished with
    uint64_t to_port_total = 0;    // bytes the port's writes took
    uint64_t from_port_total = 0;  // bytes the port's reads gave
    unsigned tx_purges = 0;  // a write that started before a purge drops the rest of its chunk
    bool stopping = false;
    bool port_failed = false;
    DWORD port_error = 0;  // the failed call's last error
    bool lines_changed = false;
    DWORD lines = 0;        // the modem status behind the last line event
    DWORD line_events = 0;  // EV_CTS | EV_DSR | EV_RLSD since the server thread last took them
    DWORD line_errors = 0;  // CE_ bits since the server thread last took them
  };

  static DWORD ReaderMain(LPVOID self) { return static_cast<Session*>(self)->Reader(); }
  static DWORD WriterMain(LPVOID self) { return static_cast<Session*>(self)->Writer(); }
  static DWORD EventsMain(LPVOID self) { return static_cast<Session*>(self)->Events(); }
  DWORD Reader();
  DWORD Writer();
  DWORD Events();
  void PortFailed();
  void Stop();

  bool ReadClient();
  void ClientGone(const std::string& why);
  void HungUp();
  bool WriteClient(std::string* why);
  // With the client gone: whether all it sent has reached the port, or the port has stalled.
  bool Drained(std::string* why);
  ULONGLONG StallBoundMs();
  bool Pump(std::string* why);
  void Handle(const telnet::Event& event);
  void Command(const std::vector<uint8_t>& payload);
  void Control(uint8_t value);
  void Purge(uint8_t value);
  void Reply(uint8_t code, const uint8_t* value, size_t length);
  void Reply(uint8_t code, uint8_t value) { Reply(code, &value, 1); }
  void NotifyModem(DWORD lines, bool changes_only, DWORD line_events = 0);
  // A client learns the modem lines only from notifications: it gets them once at the start.
  void Announce();
  void NotifyLine(DWORD errors);

  DCB CurrentDcb();
  // Applies the change to the DCB in force; returns the DCB in force afterwards, which is the
  // old one when the port refused the change.
  DCB ChangeDcb(const std::function<void(DCB&)>& change);

  const int fd_;
  const std::string peer_;  // the client's address, for the log
  const int wake_fd_;
  std::function<void(const std::string&)> log_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  HANDLE room_event_ = nullptr;  // auto-reset: from_port has room again, or the session stops
  HANDLE data_event_ = nullptr;  // auto-reset: to_port has data, or the session stops
  HANDLE threads_[3] = {};
  Shared shared_;

  // The server thread's own.
  telnet::Decoder decoder_;
  telnet::Options options_;
  std::vector<uint8_t> out_;
  bool suspended_ = false;  // the client asked for no more port data for now
  bool announced_ = false;  // the first modem state has gone out after COM-PORT-OPTION was agreed
  bool break_on_ = false;
  uint8_t line_mask_ = 0;
  uint8_t modem_mask_ = 0xFF;
  uint8_t lines_ = 0;  // the line bits of the last modem state told or taken in
  // The client's end: it sends nothing more (end of file, reset or a failure of its connection).
  bool gone_ = false;
  std::string gone_why_;
  bool hung_up_ = false;      // the socket reported the peer's close; reads go on until it says so
  bool draining_ = false;     // hung up or gone: the session ends once the port has what it took
  bool unwritable_ = false;   // sending to the client failed: what is for it is dropped
  uint64_t drain_mark_ = 0;   // to_port_total when the port was last seen to take bytes
  ULONGLONG drain_since_ = 0;  // platform ms of that
  // The settings the client asked for last and those in force after its ask, for the log;
  // 0 where it asked nothing.
  struct Settings {
    DWORD baud = 0;
    uint8_t data = 0, parity = 0, stop = 0, out_flow = 0, in_flow = 0;
  };
  Settings asked_;
  Settings kept_;
};

bool Session::Open(LPCWSTR port_name, std::string* why) {
  port_ = CreateFileW(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port_ == INVALID_HANDLE_VALUE) {
    *why = "cannot open " + host::Narrow(port_name) + ": error " + std::to_string(GetLastError());
    return false;
  }
  COMMTIMEOUTS timeouts = kSessionTimeouts;
  DWORD lines = 0;
  // The line is the client's from here on; a break left behind by an earlier session ends.
  if (!SetCommTimeouts(port_, &timeouts) || !SetCommMask(port_, kWatchedEvents) ||
      !GetCommModemStatus(port_, &lines) || !EscapeCommFunction(port_, CLRBREAK)) {
    *why = "cannot set up the port: error " + std::to_string(GetLastError());
    return false;
  }
  lines_ = static_cast<uint8_t>(lines & 0xF0);
  room_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  data_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!room_event_ || !data_event_) {
    *why = "cannot create the session's events";
    return false;
  }
  LPTHREAD_START_ROUTINE routines[] = {ReaderMain, WriterMain, EventsMain};
  for (int i = 0; i < 3; ++i) {
    threads_[i] = CreateThread(nullptr, 0, routines[i], this, 0, nullptr);
    if (!threads_[i]) {
      *why = "cannot create the session's threads";
      return false;
    }
  }
  options_.Offer(&out_);
  return true;
}

// Ends the port threads and closes the port. The order matters: the stop flag first, so that
// no thread starts another wait; then each wait ends by its own means (the events, the mask
// of nothing for WaitCommEvent, the close for a read or write in progress).
void Session::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    shared_.stopping = true;
  }
  if (room_event_) SetEvent(room_event_);
  if (data_event_) SetEvent(data_event_);
  if (port_ != INVALID_HANDLE_VALUE) {
    SetCommMask(port_, 0);
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
  }
  for (HANDLE& thread : threads_) {
    if (!thread) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  if (room_event_) CloseHandle(room_event_);
  if (data_event_) CloseHandle(data_event_);
  room_event_ = data_event_ = nullptr;
  close(fd_);
}

void Session::PortFailed() {
  const DWORD error = GetLastError();
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    shared_.port_failed = true;
    shared_.port_error = error;
  }
  WakeFd(wake_fd_);
}

DWORD Session::Reader() {
  uint8_t chunk[kChunk];
  for (;;) {
    DWORD room = 0;
    {
      std::unique_lock<std::mutex> lock(shared_.mu);
      while (!shared_.stopping && shared_.from_port.size() >= kFromPortCap) {
        lock.unlock();
        WaitForSingleObject(room_event_, INFINITE);
        lock.lock();
      }
      if (shared_.stopping) return 0;
      room = static_cast<DWORD>(std::min(kChunk, kFromPortCap - shared_.from_port.size()));
    }
    DWORD got = 0;
    const BOOL ok = ReadFile(port_, chunk, room, &got, nullptr);
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (shared_.stopping) return 0;
      // A read that waited in the driver across a purge brings what came after it: kept.
      if (ok) {
        shared_.from_port.insert(shared_.from_port.end(), chunk, chunk + got);
        shared_.from_port_total += got;
      }
    }
    if (!ok) {
      PortFailed();
      return 0;
    }
    if (got) WakeFd(wake_fd_);
  }
}

DWORD Session::Writer() {
  uint8_t chunk[kChunk];
  for (;;) {
    DWORD length = 0;
    unsigned purges = 0;
    {
      std::unique_lock<std::mutex> lock(shared_.mu);
      while (!shared_.stopping && shared_.to_port.empty()) {
        lock.unlock();
        WaitForSingleObject(data_event_, INFINITE);
        lock.lock();
      }
      if (shared_.stopping) return 0;
      length = static_cast<DWORD>(std::min(kChunk, shared_.to_port.size()));
      std::copy_n(shared_.to_port.begin(), length, chunk);
      shared_.to_port.erase(shared_.to_port.begin(), shared_.to_port.begin() + length);
      shared_.in_flight = length;
      purges = shared_.tx_purges;
    }
    WakeFd(wake_fd_);  // room for more of the client's data
    DWORD done = 0;
    while (done < length) {
      DWORD written = 0;
      const BOOL ok = WriteFile(port_, chunk + done, length - done, &written, nullptr);
      bool purged = false;
      {
        std::lock_guard<std::mutex> lock(shared_.mu);
        if (shared_.stopping) return 0;
        purged = purges != shared_.tx_purges;
        shared_.to_port_total += written;
        shared_.in_flight = purged || written >= length - done ? 0 : length - done - written;
      }
      // The server thread follows the port's progress while it drains a client that went.
      WakeFd(wake_fd_);
      if (purged) break;
      // Writes wait without a time-out: one that ends with nothing written has failed.
      if (!ok || written == 0) {
        PortFailed();
        return 0;
      }
      done += written;
    }
  }
}

DWORD Session::Events() {
  for (;;) {
    DWORD events = 0;
    const BOOL ok = WaitCommEvent(port_, &events, nullptr);
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (shared_.stopping) return 0;
    }
    if (!ok) {
      PortFailed();
      return 0;
    }
    DWORD lines = 0;
    DWORD errors = 0;
    const bool have_lines =
        (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) && GetCommModemStatus(port_, &lines);
    if (events & (EV_ERR | EV_BREAK)) ClearCommError(port_, &errors, nullptr);
    if (events & EV_BREAK) errors |= CE_BREAK;
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (have_lines) {
        shared_.lines = lines;
        shared_.lines_changed = true;
        shared_.line_events |= events & (EV_CTS | EV_DSR | EV_RLSD);
      }
      shared_.line_errors |= errors;
    }
    WakeFd(wake_fd_);
  }
}

int Session::PollFd(short* events) {
  *events = 0;
  bool room = false;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    room = shared_.to_port.size() < kToPortCap;
  }
  const bool want_out = !out_.empty() && !unwritable_;
  if (gone_) {
    // Nothing more to read; what is left for the client still goes while it takes it.
    if (want_out) *events = POLLOUT;
    return want_out ? fd_ : -1;
  }
  if (room && out_.size() < kOutCap) *events |= POLLIN;
  if (want_out) *events |= POLLOUT;
  if (!hung_up_) {
    // The client's close is seen whatever the room, so that a client gone while the port
    // held its data never keeps the session.
    *events |= POLLRDHUP;
    return fd_;
  }
  // Closed or reset: the socket reports that on every poll, so it is polled only when there is
  // room to read the rest; the writer's wakes tell when room comes.
  return *events ? fd_ : -1;
}

ULONGLONG Session::StallBoundMs() {
  const DCB dcb = CurrentDcb();
  const double bits = 1.0 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1.0 : 0.0) + (dcb.StopBits ? 2.0 : 1.0);
  const double chunk_ms = dcb.BaudRate ? 1000.0 * bits * kChunk / dcb.BaudRate : 0.0;
  return std::max<ULONGLONG>(kDrainStallMs, static_cast<ULONGLONG>(2.0 * chunk_ms));
}

int Session::TimeoutMs() const {
  if (!draining_) return -1;
  // Looked at again when the stall bound may have passed; a wake from the writer comes sooner.
  return static_cast<int>(std::ceil(static_cast<double>(kDrainStallMs) / 4.0 / host::ClockSpeed()));
}

bool Session::ClientThere() {
  if (gone_ || hung_up_) return false;
  pollfd p = {fd_, POLLRDHUP, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    HungUp();
    return false;
  }
  return true;
}

void Session::HungUp() {
  hung_up_ = true;
  if (draining_) return;
  draining_ = true;
  std::lock_guard<std::mutex> lock(shared_.mu);
  drain_mark_ = shared_.to_port_total;
  drain_since_ = host::Now();
}

void Session::ClientGone(const std::string& why) {
  gone_ = true;
  gone_why_ = why;
  HungUp();
}

bool Session::Drained(std::string* why) {
  size_t left = 0;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    left = shared_.to_port.size() + shared_.in_flight;
    total = shared_.to_port_total;
  }
  if (gone_ && left == 0) {
    *why = gone_why_;
    return true;
  }
  const ULONGLONG now = host::Now();
  if (total != drain_mark_) {
    drain_mark_ = total;
    drain_since_ = now;
    return false;
  }
  const ULONGLONG bound = StallBoundMs();
  if (now - drain_since_ < bound) return false;
  // Before its end of file has been read, the socket may hold more of the client's data.
  *why = (gone_ ? gone_why_ : std::string("the client closed the connection")) + "; " + std::to_string(left) +
         (gone_ ? "" : " and more") + " bytes for the port dropped: it took nothing for " + std::to_string(bound) +
         " ms";
  return true;
}

bool Session::Service(short revents, std::string* why) {
  if (revents & (POLLRDHUP | POLLHUP | POLLERR)) HungUp();
  if (revents & POLLNVAL) {
    *why = "the client's connection broke";
    return false;
  }
  // After a close or reset the socket still gives what the client sent before it: read on
  // until it says end of file or fails.
  if (!gone_ && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) ReadClient();
  if (!Pump(why)) return false;
  if (!out_.empty() && !unwritable_ && !WriteClient(why)) return false;
  if (unwritable_) HungUp();
  return !draining_ || !Drained(why);
}

bool Session::ReadClient() {
  size_t room = 0;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    room = kToPortCap - shared_.to_port.size();
  }
  if (room == 0) return true;
  uint8_t chunk[kChunk];
  // Decoded data is never longer than what was read, so it fits in to_port.
  const ssize_t n = recv(fd_, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
  if (n == 0) {
    ClientGone("the client closed the connection");
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    ClientGone(errno == ECONNRESET ? std::string("the client reset the connection")
                                   : std::string("the client's connection failed: ") + std::strerror(errno));
    return false;
  }
  std::vector<telnet::Event> events;
  decoder_.Feed(chunk, static_cast<size_t>(n), &events);
  for (const telnet::Event& event : events) Handle(event);
  return true;
}

bool Session::WriteClient(std::string* why) {
  const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // The client is gone; what it sent before still goes to the port.
    unwritable_ = true;
    out_.clear();
    if (gone_why_.empty()) gone_why_ = std::string("the client's connection failed: ") + std::strerror(errno);
    (void)why;
    return true;
  }
  out_.erase(out_.begin(), out_.begin() + n);
  return true;
}

// Takes in what the port threads left: a failure, line events, data for the client.
bool Session::Pump(std::string* why) {
  bool failed = false;
  DWORD error = 0;
  bool lines_changed = false;
  DWORD lines = 0;
  DWORD line_events = 0;
  DWORD errors = 0;
  uint8_t data[kFromPortCap];
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    failed = shared_.port_failed;
    error = shared_.port_error;
    lines_changed = shared_.lines_changed;
    lines = shared_.lines;
    shared_.lines_changed = false;
    line_events = shared_.line_events;
    shared_.line_events = 0;
    errors = shared_.line_errors;
    shared_.line_errors = 0;
    if (unwritable_) {
      shared_.from_port.clear();  // nobody to send it to
    } else if (!suspended_ && out_.size() < kOutCap) {
      length = std::min({shared_.from_port.size(), kOutCap - out_.size(), sizeof data});
      std::copy_n(shared_.from_port.begin(), length, data);
      shared_.from_port.erase(shared_.from_port.begin(), shared_.from_port.begin() + length);
    }
  }
  if (failed) {
    *why = "the port failed: error " + std::to_string(error);
    return false;
  }
  if (length) telnet::AppendData(&out_, data, length);
  if (length || unwritable_) SetEvent(room_event_);
  if (announced_ && lines_changed) NotifyModem(lines, true, line_events);
  if (announced_ && errors) NotifyLine(errors);
  return true;
}

void Session::Handle(const telnet::Event& event) {
  switch (event.kind) {
    case telnet::Event::Kind::kData: {
      {
        std::lock_guard<std::mutex> lock(shared_.mu);
        shared_.to_port.insert(shared_.to_port.end(), event.bytes.begin(), event.bytes.end());
      }
      SetEvent(data_event_);
      return;
    }
    case telnet::Event::Kind::kNegotiation:
      options_.Receive(event.code, event.option, &out_);
      if (options_.ComPort()) Announce();
      return;
    case telnet::Event::Kind::kSubnegotiation:
      if (event.option != telnet::kOptComPort) return;
      // A client may take our offer without a word and go straight to its commands (pyserial
      // does when our offer reaches it before it has sent its own requests): it has agreed.
      if (!options_.ComPort() && !options_.AgreeComPortByUse()) return;
      Announce();
      Command(event.bytes);
      return;
    case telnet::Event::Kind::kCommand:
    case telnet::Event::Kind::kDropped: return;  // nothing for the port in them
  }
}

void Session::Announce() {
  if (announced_) return;
  announced_ = true;
  DWORD lines = 0;
  if (GetCommModemStatus(port_, &lines)) NotifyModem(lines, false);
}

void Session::Reply(uint8_t code, const uint8_t* value, size_t length) {
  std::vector<uint8_t> payload;
  payload.push_back(static_cast<uint8_t>(code + cp::kServerOffset));
  payload.insert(payload.end(), value, value + length);
  telnet::AppendSubnegotiation(&out_, telnet::kOptComPort, payload.data(), payload.size());
}

DCB Session::CurrentDcb() {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return dcb;
}

DCB Session::ChangeDcb(const std::function<void(DCB&)>& change) {
  DCB dcb = CurrentDcb();
  change(dcb);
  if (!SetCommState(port_, &dcb) && log_) {
    log_("rfc2217: the port refused a setting: error " + std::to_string(GetLastError()));
  }
  return CurrentDcb();
}

namespace {

uint8_t ParityValue(BYTE parity) {
  return parity <= SPACEPARITY ? static_cast<uint8_t>(parity + cp::kParityNone) : cp::kParityNone;
}

uint8_t StopValue(BYTE stop_bits) {
  switch (stop_bits) {
    case TWOSTOPBITS: return cp::kStopTwo;
    case ONE5STOPBITS: return cp::kStopOneAndHalf;
    default: return cp::kStopOne;
  }
}

// The port holds its output on CTS only in RTS handshake mode (fOutxCtsFlow alone does
// nothing, and it has no output flow on DSR): the answers say what is really in force.
uint8_t OutFlowValue(const DCB& dcb) {
  if (dcb.fOutX) return cp::kOutFlowXonXoff;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return cp::kOutFlowHardware;
  return cp::kOutFlowNone;
}

uint8_t InFlowValue(const DCB& dcb) {
  if (dcb.fInX) return cp::kInFlowXonXoff;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return cp::kInFlowHardware;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return cp::kInFlowDtr;
  return cp::kInFlowNone;
}

void SetInFlow(DCB& dcb, uint8_t value);

// Hardware flow control is RTS/CTS both ways, as a client asking for it means (pyserial's
// rtscts sends this request alone): the port's RTS handshake, which also holds its output on
// CTS. Output without flow control leaves RTS handshake, since that would keep CTS in force.
void SetOutFlow(DCB& dcb, uint8_t value) {
  dcb.fOutX = value == cp::kOutFlowXonXoff;
  dcb.fOutxCtsFlow = value == cp::kOutFlowHardware;
  dcb.fOutxDsrFlow = FALSE;
  if (value == cp::kOutFlowHardware) {
    SetInFlow(dcb, cp::kInFlowHardware);
  } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
}

// A line that leaves handshake mode stays raised.
void SetInFlow(DCB& dcb, uint8_t value) {
  dcb.fInX = value == cp::kInFlowXonXoff;
  if (value == cp::kInFlowHardware) {
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (value == cp::kInFlowDtr) {
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
  }
}

}  // namespace

void Session::Command(const std::vector<uint8_t>& payload) {
  if (payload.empty()) return;
  const uint8_t code = payload[0];
  const uint8_t* value = payload.data() + 1;
  const size_t length = payload.size() - 1;
  // A value of the wrong length is no command: it gets no answer.
  const bool one_byte = length == 1;
  switch (code) {
    case cp::kSignature:
      // An empty signature asks for ours; a client's own needs no answer.
      if (length == 0) {
        Reply(code, reinterpret_cast<const uint8_t*>(kSignature), sizeof kSignature - 1);
      } else if (log_) {
        log_("rfc2217: the client is " + std::string(value, value + length));
      }
      return;
    case cp::kSetBaudRate: {
      if (length != 4) return;
      const DWORD baud =
          (DWORD{value[0]} << 24) | (DWORD{value[1]} << 16) | (DWORD{value[2]} << 8) | value[3];
      const DWORD now =
          baud ? ChangeDcb([baud](DCB& d) { d.BaudRate = baud; }).BaudRate : CurrentDcb().BaudRate;
      if (baud) asked_.baud = baud;
      kept_.baud = now;
      const uint8_t reply[4] = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                                static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
      Reply(code, reply, sizeof reply);
      return;
    }
    case cp::kSetDataSize: {
      if (!one_byte) return;
      const BYTE bits = value[0];
      const DCB dcb =
          bits >= 5 && bits <= 8 ? ChangeDcb([bits](DCB& d) { d.ByteSize = bits; }) : CurrentDcb();
      if (bits) asked_.data = bits;
      kept_.data = dcb.ByteSize;
      Reply(code, dcb.ByteSize);
      return;
    }
    case cp::kSetParity: {
      if (!one_byte) return;
      const uint8_t v = value[0];
      const DCB dcb = v >= cp::kParityNone && v <= cp::kParitySpace ? ChangeDcb([v](DCB& d) {
        d.Parity = static_cast<BYTE>(v - cp::kParityNone);
        d.fParity = d.Parity != NOPARITY;
      })
                                                                    : CurrentDcb();
      if (v) asked_.parity = v;
      kept_.parity = ParityValue(dcb.Parity);
      Reply(code, kept_.parity);
      return;
    }
    case cp::kSetStopSize: {
      if (!one_byte) return;
      const uint8_t v = value[0];
      BYTE stop = ONESTOPBIT;
      if (v == cp::kStopTwo) stop = TWOSTOPBITS;
      if (v == cp::kStopOneAndHalf) stop = ONE5STOPBITS;
      const DCB dcb = v >= cp::kStopOne && v <= cp::kStopOneAndHalf
                          ? ChangeDcb([stop](DCB& d) { d.StopBits = stop; })
                          : CurrentDcb();
      if (v) asked_.stop = v;
      kept_.stop = StopValue(dcb.StopBits);
      Reply(code, kept_.stop);
      return;
    }
    case cp::kSetControl:
      if (one_byte) Control(value[0]);
      return;
    case cp::kNotifyLineState: {
      DWORD errors = 0;
      ClearCommError(port_, &errors, nullptr);
      NotifyLine(errors);
      return;
    }
    case cp::kNotifyModemState: {
      DWORD lines = 0;
      if (GetCommModemStatus(port_, &lines)) NotifyModem(lines, false);
      return;
    }
    // The client's flow control of the port data; no answer, since the same codes from the
    // server would ask the client to hold its own data.
    case cp::kFlowControlSuspend: suspended_ = true; return;
    case cp::kFlowControlResume: suspended_ = false; return;
    case cp::kSetLineStateMask:
      if (!one_byte) return;
      line_mask_ = value[0];
      Reply(code, line_mask_);
      return;
    case cp::kSetModemStateMask:
      if (!one_byte) return;
      modem_mask_ = value[0];
      Reply(code, modem_mask_);
      return;
    case cp::kPurgeData:
      if (one_byte) Purge(value[0]);
      return;
    default: return;
  }
}

void Session::Control(uint8_t value) {
  switch (value) {
    case cp::kOutFlowNone:
    case cp::kOutFlowXonXoff:
    case cp::kOutFlowHardware: {
      const DCB dcb = ChangeDcb([value](DCB& d) { SetOutFlow(d, value); });
      asked_.out_flow = value;
      kept_.out_flow = OutFlowValue(dcb);
      kept_.in_flow = InFlowValue(dcb);
      Reply(cp::kSetControl, kept_.out_flow);
      return;
    }
    case cp::kOutFlowQuery:
    case cp::kOutFlowDcd:  // the port has no DCD or DSR flow control: answered with what is in force
    case cp::kOutFlowDsr:
      if (value != cp::kOutFlowQuery) asked_.out_flow = value;
      kept_.out_flow = OutFlowValue(CurrentDcb());
      Reply(cp::kSetControl, kept_.out_flow);
      return;
    case cp::kInFlowNone:
    case cp::kInFlowXonXoff:
    case cp::kInFlowHardware:
    case cp::kInFlowDtr: {
      const DCB dcb = ChangeDcb([value](DCB& d) { SetInFlow(d, value); });
      asked_.in_flow = value;
      kept_.out_flow = OutFlowValue(dcb);
      kept_.in_flow = InFlowValue(dcb);
      Reply(cp::kSetControl, kept_.in_flow);
      return;
    }
    case cp::kInFlowQuery: Reply(cp::kSetControl, InFlowValue(CurrentDcb())); return;
    case cp::kBreakOn:
    case cp::kBreakOff: {
      const bool on = value == cp::kBreakOn;
      if (EscapeCommFunction(port_, on ? SETBREAK : CLRBREAK)) break_on_ = on;
      [[fallthrough]];
    }
    case cp::kBreakQuery: Reply(cp::kSetControl, break_on_ ? cp::kBreakOn : cp::kBreakOff); return;
    case cp::kDtrOn:
    case cp::kDtrOff: EscapeCommFunction(port_, value == cp::kDtrOn ? SETDTR : CLRDTR); [[fallthrough]];
    case cp::kDtrQuery:
      Reply(cp::kSetControl, CurrentDcb().fDtrControl == DTR_CONTROL_DISABLE ? cp::kDtrOff : cp::kDtrOn);
      return;
    case cp::kRtsOn:
    case cp::kRtsOff: EscapeCommFunction(port_, value == cp::kRtsOn ? SETRTS : CLRRTS); [[fallthrough]];
    case cp::kRtsQuery:
      Reply(cp::kSetControl, CurrentDcb().fRtsControl == RTS_CONTROL_DISABLE ? cp::kRtsOff : cp::kRtsOn);
      return;
    default: return;
  }
}

void Session::Purge(uint8_t value) {
  const bool rx = value == cp::kPurgeRx || value == cp::kPurgeBoth;
  const bool tx = value == cp::kPurgeTx || value == cp::kPurgeBoth;
  if (!rx && !tx) return;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    if (rx) shared_.from_port.clear();
    if (tx) {
      shared_.to_port.clear();
      ++shared_.tx_purges;
    }
  }
  // Aborted too, so that a write in progress drops the rest of its chunk.
  PurgeComm(port_, (rx ? PURGE_RXCLEAR : 0) | (tx ? PURGE_TXABORT | PURGE_TXCLEAR : 0));
  if (rx) SetEvent(room_event_);
  Reply(cp::kPurgeData, value);
}

// A line that went and came back between two reads shows no change in the state, but its event
// still tells the client that it moved.
void Session::NotifyModem(DWORD lines, bool changes_only, DWORD line_events) {
  const uint8_t state = static_cast<uint8_t>(lines & 0xF0);
  uint8_t changed = state ^ lines_;
  if (line_events & EV_CTS) changed |= cp::kModemCts;
  if (line_events & EV_DSR) changed |= cp::kModemDsr;
  if (line_events & EV_RLSD) changed |= cp::kModemDcd;
  uint8_t deltas = 0;
  if (changes_only) {
    if (changed & cp::kModemCts) deltas |= cp::kModemCtsDelta;
    if (changed & cp::kModemDsr) deltas |= cp::kModemDsrDelta;
    if ((changed & cp::kModemRing) && !(state & cp::kModemRing)) deltas |= cp::kModemRingTrailingEdge;
    if (changed & cp::kModemDcd) deltas |= cp::kModemDcdDelta;
  }
  lines_ = state;
  if (changes_only && !((changed | deltas) & modem_mask_)) return;
  Reply(cp::kNotifyModemState, static_cast<uint8_t>((state | deltas) & modem_mask_));
}

void Session::NotifyLine(DWORD errors) {
  uint8_t state = 0;
  if (errors & (CE_OVERRUN | CE_RXOVER)) state |= cp::kLineOverrun;
  if (errors & CE_RXPARITY) state |= cp::kLineParity;
  if (errors & CE_FRAME) state |= cp::kLineFraming;
  if (errors & CE_BREAK) state |= cp::kLineBreak;
  Reply(cp::kNotifyLineState, static_cast<uint8_t>(state & line_mask_));
}

namespace {

std::string FlowName(uint8_t value) {
  switch (value) {
    case 0: return "-";
    case cp::kOutFlowNone:
    case cp::kInFlowNone: return "none";
    case cp::kOutFlowXonXoff:
    case cp::kInFlowXonXoff: return "XON/XOFF";
    case cp::kOutFlowHardware:
    case cp::kInFlowHardware: return "RTS/CTS";
    case cp::kOutFlowDcd: return "DCD";
    case cp::kInFlowDtr: return "DTR";
    case cp::kOutFlowDsr: return "DSR";
    default: return std::to_string(value);
  }
}

}  // namespace

// "115200 8N1, flow out RTS/CTS in RTS/CTS", with "-" for what was not asked ("nothing" when
// nothing was).
std::string Describe(DWORD baud, uint8_t data, uint8_t parity, uint8_t stop, uint8_t out_flow, uint8_t in_flow) {
  if (!baud && !data && !parity && !stop && !out_flow && !in_flow) return "nothing";
  static const char kParity[] = "-NOEMS";
  std::string s = baud ? std::to_string(baud) : std::string("-");
  s += ' ';
  s += data ? static_cast<char>('0' + data) : '-';
  s += parity <= cp::kParitySpace ? kParity[parity] : '?';
  s += stop == cp::kStopOne ? "1" : stop == cp::kStopTwo ? "2" : stop == cp::kStopOneAndHalf ? "1.5" : "-";
  return s + ", flow out " + FlowName(out_flow) + " in " + FlowName(in_flow);
}

std::string Session::Summary(const std::string& why) {
  uint64_t to_port = 0;
  uint64_t from_port = 0;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    to_port = shared_.to_port_total;
    from_port = shared_.from_port_total;
  }
  const Settings& a = asked_;
  const Settings& k = kept_;
  return "rfc2217: session of " + peer_ + ": asked " +
         Describe(a.baud, a.data, a.parity, a.stop, a.out_flow, a.in_flow) + "; kept " +
         Describe(k.baud, k.data, k.parity, k.stop, k.out_flow, k.in_flow) + "; " + std::to_string(to_port) +
         " bytes to the port, " + std::to_string(from_port) + " from it; ended: " + why;
}

class ServerImpl final : public Rfc2217Server {
 public:
  explicit ServerImpl(const Rfc2217Options& options) : options_(options) {}
  ~ServerImpl() override;
  uint16_t Port() const override { return port_; }
  uint64_t SessionsEnded() const override { return ended_.load(); }
  bool ClientConnected() const override { return connected_.load(); }

  bool Listen(std::string* error);
  bool StartThread(std::string* error);

 private:
  static DWORD Main(LPVOID self) {
    static_cast<ServerImpl*>(self)->Run();
    return 0;
  }
  void Run();
  void Accept();
  void StartSession(int fd, const std::string& peer);
  void EndSession(const std::string& why);
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  const Rfc2217Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> ended_{0};
  std::atomic<bool> connected_{false};
  std::unique_ptr<Session> session_;  // the server thread's own
  // A connection that came while the session before wrote out what its gone client left; the
  // server thread's own.
  int waiting_fd_ = -1;
  std::string waiting_peer_;
};

ServerImpl::~ServerImpl() {
  if (thread_) {
    stop_.store(true);
    WakeFd(wake_fd_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ServerImpl::Listen(std::string* error) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || listen_fd_ < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listening, so that the connections take them over from their first packet.
  setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.tcp_port);
  // Loopback only: the session drives the device's port for whoever connects.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 4) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.tcp_port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  return true;
}

bool ServerImpl::StartThread(std::string* error) {
  thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
  if (!thread_) *error = "cannot create the server's thread: error " + std::to_string(GetLastError());
  return thread_ != nullptr;
}

void ServerImpl::Run() {
  while (!stop_.load()) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (session_) {
      fds[2].fd = session_->PollFd(&fds[2].events);
      timeout = session_->TimeoutMs();
    }
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("rfc2217: poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t wakes = 0;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &wakes, sizeof wakes);
    }
    if (stop_.load()) break;
    // The session first: a client that left makes room for the one behind it.
    std::string why;
    if (session_ && !session_->Service(fds[2].revents, &why)) EndSession(why);
    if (fds[1].revents & POLLIN) Accept();
  }
  if (waiting_fd_ >= 0) close(waiting_fd_);
  waiting_fd_ = -1;
  if (session_) EndSession("the server stops");
}

void ServerImpl::Accept() {
  sockaddr_in address = {};
  socklen_t size = sizeof address;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  const std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
  // Refused only while the client before is really there; one whose session still writes out
  // what it left waits for that (bounded) and then comes in.
  if ((session_ && session_->ClientThere()) || waiting_fd_ >= 0) {
    close(fd);
    Log("rfc2217: a second client refused: " + host::Narrow(options_.port_name) + " is in use");
    return;
  }
  if (session_) {
    waiting_fd_ = fd;
    waiting_peer_ = peer;
    return;
  }
  StartSession(fd, peer);
}

void ServerImpl::StartSession(int fd, const std::string& peer) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A client whose host went without a word is found out too.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  auto session = std::make_unique<Session>(fd, peer, wake_fd_, options_.log);
  std::string why;
  if (!session->Open(options_.port_name.c_str(), &why)) {
    Log("rfc2217: client refused: " + why);
    if (options_.sessions) options_.sessions("rfc2217: client " + peer + " refused: " + why);
    return;  // the session's destructor closes what it took and the connection
  }
  session_ = std::move(session);
  connected_.store(true);
  Log("rfc2217: client connected, " + host::Narrow(options_.port_name) + " opened");
}

void ServerImpl::EndSession(const std::string& why) {
  const std::string summary = session_->Summary(why);
  session_.reset();
  connected_.store(false);
  // Told before it is counted: whoever sees the count sees the line too.
  if (options_.sessions) options_.sessions(summary);
  ended_.fetch_add(1);
  Log("rfc2217: session ended (" + why + "), " + host::Narrow(options_.port_name) + " closed");
  if (waiting_fd_ >= 0 && !stop_.load()) {
    const int fd = waiting_fd_;
    waiting_fd_ = -1;
    StartSession(fd, waiting_peer_);
  }
}

}  // namespace

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const Rfc2217Options& options, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto server = std::make_unique<ServerImpl>(options);
  if (!server->Listen(error) || !server->StartThread(error)) return nullptr;
  return server;
}

}  // namespace lynsim
