#include "rfc2217_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "host/host.h"
#include "host/placement.h"

namespace lynsim::rfc2217 {

void WakeFd(int fd) {
  const uint64_t one = 1;
  // A full counter already wakes the server thread, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

bool Session::Open(LPCWSTR port_name, std::string* why) {
  port_ = CreateFileW(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port_ == INVALID_HANDLE_VALUE) {
    *why = "cannot open " + host::Narrow(port_name) + ": error " + std::to_string(GetLastError());
    return false;
  }
  // The session's threads start beside the port's device, as on the device's one CPU.
  host::placement::JoinPort(port_name);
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
  }
  for (HANDLE& thread : threads_) {
    if (!thread) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  // Only now: the port threads read the member until they have ended.
  port_ = INVALID_HANDLE_VALUE;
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
         (gone_ ? "" : " and more") + " bytes for the port dropped: it took nothing for " +
         std::to_string(bound) + " ms";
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

}  // namespace lynsim::rfc2217
