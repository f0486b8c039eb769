/*
 * Boots the platform for a benchmark case, brings up simulated adapters with their ports opened,
 * and supplies the clock, CPU and context-switch readings the cases work from. NoteProcessCpus has
 * to run before Boot, which uses the saved CPU mask to undo pinning left by an earlier case.
 * Rig::Up comes after Boot: it plugs the adapters, waits for their ports, pairs each port with its
 * adapter and sets the line. The counters are running totals, so a figure is the difference of two
 * readings around a window.
 */
#include "rig.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "cpu.h"
#include "host/devmgr.h"
#include "host/host.h"
#include "host/placement.h"
#include "host/usb.h"

namespace bench {

namespace {
cpu_set_t g_process_cpus;
bool g_process_cpus_known = false;
}  // namespace

const char* PlacementName(bool placed) {
  return placed ? "placement on" : "placement off";
}

void NoteProcessCpus() {
  CPU_ZERO(&g_process_cpus);
  g_process_cpus_known = sched_getaffinity(0, sizeof g_process_cpus, &g_process_cpus) == 0;
}

bool Boot(bool placed) {
  host::Reset();
  // On Linux a new thread inherits its creator's CPU mask, so a main thread left on one CPU would
  // confine the threads it starts in the next case. Skipped when the mask could not be read.
  if (g_process_cpus_known) pthread_setaffinity_np(pthread_self(), sizeof g_process_cpus, &g_process_cpus);
  host::SetClockSpeed(1.0);
  std::string error;
  if (!host::ImportRegFile(std::string(LYN_SOURCE_DIR) + "/platform.reg", &error)) {
    std::fprintf(stderr, "bench_lyncom: %s\n", error.c_str());
    return false;
  }
  if (placed && !host::placement::Enable(true)) {
    std::fprintf(stderr, "bench_lyncom: placement cannot be turned on\n");
    return false;
  }
  return host::usb::InstallClientDriver(u"liblynusb.so");
}

namespace {
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
}  // namespace

// RUSAGE_SELF includes threads that have already ended, so the difference of two calls also covers
// threads that finished in between.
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

// Uses the adapter's own line state, not the rate asked for, so call it once Rig::Up has set the
// port. A baud_exact of 921600 gives 92160 bytes per second.
double LineBytesPerSecond(const sim::Adapter& adapter) {
  return adapter.Line().baud_exact / 10.0;
}

std::string Goal(bool met, const char* text) {
  return std::string("goal ") + text + (met ? ": met" : ": MISSED");
}

// Acts on the calling thread, so it belongs at the start of the new thread's own function, not in
// the code that creates the thread.
void StartAppThread(const std::u16string& name, const char* thread_name) {
  NameThisThread(thread_name);
  host::placement::JoinPort(name);
}

namespace {

// The ports of `list` that are not in `before`, in activation order.
std::vector<host::devmgr::Device> NewPorts(const std::vector<host::devmgr::Device>& list,
                                           const std::vector<HANDLE>& before) {
  std::vector<host::devmgr::Device> out;
  for (const host::devmgr::Device& d : list)
    if (!d.removing && std::find(before.begin(), before.end(), d.handle) == before.end()) out.push_back(d);
  return out;
}

}  // namespace

// `peers` must hold at least `count` entries. On false the rig may be partly filled; its
// destructor still unplugs and closes whatever was added.
bool Rig::Up(size_t count, bool paced, const std::vector<std::shared_ptr<sim::Peer>>& peers,
             const PortSetup& setup) {
  std::vector<HANDLE> before;
  for (const host::devmgr::Device& d : host::devmgr::Devices()) before.push_back(d.handle);
  // All at once: each attach waits a second and more of its own, which one after another would
  // take minutes for dozens of adapters.
  for (size_t i = 0; i < count; ++i) {
    sim::AdapterOptions options;
    options.paced = paced;
    adapters.push_back(std::make_unique<sim::Adapter>(0x0760, options));
    adapters.back()->Connect(peers[i]);
    if (!adapters.back()->Plug(sim::Mode::kOperating)) {
      std::fprintf(stderr, "bench_lyncom: adapter %zu could not be plugged\n", i + 1);
      return false;
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (!adapters[i]->WaitOperating(kBoundMs)) {
      std::fprintf(stderr, "bench_lyncom: adapter %zu did not attach\n", i + 1);
      return false;
    }
  if (!host::devmgr::WaitDevices(
          [&](const std::vector<host::devmgr::Device>& list) {
            return NewPorts(list, before).size() >= count;
          },
          kBoundMs)) {
    std::fprintf(stderr, "bench_lyncom: not all %zu ports came up\n", count);
    return false;
  }
  // Which adapter is behind which port: the one that saw the port's open (its command 6).
  std::vector<std::unique_ptr<sim::Adapter>> unmatched = std::move(adapters);
  // Refilled below in the order the ports are opened, which is what keeps index i the same in
  // adapters, ports and names.
  adapters.clear();
  // Whatever did not match still goes with the rig, whose destructor unplugs every adapter
  // before it closes the ports (a removal waits for its port's close).
  const auto keep_unmatched = [&] {
    for (auto& a : unmatched) adapters.push_back(std::move(a));
    unmatched.clear();
  };
  for (const host::devmgr::Device& d : NewPorts(host::devmgr::Devices(), before)) {
    const std::u16string name = d.legacy_name.empty() ? d.device_name : d.legacy_name;
    HANDLE port =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "bench_lyncom: %s cannot be opened: error %u\n", host::Narrow(name).c_str(),
                   GetLastError());
      keep_unmatched();
      return false;
    }
    // Stored before the adapter is looked up, so the destructor closes this handle even when no
    // adapter matches.
    ports.push_back(port);
    names.push_back(name);
    // Ports are opened one at a time and each match leaves `unmatched`, so an adapter there that
    // has seen an open belongs to the port just opened.
    const auto opened =
        std::find_if(unmatched.begin(), unmatched.end(), [](const auto& a) { return a->Port().opens > 0; });
    if (opened == unmatched.end()) {
      std::fprintf(stderr, "bench_lyncom: no adapter saw %s open\n", host::Narrow(name).c_str());
      keep_unmatched();
      return false;
    }
    adapters.push_back(std::move(*opened));
    // The moved-from entry is now a null pointer, which the next search would dereference if it
    // stayed in the list.
    unmatched.erase(opened);
  }
  keep_unmatched();
  // The device list was read again after the wait, so it can hold fewer ports than the wait saw.
  if (ports.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    HANDLE port = ports[i];
    DCB dcb{};
    // Starts from the port's current settings so that the DCB fields not set below keep their
    // values.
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

// Unplugging all before waiting for any lets the removals overlap. Threads that still use a port
// must have been joined by now, since the handles are closed here.
Rig::~Rig() {
  for (auto& a : adapters) a->Unplug();
  for (auto& a : adapters) a->WaitGone(kBoundMs);
  for (HANDLE p : ports) CloseHandle(p);
}

}  // namespace bench
