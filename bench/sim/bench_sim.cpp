// Unpaced loopback throughput through the bus and one adapter: a bulk OUT writer thread and a
// bulk IN reader thread on the plain test client, a Loopback plug on the line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "usb_link.h"

int main(int argc, char** argv) {
  size_t total = 64u << 20;  // bytes per run
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--bytes=", 0) == 0) total = std::stoul(s.substr(8));
    if (s.rfind("--runs=", 0) == 0) runs = std::stoi(s.substr(7));
  }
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
  for (DWORD chunk : {64u, 512u, 4096u}) {
    for (int r = 0; r < runs; ++r) {
      usbclient::ClearRecords();
      sim::Adapter a(0x0760);
      simtest::UsbLink link;
      if (!a.Plug(sim::Mode::kOperating) || !a.WaitOperating(5000) || !link.Open(0, 5000)) {
        std::fprintf(stderr, "bench_sim: the adapter did not come up\n");
        return 1;
      }
      a.Connect(std::make_shared<sim::Loopback>());
      // Small transfers cost the bus more than the bytes do: fewer of them.
      const size_t bytes = chunk < 512 ? total / 8 : total;
      std::vector<BYTE> out(bytes), in(bytes);
      for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(i * 131 + (i >> 9));
      std::atomic<bool> wrote{false};
      const auto t0 = std::chrono::steady_clock::now();
      const std::clock_t c0 = std::clock();
      std::thread writer([&] { wrote = link.WriteAll(out.data(), out.size(), chunk, 60000); });
      const bool read = link.ReadAll(in.data(), in.size(), 60000);
      writer.join();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
      if (!wrote || !read || in != out) {
        std::fprintf(stderr, "bench_sim: data lost or corrupted\n");
        return 1;
      }
      std::printf("unpaced loopback, write chunk %4u: %7.1f MB/s (%zu bytes in %.3f s, cpu %.2f s)\n", chunk,
                  static_cast<double>(bytes) / s / 1e6, bytes, s, cpu);
      link.Close();
    }
  }
  host::Reset();
  return 0;
}
