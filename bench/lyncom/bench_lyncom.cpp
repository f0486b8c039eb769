// bench_lyncom: figures of the serial driver through the whole stack: application -> serial API
// -> device manager -> lyncom -> lynusb -> simulated bus -> simulated adapter -> a peer, each
// against its goal:
//   1. paced loopback, both directions at once, at 921600, 460800, 115200 and 9600 baud 8N1 on
//      one adapter and on four at once: line use and CPU time per second (throughput.cpp)
//   2. unpaced loopback throughput, one and four adapters: what the stack itself carries
//   3. latency from a byte reaching the adapter's line to ReadFile returning it (latency.cpp)
//   4. an open, idle port: CPU and wake-ups
//   5. attach to "port ready", removal to everything released
// The platform clock runs at speed 1.0, so platform time is real time. CPU figures are of the
// whole process: the bus and the adapter model count with the drivers.
//
// bench_lyncom [--long] [--part NAME] (or LYN_BENCH_LONG=1): the long run measures each figure for
// longer; --part runs one of paced, unpaced, latency, idle, attach, and --baud and --adapters
// narrow the paced loopback to one rate and one adapter count (for a profiler).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "parts.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      o.long_run = true;
    } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
      o.only_baud = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--adapters") == 0 && i + 1 < argc) {
      o.only_adapters = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: bench_lyncom [--long] [--part paced|unpaced|latency|idle|attach] [--baud N] "
                   "[--adapters N]\n");
      return 2;
    }
  }
  std::printf("bench_lyncom (%s run)\n", o.long_run ? "long" : "short");
  for (const auto& part : parts)
    if (!only || std::strcmp(only, part.name) == 0) part.run(o);
  host::Reset();
  return 0;
}
