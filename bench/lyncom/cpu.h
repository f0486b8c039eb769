// CPU time and wake-ups per thread, read from the process's own /proc/self/task, sorted into
// the part a device would run (drivers, application, bus) and the simulated hardware; and the
// floor: what one hand-off between two threads costs on these CPUs at one per 1 ms frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Every thread of the process is one of these, by its name (see Role()).
enum class Role {
  kDriver,       // a driver's thread: named by CreateThread after its routine's module
  kApplication,  // the benchmark's own application threads, "app-..."
  kBus,          // the bus's and the platform's threads: the name they inherit from the main thread
  kSimulated,    // the adapter model's threads, "sim-..."
  kBench,        // the main thread and the floor's reference threads, "floor-..."
  kCount
};
const char* RoleName(Role role);

struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  std::uint64_t cpu_ns = 0;  // time on a CPU (schedstat), user and system
  long voluntary = 0;        // context switches where the thread blocked: its wake-ups
  long involuntary = 0;
  std::string cpus;  // the CPUs it may run on ("8", "8-9")
};

// All threads of the process now, and the process's CPU time (ended threads included).
struct Snapshot {
  std::vector<ThreadSample> threads;
  std::uint64_t process_ns = 0;
};
Snapshot TakeSnapshot();

// What each role took between two snapshots.
struct Split {
  double cpu_s[static_cast<int>(Role::kCount)] = {};
  long voluntary[static_cast<int>(Role::kCount)] = {};
  int threads[static_cast<int>(Role::kCount)] = {};
  double ended_s = 0;  // CPU of threads that ended inside the window: not attributed to a role
  double process_s = 0;
  double Device() const;  // drivers + application + bus
  long DeviceWakeups() const;
};
Split Between(const Snapshot& before, const Snapshot& after);

// Names the main thread before any other starts: the threads it starts, the bus's among them,
// inherit the name, and that is how they are told from the drivers'.
void NameMainThread();
// Names the calling thread (at most 15 characters are kept).
void NameThisThread(const char* name);

// The reference: a 1 ms timer handing off through a chain of threads, each of which blocks until
// the one before it wakes it; once with all of them on one CPU of the process's, once with them
// on two in turn, so that every hand-off wakes a thread on the other CPU.
struct HandOff {
  double events_us = 0;   // through the platform's events (SetEvent, WaitForSingleObject)
  double futexes_us = 0;  // through bare futexes
  double events_wakeups = 0, futexes_wakeups = 0;  // voluntary switches per link per frame (about 1)
};
struct Floor {
  HandOff one_cpu;
  HandOff across;  // only when the process may run on two CPUs or more
  bool two_cpus = false;
};
Floor MeasureFloor(double seconds);

// Hand-offs per 1 ms frame the device part cannot do without: the bus to the USB driver's reader,
// the reader to the serial driver's receive worker, the worker to ReadFile, and the transmit side.
constexpr double kHandoffsPerFrame = 3.25;

}  // namespace bench
