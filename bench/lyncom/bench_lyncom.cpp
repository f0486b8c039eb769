// bench_lyncom: figures of the serial driver through the whole stack: application -> serial API
// -> device manager -> lyncom -> lynusb -> simulated bus -> simulated adapter -> a peer.
//   1. paced loopback at 921600 baud 8N1, a writer and a reader on the port at once: bytes
//      delivered against the line's capacity in each direction, and CPU time per second
//   2. unpaced loopback throughput (the line infinitely fast): what the stack itself carries
//   3. latency from a byte reaching the adapter to ReadFile returning it: median and p99
//   4. CPU time of an open, idle port
// Everything runs with the platform clock at speed 1.0, so platform time is real time and the
// figures can be read off the host's steady clock. CPU figures are of the whole process: the
// bus and the adapter model count with the drivers.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/usb.h"
#include "platform.h"
#include "sim/adapter.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr DWORD kBoundMs = 30000;
constexpr char16_t kPort[] = u"COM1:";
// 921600 baud is divisor 1 of the adapter's clock: 14769230 / 16 bits per second, ten bits per
// character with 8N1.
constexpr double kLineBytesPerSecond = 14769230.0 / 16 / 10;

double Seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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

// An adapter on the bus with its port opened as COM1: at 921600 8N1 with RTS/CTS handshake.
struct Rig {
  std::unique_ptr<sim::Adapter> adapter;
  HANDLE port = INVALID_HANDLE_VALUE;

  bool Up(bool paced, std::shared_ptr<sim::Peer> peer, const COMMTIMEOUTS& timeouts) {
    sim::AdapterOptions options;
    options.paced = paced;
    adapter = std::make_unique<sim::Adapter>(0x0760, options);
    adapter->Connect(std::move(peer));
    if (!adapter->Plug(sim::Mode::kOperating) || !adapter->WaitOperating(kBoundMs) ||
        !host::devmgr::WaitForPort(kPort, kBoundMs)) {
      std::fprintf(stderr, "bench_lyncom: the port did not come up\n");
      return false;
    }
    port = CreateFileW(kPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DCB dcb{};
    if (port == INVALID_HANDLE_VALUE || !GetCommState(port, &dcb)) return false;
    dcb.BaudRate = 921600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    COMMTIMEOUTS t = timeouts;
    return SetCommState(port, &dcb) && SetCommTimeouts(port, &t);
  }

  // Unplugged first: a close would wait one millisecond per byte of the last write.
  ~Rig() {
    if (adapter) {
      adapter->Unplug();
      adapter->WaitGone(kBoundMs);
    }
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }
};

struct Transfer {
  ULONGLONG written = 0;
  ULONGLONG read = 0;
  ULONGLONG mismatches = 0;
  double write_seconds = 0;
  double read_seconds = 0;
  double cpu_seconds = 0;
  // Over the measuring window (from `settle` seconds on to the end of writing): bytes the
  // adapter put on the line, bytes the application read, CPU time and the window's length.
  ULONGLONG window_out = 0;
  ULONGLONG window_in = 0;
  double window_cpu = 0;
  double window_seconds = 0;
};

// A writer thread sends a counting pattern for `seconds` while this thread reads it back and
// checks it; the reader stops once it has everything or nothing more comes.
Transfer Loopback(HANDLE port, double seconds, DWORD chunk, const sim::Adapter* adapter = nullptr,
                  double settle = 0) {
  Transfer t;
  std::atomic<bool> done{false};
  std::atomic<ULONGLONG> written{0};
  const Steady::time_point start = Steady::now();
  const double cpu0 = CpuSeconds();
  bool windowOpen = false;
  bool windowClosed = false;
  Steady::time_point windowStart;
  ULONGLONG outAtStart = 0;
  ULONGLONG inAtStart = 0;
  double cpuAtStart = 0;
  std::thread writer([&] {
    std::vector<BYTE> out(chunk);
    ULONGLONG sent = 0;
    while (Seconds(start, Steady::now()) < seconds) {
      for (DWORD i = 0; i < chunk; ++i) out[i] = static_cast<BYTE>((sent + i) * 7 + ((sent + i) >> 11));
      DWORD n = 0;
      if (!WriteFile(port, out.data(), chunk, &n, nullptr)) break;
      sent += n;
      written.store(sent);
    }
    t.write_seconds = Seconds(start, Steady::now());
    done = true;
  });
  std::vector<BYTE> in(16384);
  ULONGLONG got = 0;
  Steady::time_point last = start;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(port, in.data(), static_cast<DWORD>(in.size()), &n, nullptr)) break;
    for (DWORD i = 0; i < n; ++i) {
      if (in[i] != static_cast<BYTE>((got + i) * 7 + ((got + i) >> 11))) ++t.mismatches;
    }
    got += n;
    if (n) last = Steady::now();
    const double at = Seconds(start, Steady::now());
    if (adapter && !windowOpen && at >= settle) {
      windowOpen = true;
      windowStart = Steady::now();
      outAtStart = adapter->Fifos().tx_bytes;
      inAtStart = got;
      cpuAtStart = CpuSeconds();
    } else if (adapter && windowOpen && !windowClosed && at >= seconds) {
      windowClosed = true;
      t.window_seconds = Seconds(windowStart, Steady::now());
      t.window_out = adapter->Fifos().tx_bytes - outAtStart;
      t.window_in = got - inAtStart;
      t.window_cpu = CpuSeconds() - cpuAtStart;
    }
    if (done && (got >= written.load() || Seconds(last, Steady::now()) > 1.0)) break;
  }
  writer.join();
  t.cpu_seconds = CpuSeconds() - cpu0;
  t.written = written.load();
  t.read = got;
  t.read_seconds = Seconds(start, last);
  return t;
}

