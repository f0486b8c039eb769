// Unpaced loopback throughput through the bus and one adapter: a bulk OUT writer thread and a
// bulk IN reader thread on the plain test client, a Loopback plug on the line. The argument is
// the writer's chunk; one iteration moves the whole run's bytes (--bytes=N, 64 MiB by default,
// an eighth of it for chunks under 512). Google Benchmark runs them (three repetitions unless
// --benchmark_repetitions says otherwise; --benchmark_format=json and the rest of its flags).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "usb_link.h"

namespace {

size_t g_total = 64u << 20;  // bytes per run

void UnpacedLoopback(benchmark::State& state) {
  const auto chunk = static_cast<DWORD>(state.range(0));
  // Small transfers cost the bus more than the bytes do: fewer of them.
  const size_t bytes = chunk < 512 ? g_total / 8 : g_total;
  std::vector<BYTE> out(bytes), in(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(i * 131 + (i >> 9));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    usbclient::ClearRecords();
    auto a = std::make_unique<sim::Adapter>(0x0760);
    auto link = std::make_unique<simtest::UsbLink>();
    if (!a->Plug(sim::Mode::kOperating) || !a->WaitOperating(5000) || !link->Open(0, 5000)) {
      state.SkipWithError("the adapter did not come up");
      break;
    }
    a->Connect(std::make_shared<sim::Loopback>());
    std::fill(in.begin(), in.end(), 0);
    state.ResumeTiming();
    const std::clock_t c0 = std::clock();
    std::atomic<bool> wrote{false};
    std::thread writer([&] { wrote = link->WriteAll(out.data(), out.size(), chunk, 60000); });
    const bool read = link->ReadAll(in.data(), in.size(), 60000);
    writer.join();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    // The check, the close and the removal are not part of the figure.
    state.PauseTiming();
    const bool intact = wrote && read && in == out;
    link->Close();
    link.reset();
    a.reset();
    state.ResumeTiming();
    if (!intact) {
      state.SkipWithError("data lost or corrupted");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(UnpacedLoopback)
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --bytes=N is ours; Google Benchmark takes every other flag.
  std::vector<char*> args;
  bool repetitions = false;
  for (int i = 0; i < argc; ++i) {
    const std::string s = argv[i];
    if (i > 0 && s.rfind("--bytes=", 0) == 0) {
      g_total = std::stoul(s.substr(8));
    } else {
      repetitions = repetitions || s.rfind("--benchmark_repetitions", 0) == 0;
      args.push_back(argv[i]);
    }
  }
  static char three[] = "--benchmark_repetitions=3";
  if (!repetitions) args.push_back(three);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  host::Reset();
  host::SetClockSpeed(1.0);
  std::string error;
  if (!host::ImportRegFile(lyntest::PlatformRegPath(), &error)) {
    std::fprintf(stderr, "bench_sim: %s\n", error.c_str());
    return 1;
  }
  if (!simtest::InstallClient()) {
    std::fprintf(stderr, "bench_sim: cannot install the test client\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host::Reset();
  return 0;
}
