// What the parts of bench_lyncom share: the platform's boot, a rig of adapters with their ports
// opened, the process's CPU time and wake-ups, and how a figure is printed against its goal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "sim/adapter.h"

namespace bench {

constexpr DWORD kBoundMs = 30000;

// At most this many adapters at once: the bus's addresses.
constexpr size_t kMaxAdapters = 127;

// The short run (make bench) or the long one (make bench-long).
struct Options {
  bool long_run = false;
  DWORD only_baud = 0;           // --baud: the paced loopback at this rate only
  std::vector<size_t> adapters;  // --adapters N[,N...]: with these adapter counts (else 1 and 4)
  // --placement on|off|both: each device's threads on one CPU (host/placement.h), or where the
  // host's scheduler puts them, or each case both ways side by side. Empty: both for the
  // loopbacks, on for the rest.
  std::vector<bool> placements;
  double Pick(double short_value, double long_value) const { return long_run ? long_value : short_value; }
  std::vector<bool> PlacementsOr(std::vector<bool> otherwise) const {
    return placements.empty() ? otherwise : placements;
  }
};

// "placement on" / "placement off".
const char* PlacementName(bool placed);

// Remembers the CPUs the process may use; main() calls it first.
void NoteProcessCpus();
// The platform at clock speed 1.0 with the registry image and the USB driver installed, and
// placement `placed`. The calling thread (the benchmark's main, which may have joined a port in
// the case before) goes back to every CPU the process may use first.
bool Boot(bool placed);

// CPU time of the whole process (all threads, user and system), seconds.
double CpuSeconds();
// Context switches of the whole process (voluntary and involuntary), and of the calling thread.
long ProcessSwitches();
long ProcessVoluntarySwitches();  // the waits that blocked: wake-ups, whatever else runs
long ThreadSwitches();
// Platform clock, seconds (speed 1.0 during the benchmarks).
double Now();

// The adapter's line speed for a nominal baud rate, in bytes per second of 8N1 (ten bits each).
double LineBytesPerSecond(const sim::Adapter& adapter);

// "goal <text>: met" / "missed".
std::string Goal(bool met, const char* text);

struct PortSetup {
  DWORD baud = 921600;
  bool handshake = true;  // RTS/CTS
  COMMTIMEOUTS timeouts{};
  bool set_timeouts = true;  // else the port keeps the time-outs of its open
};

// `count` adapters (a Lynex 760 each) on the bus at once, each with its peer, its port opened by
// the name the device manager gave it ("COM1:" ... "COM9:", "COM0:", then "$device\COM10" and on)
// and set to 8N1 at the baud rate of `setup`. ports[i] and names[i] are adapters[i]'s.
struct Rig {
  std::vector<std::unique_ptr<sim::Adapter>> adapters;
  std::vector<HANDLE> ports;
  std::vector<std::u16string> names;

  bool Up(size_t count, bool paced, const std::vector<std::shared_ptr<sim::Peer>>& peers,
          const PortSetup& setup);
  // Unplugged first: a close would wait for the rest of the last write to go out.
  ~Rig();
};

// The calling thread (an application's) joins the CPU of port `name`'s device when placement
// is on, and is named `thread_name` (the part its CPU is counted in, see cpu.h).
void StartAppThread(const std::u16string& name, const char* thread_name);

}  // namespace bench
