// bench_lyncom: figures of the serial driver through the whole stack: application -> serial API
// -> device manager -> lyncom -> lynusb -> simulated bus -> simulated adapter -> a peer, each
// against its goal:
//   1. paced loopback, both directions at once, at 921600, 460800, 115200 and 9600 baud 8N1 on
//      one adapter and on four at once: line use and CPU time per second (throughput.cpp)
//   2. unpaced loopback throughput, one and four adapters: what the stack itself carries
//   3. latency from a byte reaching the adapter's line to ReadFile returning it (latency.cpp)
//   4. an open, idle port: CPU and wake-ups
//   5. attach to "port ready", removal to everything released
// The platform clock runs at speed 1.0, so platform time is real time. The paced loopback splits
// the CPU by thread: the device part (drivers, application, bus) apart from the simulated
// hardware, against a floor measured in the same run; other CPU figures are of the whole process.
//
// bench_lyncom [--long] [--part NAME] (or LYN_BENCH_LONG=1): the long run measures each figure for
// longer; --part runs one of paced, unpaced, latency, idle, attach, and --baud and --adapters
// narrow the paced loopback to one rate and to the adapter counts given (a list: 1,2,4).
// --plot DIR writes SVG charts of the latency, the CPU and the line use into DIR.
// --placement on|off|both: each device's threads (the bus's, the drivers', the adapter model's and
// the application's) kept on one CPU as on the single-core device, or left to the host's scheduler,
// or each case both ways side by side (the default of the loopbacks; the other parts run placed).
// LYN_BENCH_THREADS=1 lists every thread of each paced case with the part it is counted in and the
// CPUs it may run on: the drivers' threads are named after their routine's module by CreateThread,
// the adapter model's "sim-...", the application's "app-...", and the bus's and the host layer's
// carry "host", inherited from the main thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "host/host.h"
#include "parts.h"
#include "plot.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::NameMainThread();
  bench::NoteProcessCpus();
  bench::Options o;
  const char* env = std::getenv("LYN_BENCH_LONG");
  o.long_run = env && *env && std::strcmp(env, "0") != 0;
  const struct {
    const char* name;
    void (*run)(const bench::Options&);
  } parts[] = {{"paced", bench::PacedLoopback},
               {"unpaced", bench::UnpacedLoopback},
               {"latency", bench::Latency},
               {"idle", bench::IdlePort},
               {"attach", bench::AttachAndRemoval}};
  const char* only = nullptr;
  const char* plot_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      o.long_run = true;
    } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
      o.only_baud = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--plot") == 0 && i + 1 < argc) {
      plot_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--placement") == 0 && i + 1 < argc) {
      const char* how = argv[++i];
      if (std::strcmp(how, "on") == 0) {
        o.placements = {true};
      } else if (std::strcmp(how, "off") == 0) {
        o.placements = {false};
      } else if (std::strcmp(how, "both") == 0) {
        o.placements = {false, true};
      } else {
        std::fprintf(stderr, "bench_lyncom: --placement takes on, off or both\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--adapters") == 0 && i + 1 < argc) {
      // A list, for the CPU against the number of adapters.
      for (char* at = argv[++i]; *at;) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(at, &end, 10);
        if (end == at || n < 1 || n > bench::kMaxAdapters || (*end && *end != ',')) {
          std::fprintf(stderr, "bench_lyncom: --adapters takes counts from 1 to %zu, separated by commas\n",
                       bench::kMaxAdapters);
          return 2;
        }
        o.adapters.push_back(n);
        at = *end ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr,
                   "usage: bench_lyncom [--long] [--part paced|unpaced|latency|idle|attach] [--baud N] "
                   "[--adapters N[,N...]] [--placement on|off|both] [--plot DIR]\n");
      return 2;
    }
  }
  std::printf("bench_lyncom (%s run)\n", o.long_run ? "long" : "short");
  for (const auto& part : parts)
    if (!only || std::strcmp(only, part.name) == 0) part.run(o);
  host::Reset();
  if (plot_dir) {
    std::string error;
    const std::vector<std::string> files = bench::WritePlots(plot_dir, &error);
    if (files.empty() && !error.empty()) {
      std::fprintf(stderr, "bench_lyncom: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& f : files) std::printf("wrote %s\n", f.c_str());
  }
  return 0;
}
