// The RFC 2217 server's sessions, one per client: what the server thread and the session's port
// threads share, the socket side (rfc2217_session.cpp) and the COM-PORT-OPTION commands
// (rfc2217_commands.cpp). Internal to the server (rfc2217.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"
#include "telnet_codec.h"

namespace lynsim::rfc2217 {

inline constexpr size_t kToPortCap = 4096;    // client data decoded and not yet handed to WriteFile
inline constexpr size_t kFromPortCap = 4096;  // port data read and not yet encoded for the client
// Encoded bytes waiting for the client. While it holds this much, neither port data nor client
// input (which may call for replies) is taken in, so it exceeds it by at most one read's replies.
inline constexpr size_t kOutCap = 8192;
inline constexpr size_t kChunk = 1024;  // one recv, ReadFile or WriteFile
inline constexpr DWORD kWatchedEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;
// A read returns as soon as a byte is in and otherwise waits as good as for ever; writes wait
// until the port took everything. Closing the port ends both.
inline constexpr COMMTIMEOUTS kSessionTimeouts = {MAXDWORD, MAXDWORD, MAXDWORD - 1, 0, 0};
inline constexpr char kSignature[] = "lynsim RFC 2217 server";
// A client that has gone (end of file, reset) leaves what the session took in for the port; it
// is written out unless the port takes nothing for this long (platform ms; longer when one
// chunk needs longer on the line at the rate in force).
inline constexpr ULONGLONG kDrainStallMs = 2000;

// Wakes the server thread (its eventfd).
void WakeFd(int fd);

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
    DWORD in_flight = 0;           // bytes the writer took from to_port and has not finished with
    uint64_t to_port_total = 0;    // bytes the port's writes took
    uint64_t from_port_total = 0;  // bytes the port's reads gave
    unsigned tx_purges = 0;        // a write that started before a purge drops the rest of its chunk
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
  bool hung_up_ = false;       // the socket reported the peer's close; reads go on until it says so
  bool draining_ = false;      // hung up or gone: the session ends once the port has what it took
  bool unwritable_ = false;    // sending to the client failed: what is for it is dropped
  uint64_t drain_mark_ = 0;    // to_port_total when the port was last seen to take bytes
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

}  // namespace lynsim::rfc2217
