/*
 * Brings up the simulated platform for each benchmark part and supplies the readings that the
 * parts subtract from one another. Boot comes first, then Rig::Up plugs the adapters and opens
 * their ports. The counters are running totals, so a caller takes one before and one after its
 * window. The Rig destructor undoes whatever Up got done, even when Up returned false halfway.
 */
#include "rig.h"

#include <sys/resource.h>

#include <cstdio>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/usb.h"

namespace bench {

bool Boot() {
  host::Reset();
  host::SetClockSpeed(1.0);
  std::string error;
  if (!host::ImportRegFile(std::string(LYN_SOURCE_DIR) + "/platform.reg", &error)) {
    std::fprintf(stderr, "bench_lyncom: %s\n", error.c_str());
    return false;
  }
  return host::usb::InstallClientDriver(u"liblynusb.so");
}

namespace {
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
}  // namespace

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

long ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

long ProcessVoluntarySwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

long ThreadSwitches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double Now() {
  return static_cast<double>(host::NowNs()) / 1e9;
}

double LineBytesPerSecond(const sim::Adapter& adapter) {
  return adapter.Line().baud_exact / 10.0;
}

std::string Goal(bool met, const char* text) {
  return std::string("goal ") + text + (met ? ": met" : ": MISSED");
}

// Makes a single digit, so the index must stay below 9: 0 gives COM1: and 3 gives COM4:.
std::u16string PortName(size_t index) {
  return u"COM" + std::u16string(1, static_cast<char16_t>(u'1' + index)) + u":";
}

bool Rig::Up(size_t count, bool paced, const std::vector<std::shared_ptr<sim::Peer>>& peers,
             const PortSetup& setup) {
  // One adapter at a time: waiting for port i before plugging the next keeps adapters[i] and
  // ports[i] a pair. `peers` needs at least `count` entries.
  for (size_t i = 0; i < count; ++i) {
    sim::AdapterOptions options;
    options.paced = paced;
    adapters.push_back(std::make_unique<sim::Adapter>(0x0760, options));
    adapters.back()->Connect(peers[i]);
    if (!adapters.back()->Plug(sim::Mode::kOperating) || !adapters.back()->WaitOperating(kBoundMs) ||
        !host::devmgr::WaitForPort(PortName(i), kBoundMs)) {
      std::fprintf(stderr, "bench_lyncom: port %zu did not come up\n", i + 1);
      return false;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const std::u16string name = PortName(i);
    HANDLE port =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return false;
    // Stored before it is configured, so the destructor closes it even if a later step fails.
    ports.push_back(port);
    DCB dcb{};
    if (!GetCommState(port, &dcb)) return false;
    dcb.BaudRate = setup.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = setup.handshake;
    dcb.fRtsControl = setup.handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    COMMTIMEOUTS t = setup.timeouts;
    if (!SetCommState(port, &dcb) || (setup.set_timeouts && !SetCommTimeouts(port, &t))) return false;
  }
  return true;
}

Rig::~Rig() {
  // All are unplugged before the first wait, so the removals can overlap.
  for (auto& a : adapters) a->Unplug();
  for (auto& a : adapters) a->WaitGone(kBoundMs);
  for (HANDLE p : ports) CloseHandle(p);
}

}  // namespace bench
