// Cost of a bulk transfer through the bus at clock speed 1.0, with a device model that
// completes every OUT transfer at once: synchronous (issue returns after completion), one
// asynchronous transfer at a time (issue, routine, close), and a window of asynchronous
// transfers in flight. Each is measured on an otherwise idle device (argument 0) and again
// with IN transfers parked on the other two endpoints (argument 1), as a transport's reader
// and status threads keep them whenever a port is open. Google Benchmark runs them
// (--benchmark_repetitions, --benchmark_format=json and the rest of its flags).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/usb.h"
#include "platform.h"
#include "usb_client.h"

namespace {

constexpr BYTE kOut = 0x02;
constexpr BYTE kIn = 0x81;
constexpr BYTE kIntr = 0x83;
constexpr long kWindow = 32;

// Takes every OUT transfer and control request at once; IN endpoints never have data.
class Sink : public host::usb::Function {
 public:
  host::usb::StepResult Control(const USB_DEVICE_REQUEST&, BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult In(BYTE, BYTE*, DWORD) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_calls_;
    cv_.notify_all();
    return {USB_NO_ERROR, 0, true};
  }
  int InCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_calls_;
  }
  // Waits (real time) until the IN endpoints have been offered `n` transfers in all.
  bool WaitInCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in_calls_ >= n; });
  }

 private:
  std::mutex mu_;  // guards in_calls_
  std::condition_variable cv_;
  int in_calls_ = 0;
};

struct Window {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  long done = 0;
};

DWORD Completed(LPVOID p) {
  auto* w = static_cast<Window*>(p);
  std::lock_guard<std::mutex> lock(w->mu);
  ++w->done;
  w->cv.notify_all();
  return 0;
}

DWORD Ignored(LPVOID) {
  return 0;
}

// The device and its pipes, set up once in main.
struct Rig {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  host::usb::DeviceId id = 0;
  LPCUSB_FUNCS f = nullptr;
  USB_PIPE out = nullptr, in = nullptr, intr = nullptr;
} g_rig;

// IN transfers waiting on the other endpoints for as long as it lives (argument 1).
class Parked {
 public:
  explicit Parked(benchmark::State& state) {
    if (state.range(0) == 0) return;
    const int before = g_rig.sink->InCalls();
    in_ = g_rig.f->lpIssueBulkTransfer(g_rig.in, Ignored, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                       static_cast<DWORD>(in_buf_.size()), in_buf_.data(), 0);
    intr_ = g_rig.f->lpIssueInterruptTransfer(g_rig.intr, Ignored, nullptr,
                                              USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                              static_cast<DWORD>(intr_buf_.size()), intr_buf_.data(), 0);
    // Both are offered (and NAKed) before the measurement starts.
    if (!in_ || !intr_ || !g_rig.sink->WaitInCalls(before + 2))
      state.SkipWithError("the parked reads did not reach the device");
  }
  ~Parked() {
    for (USB_TRANSFER t : {in_, intr_}) {
      if (!t) continue;
      g_rig.f->lpAbortTransfer(t, 0);
      g_rig.f->lpCloseTransfer(t);
    }
  }

 private:
  std::vector<BYTE> in_buf_ = std::vector<BYTE>(512), intr_buf_ = std::vector<BYTE>(2);
  USB_TRANSFER in_ = nullptr, intr_ = nullptr;
};

void Synchronous(benchmark::State& state) {
  Parked parked(state);
  std::vector<BYTE> data(512, 0x5A);
  for (auto _ : state) {
    USB_TRANSFER t = g_rig.f->lpIssueBulkTransfer(g_rig.out, nullptr, nullptr, 0, 512, data.data(), 0);
    g_rig.f->lpCloseTransfer(t);
  }
  host::usb::ClearTrace(g_rig.id);
}
BENCHMARK(Synchronous)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void AsynchronousOneAtATime(benchmark::State& state) {
  Parked parked(state);
  std::vector<BYTE> data(512, 0x5A);
  Window w;
  long i = 0;
  for (auto _ : state) {
    USB_TRANSFER t = g_rig.f->lpIssueBulkTransfer(g_rig.out, Completed, &w, 0, 512, data.data(), 0);
    {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done > i; });
    }
    g_rig.f->lpCloseTransfer(t);
    ++i;
  }
  host::usb::ClearTrace(g_rig.id);
}
BENCHMARK(AsynchronousOneAtATime)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void AsynchronousWindow(benchmark::State& state) {
  Parked parked(state);
  std::vector<BYTE> data(512, 0x5A);
  Window w;
  std::vector<USB_TRANSFER> ring(kWindow, nullptr);
  long i = 0;
  for (auto _ : state) {
    if (i >= kWindow) {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done > i - kWindow; });
      lock.unlock();
      g_rig.f->lpCloseTransfer(ring[i % kWindow]);
    }
    ring[i % kWindow] = g_rig.f->lpIssueBulkTransfer(g_rig.out, Completed, &w, 0, 512, data.data(), 0);
    ++i;
  }
  {
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.done >= i; });
  }
  for (USB_TRANSFER t : ring)
    if (t) g_rig.f->lpCloseTransfer(t);
  host::usb::ClearTrace(g_rig.id);
  state.counters["in_flight"] = kWindow;
}
BENCHMARK(AsynchronousWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  host::Reset();
  host::SetClockSpeed(1.0);
  usbclient::Configure(usbclient::Config());
  if (!host::usb::InstallClientDriver(usbclient::kModuleFile)) {
    std::fprintf(stderr, "bench_usbd: cannot install the test client\n");
    return 1;
  }
  host::usb::DeviceSpec desc;
  desc.vendor = 0x3A5C;
  desc.product = 1;
  host::usb::ConfigSpec cfg;
  cfg.value = 2;
  cfg.interfaces.push_back({0,
                            0,
                            0xFF,
                            0,
                            0,
                            {{kIn, USB_ENDPOINT_TYPE_BULK, 64, 0},
                             {kOut, USB_ENDPOINT_TYPE_BULK, 64, 0},
                             {kIntr, USB_ENDPOINT_TYPE_INTERRUPT, 8, 1}}});
  desc.configs = {cfg};
  g_rig.id = host::usb::Plug(g_rig.sink, desc);
  if (!usbclient::WaitAttaches(1, 5000)) {
    std::fprintf(stderr, "bench_usbd: no attach\n");
    return 1;
  }
  usbclient::Attach a = usbclient::Attaches()[0];
  g_rig.f = a.funcs;
  USB_ENDPOINT_DESCRIPTOR ep{7, 5, kOut, USB_ENDPOINT_TYPE_BULK, 64, 0};
  g_rig.out = g_rig.f->lpOpenPipe(a.device, &ep);
  ep.bEndpointAddress = kIn;
  g_rig.in = g_rig.f->lpOpenPipe(a.device, &ep);
  ep.bEndpointAddress = kIntr;
  ep.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
  g_rig.intr = g_rig.f->lpOpenPipe(a.device, &ep);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (USB_PIPE p : {g_rig.out, g_rig.in, g_rig.intr}) g_rig.f->lpClosePipe(p);
  host::usb::Unplug(g_rig.id);
  host::usb::WaitPhase(g_rig.id, host::usb::Phase::kGone, 5000);
  host::usb::UninstallClientDriver(usbclient::kModuleFile);
  return 0;
}
