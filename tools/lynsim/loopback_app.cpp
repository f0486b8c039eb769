#include "loopback_app.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_line.h"
#include "host/placement.h"

namespace lynsim {

namespace {

constexpr DWORD kWatchedEvents = EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR;
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD;
// How long the application waits for the echo and the modem lines' first report, from its
// write (platform ms). The lines come in a status message of their own, which may follow the
// echo; lines that stay off send no event, and then the bound ends the wait.
constexpr DWORD kEventBoundMs = 5000;
// After the bound, how often the new mask is set again, in case the wait began just after it.
constexpr DWORD kBoundRepeatMs = 100;

// Ends the application's WaitCommEvent once the bound has passed, the serial API's own way: a
// new mask returns the pending wait.
class EventBound {
 public:
  EventBound(HANDLE port, DWORD bound_ms) : port_(port), bound_ms_(bound_ms) {
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = done_ ? CreateThread(nullptr, 0, Run, this, 0, nullptr) : nullptr;
  }
  ~EventBound() {
    if (thread_) {
      SetEvent(done_);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    if (done_) CloseHandle(done_);
  }
  EventBound(const EventBound&) = delete;
  EventBound& operator=(const EventBound&) = delete;

  // True once the bound passed (or the timer could not start: then nothing would end a wait).
  bool Passed() const { return !thread_ || passed_.load(); }

 private:
  static DWORD Run(LPVOID parameter) {
    auto* b = static_cast<EventBound*>(parameter);
    if (WaitForSingleObject(b->done_, b->bound_ms_) != WAIT_TIMEOUT) return 0;
    b->passed_.store(true);
    do {
      SetCommMask(b->port_, kWatchedEvents);
    } while (WaitForSingleObject(b->done_, kBoundRepeatMs) == WAIT_TIMEOUT);
    return 0;
  }

  HANDLE port_;
  DWORD bound_ms_;
  HANDLE done_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<bool> passed_{false};  // written by the timer thread once, read by the application
};

// The attribute lets the compiler check the arguments against the format, which variadic calls
// otherwise go without.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Text past 511 characters is cut off.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("app: %s\n", line);
  std::fflush(stdout);
}

std::string EventNames(DWORD events) {
  static const struct {
    DWORD bit;
    const char* name;
  } kNames[] = {{EV_RXCHAR, "EV_RXCHAR"}, {EV_RXFLAG, "EV_RXFLAG"}, {EV_TXEMPTY, "EV_TXEMPTY"},
                {EV_CTS, "EV_CTS"},       {EV_DSR, "EV_DSR"},       {EV_RLSD, "EV_RLSD"},
                {EV_BREAK, "EV_BREAK"},   {EV_ERR, "EV_ERR"},       {EV_RING, "EV_RING"}};
  std::string names;
  for (const auto& n : kNames) {
    if (!(events & n.bit)) continue;
    if (!names.empty()) names += " ";
    names += n.name;
  }
  return names.empty() ? "none" : names;
}

const char* OnOff(DWORD modem, DWORD bit) {
  return (modem & bit) ? "on" : "off";
}

// The text with its line ends shown, for a one-line report.
std::string Shown(const char* data, DWORD length) {
  std::string s;
  for (DWORD i = 0; i < length; ++i) {
    if (data[i] == '\r') {
      s += "\\r";
    } else if (data[i] == '\n') {
      s += "\\n";
    } else {
      s += data[i];
    }
  }
  return s;
}

bool Configure(HANDLE port) {
  const char* failed = "";
  if (!SetHandshakeLine(port, CBR_115200, &failed)) {
    // GetLastError is read as an argument, before Say's own output could change it.
    Say("%s failed: error %u", failed, GetLastError());
    return false;
  }
  // Reads end after a 50 ms gap between bytes or 2000 ms in all; writes get 10 ms a byte plus 1000
  // ms, so 20 bytes have 1200 ms.
  COMMTIMEOUTS timeouts = {50, 0, 2000, 10, 1000};
  if (!SetCommTimeouts(port, &timeouts)) {
    Say("SetCommTimeouts failed: error %u", GetLastError());
    return false;
  }
  Say("line set: 115200 baud, 8 data bits, no parity, 1 stop bit, RTS/CTS handshake");
  return true;
}

}  // namespace

LoopbackReport RunLoopbackApp(LPCWSTR name, const char* text) {
  LoopbackReport report;
  const DWORD length = static_cast<DWORD>(std::strlen(text));
  HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    Say("cannot open the port: error %u", GetLastError());
    return report;
  }
  Say("port opened");
  // Its threads (the event bound's too) run beside the port's device, as on the device's one CPU.
  host::placement::JoinPort(name);
  // The mask first: the modem lines' report that the line settings bring is then an event.
  if (SetCommMask(port, kWatchedEvents) && Configure(port)) {
    DWORD written = 0;
    if (!WriteFile(port, text, length, &written, nullptr) || written != length) {
      Say("WriteFile failed: %u of %u bytes, error %u", written, length, GetLastError());
    } else {
      Say("wrote %u bytes: \"%s\"", written, Shown(text, length).c_str());
      // Each report holds every awaited event since the mask was set; wait until the echo is in
      // and the modem lines have been reported (an event, or a line already on), within the bound.
      auto reported = [&] {
        DWORD modem = 0;
        return (report.events & EV_RXCHAR) &&
               ((report.events & kLineEvents) || (GetCommModemStatus(port, &modem) && modem != 0));
      };
      {
        EventBound bound(port, kEventBoundMs);
        while (!reported() && !bound.Passed()) {
          DWORD events = 0;
          if (!WaitCommEvent(port, &events, nullptr)) {
            Say("WaitCommEvent failed: error %u", GetLastError());
            break;
          }
          report.events |= events;
        }
      }
      Say("comm events seen: %s", EventNames(report.events).c_str());

      char echo[256] = {};
      DWORD read = 0;
      const DWORD wanted = length < sizeof echo ? length : sizeof echo;
      // A read ends at the first pause longer than the interval time-out, so the echo may come in
      // several pieces; a read that gets nothing within the total time-out ends the wait.
      BOOL ok = TRUE;
      while (ok && read < wanted) {
        DWORD got = 0;
        ok = ReadFile(port, echo + read, wanted - read, &got, nullptr);
        if (ok && got == 0) break;
        read += got;
      }
      if (!ok) {
        Say("ReadFile failed: error %u", GetLastError());
      } else {
        Say("read %u bytes back: \"%s\"", read, Shown(echo, read).c_str());
        report.ok = read == length && std::memcmp(echo, text, length) == 0;
        Say(report.ok ? "the text came back unchanged" : "the text did NOT come back unchanged");
      }
      COMSTAT stat = {};
      if (ClearCommError(port, &report.errors, &stat)) {
        Say("line errors: %s0x%x, %u bytes still queued in, %u out", report.errors ? "" : "none, ",
            report.errors, stat.cbInQue, stat.cbOutQue);
      }
      if (GetCommModemStatus(port, &report.modem)) {
        Say("modem lines: CTS %s, DSR %s, RING %s, DCD %s", OnOff(report.modem, MS_CTS_ON),
            OnOff(report.modem, MS_DSR_ON), OnOff(report.modem, MS_RING_ON), OnOff(report.modem, MS_RLSD_ON));
      }
    }
  }
  if (!CloseHandle(port)) {
    Say("CloseHandle failed: error %u", GetLastError());
    report.ok = false;
  } else {
    Say("port closed");
  }
  return report;
}

}  // namespace lynsim
