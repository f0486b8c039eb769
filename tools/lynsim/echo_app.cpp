#include "echo_app.h"

#include <cstdio>
#include <string>

#include "app_line.h"
#include "host/placement.h"

namespace lynsim {

namespace {

// A read returns as soon as anything is there, or after this long with nothing (platform ms).
constexpr DWORD kIdleReadMs = 60000;

bool Configure(HANDLE port, DWORD baud) {
  const char* failed = "";
  if (!SetHandshakeLine(port, baud, &failed)) return false;
  // Writes wait for as long as the far end holds the line back: nothing is dropped.
  COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, kIdleReadMs, 0, 0};
  return SetCommTimeouts(port, &timeouts) != FALSE;
}

}  // namespace

EchoReport RunEchoApp(LPCWSTR name, DWORD baud, bool quiet) {
  EchoReport report;
  std::string shown;
  for (LPCWSTR c = name; *c; ++c) shown += *c < 0x80 ? static_cast<char>(*c) : '?';
  HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    report.error = GetLastError();
    std::printf("app: cannot open %s: error %u\n", shown.c_str(), report.error);
    std::fflush(stdout);
    return report;
  }
  report.opened = true;
  // The application runs beside its port's device, as on the device's one CPU.
  host::placement::JoinPort(name);
  if (!Configure(port, baud)) {
    report.error = GetLastError();
    std::printf("app: cannot set %s to %u baud: error %u\n", shown.c_str(), baud, report.error);
  } else {
    if (!quiet) std::printf("app: echoing on %s at %u baud, 8N1, RTS/CTS\n", shown.c_str(), baud);
    std::fflush(stdout);
    BYTE buf[1024];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(port, buf, sizeof buf, &got, nullptr)) break;
      DWORD done = 0;
      while (done < got) {
        DWORD written = 0;
        if (!WriteFile(port, buf + done, got - done, &written, nullptr) || written == 0) break;
        done += written;
      }
      report.bytes += done;
      if (done < got) break;
    }
    report.error = GetLastError();
    // The unplug at the end of a run takes the port away under the calls: the way it always
    // ends, so said as such; any other error is one.
    const bool unplugged = report.error == ERROR_DEVICE_NOT_CONNECTED || report.error == ERROR_INVALID_HANDLE;
    if (!quiet && unplugged) {
      std::printf("app: echoed %llu bytes on %s until its adapter was unplugged (error %u), as expected\n",
                  static_cast<unsigned long long>(report.bytes), shown.c_str(), report.error);
    } else if (!quiet) {
      std::printf("app: echoed %llu bytes on %s; stopped with error %u\n",
                  static_cast<unsigned long long>(report.bytes), shown.c_str(), report.error);
    }
  }
  CloseHandle(port);
  std::fflush(stdout);
  return report;
}

}  // namespace lynsim