void PacedLoopback(DWORD chunk) {
  if (!Boot()) return;
  constexpr double kSeconds = 5.0;
  constexpr double kSettle = 1.0;
  Rig rig;
  // Reads wait for a full buffer up to 200 ms; the interval limit never cuts them short.
  if (!rig.Up(true, std::make_shared<sim::Loopback>(), {100, 0, 200, 0, 0})) return;
  Transfer t = Loopback(rig.port, kSeconds, chunk, rig.adapter.get(), kSettle);
  sim::FifoState fifo = rig.adapter->Fifos();
  if (t.window_seconds <= 0) {
    std::printf("paced loopback: no measuring window\n");
    return;
  }
  std::printf(
      "paced loopback, 921600 8N1, RTS/CTS, writes of %u and reads of up to 16384 bytes at once,\n"
      "measured from %.1f s to %.1f s (line capacity %.0f B/s each way):\n"
      "  out (adapter onto the line): %.0f B/s, %.1f%% of the line\n"
      "  in  (ReadFile):              %.0f B/s, %.1f%% of the line\n"
      "  CPU: %.1f ms per second (whole process)\n"
      "  whole run: %llu bytes written, %llu read back, %llu wrong, %llu overruns at the adapter\n",
      chunk, kSettle, kSettle + t.window_seconds, kLineBytesPerSecond, t.window_out / t.window_seconds,
      100.0 * t.window_out / (kLineBytesPerSecond * t.window_seconds), t.window_in / t.window_seconds,
      100.0 * t.window_in / (kLineBytesPerSecond * t.window_seconds),
      1000.0 * t.window_cpu / t.window_seconds, static_cast<unsigned long long>(t.written),
      static_cast<unsigned long long>(t.read), static_cast<unsigned long long>(t.mismatches),
      static_cast<unsigned long long>(fifo.overruns));
}

void UnpacedLoopback() {
  if (!Boot()) return;
  constexpr double kSeconds = 3.0;
  for (DWORD chunk : {512u, 4096u, 65536u}) {
    Rig rig;
    if (!rig.Up(false, std::make_shared<sim::Loopback>(), {100, 0, 200, 0, 0})) return;
    Transfer t = Loopback(rig.port, kSeconds, chunk);
    std::printf(
        "unpaced loopback, writes of %5u bytes: %.2f MB/s out, %.2f MB/s in (%llu bytes back, %llu wrong), "
        "CPU %.2f s per second\n",
        chunk, t.written / t.write_seconds / 1e6, t.read / t.read_seconds / 1e6,
        static_cast<unsigned long long>(t.read), static_cast<unsigned long long>(t.mismatches),
        t.cpu_seconds / t.read_seconds);
  }
}

// The far end of the line, stamping the moment the adapter takes each character from it.
class StampingPeer : public sim::Peer {
 public:
  void Bind(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }
  size_t Receive(const BYTE*, size_t count) override { return count; }
  size_t Pending() override {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }
  size_t Transmit(sim::LineChar* out, size_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (; n < max && !queue_.empty(); ++n) {
      out[n].value = queue_.front();
      queue_.pop_front();
    }
    if (n) taken_ = Steady::now();
    return n;
  }
  sim::PeerLines Lines() override { return {true, true, false, true}; }
  void AdapterLinesChanged(const sim::AdapterLines&) override {}

  void Send(BYTE value) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(value);
      wake = wake_;
    }
    if (wake) wake();
  }
  Steady::time_point Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::function<void()> wake_;
  std::deque<BYTE> queue_;
  Steady::time_point taken_;
};

void Latency() {
  if (!Boot()) return;
  constexpr int kSamples = 2000;
  auto peer = std::make_shared<StampingPeer>();
  Rig rig;
  // A read returns as soon as it has a byte; it gives up after a second without one.
  if (!rig.Up(false, peer, {MAXDWORD, MAXDWORD, 1000, 0, 0})) return;
  std::vector<double> us;
  us.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    peer->Send(static_cast<BYTE>(i));
    BYTE b = 0;
    DWORD n = 0;
    if (!ReadFile(rig.port, &b, 1, &n, nullptr) || n != 1) {
      std::printf("latency: a byte did not arrive\n");
      return;
    }
    const Steady::time_point returned = Steady::now();
    us.push_back(std::chrono::duration<double, std::micro>(returned - peer->Taken()).count());
  }
  std::sort(us.begin(), us.end());
  std::printf(
      "latency, byte taken by the adapter to ReadFile returning it (%d samples, clock speed 1.0): "
      "median %.0f us, p99 %.0f us, max %.0f us\n",
      kSamples, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

void IdlePort() {
  if (!Boot()) return;
  Rig rig;
  if (!rig.Up(false, std::make_shared<sim::Loopback>(), {100, 0, 200, 0, 0})) return;
  constexpr double kSeconds = 3.0;
  const double cpu0 = CpuSeconds();
  const Steady::time_point start = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double real = Seconds(start, Steady::now());
  std::printf("open idle port: %.3f ms CPU per second over %.1f s (whole process)\n",
              (CpuSeconds() - cpu0) * 1000 / real, real);
}

}  // namespace

int main() {
  // Small writes leave the adapter's transmit FIFO (1024 bytes, 11 ms of line time) to bridge
  // each write's turnaround; a large one keeps the transmitter fed by the transmit worker alone.
  PacedLoopback(1024);
  PacedLoopback(65536);
  UnpacedLoopback();
  Latency();
  IdlePort();
  host::Reset();
  return 0;
}
