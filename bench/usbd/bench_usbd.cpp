// Cost of a bulk transfer through the bus at clock speed 1.0, with a device model that
// completes every transfer at once: synchronous (issue returns after completion), one
// asynchronous transfer at a time (issue, routine, close), and a window of asynchronous
// transfers in flight.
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

class Sink : public host::usb::Function {
 public:
  host::usb::StepResult Control(const USB_DEVICE_REQUEST&, BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult In(BYTE, BYTE*, DWORD length) override { return {USB_NO_ERROR, length, false}; }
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

double MicrosPer(std::chrono::steady_clock::duration d, long n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

}  // namespace

int main() {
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
  cfg.interfaces.push_back({0, 0, 0xFF, 0, 0, {{kOut, USB_ENDPOINT_TYPE_BULK, 64, 0}}});
  desc.configs = {cfg};
  host::usb::DeviceId id = host::usb::Plug(std::make_shared<Sink>(), desc);
  if (!usbclient::WaitAttaches(1, 5000)) {
    std::fprintf(stderr, "bench_usbd: no attach\n");
    return 1;
  }
  usbclient::Attach a = usbclient::Attaches()[0];
  USB_ENDPOINT_DESCRIPTOR ep{7, 5, kOut, USB_ENDPOINT_TYPE_BULK, 64, 0};
  USB_PIPE pipe = a.funcs->lpOpenPipe(a.device, &ep);
  std::vector<BYTE> data(512, 0x5A);
  using Clock = std::chrono::steady_clock;
  constexpr long kRounds = 20000;

  // Warm-up, and the trace kept small.
  for (int i = 0; i < 1000; ++i)
    a.funcs->lpCloseTransfer(a.funcs->lpIssueBulkTransfer(pipe, nullptr, nullptr, 0, 512, data.data(), 0));
  host::usb::ClearTrace(id);

  auto t0 = Clock::now();
  for (long i = 0; i < kRounds; ++i) {
    USB_TRANSFER t = a.funcs->lpIssueBulkTransfer(pipe, nullptr, nullptr, 0, 512, data.data(), 0);
    a.funcs->lpCloseTransfer(t);
  }
  const double sync_us = MicrosPer(Clock::now() - t0, kRounds);
  host::usb::ClearTrace(id);

  Window w;
  t0 = Clock::now();
  for (long i = 0; i < kRounds; ++i) {
    USB_TRANSFER t = a.funcs->lpIssueBulkTransfer(pipe, Completed, &w, 0, 512, data.data(), 0);
    {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done > i; });
    }
    a.funcs->lpCloseTransfer(t);
  }
  const double async_us = MicrosPer(Clock::now() - t0, kRounds);
  host::usb::ClearTrace(id);

  constexpr long kWindow = 32;
  std::vector<USB_TRANSFER> ring(kWindow, nullptr);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.done = 0;
  }
  t0 = Clock::now();
  for (long i = 0; i < kRounds; ++i) {
    if (i >= kWindow) {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done > i - kWindow; });
      lock.unlock();
      a.funcs->lpCloseTransfer(ring[i % kWindow]);
    }
    ring[i % kWindow] = a.funcs->lpIssueBulkTransfer(pipe, Completed, &w, 0, 512, data.data(), 0);
  }
  {
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.done >= kRounds; });
  }
  const double window_us = MicrosPer(Clock::now() - t0, kRounds);
  for (USB_TRANSFER t : ring) a.funcs->lpCloseTransfer(t);

  std::printf("bench_usbd: 512-byte bulk OUT through the bus, clock speed 1.0, %ld transfers each\n",
              kRounds);
  std::printf("  synchronous (issue returns after completion): %8.2f us/transfer\n", sync_us);
  std::printf("  asynchronous, one at a time (issue, routine, close): %8.2f us/transfer\n", async_us);
  std::printf("  asynchronous, %ld in flight: %8.2f us/transfer\n", kWindow, window_us);

  a.funcs->lpClosePipe(pipe);
  host::usb::Unplug(id);
  host::usb::WaitPhase(id, host::usb::Phase::kGone, 5000);
  host::usb::UninstallClientDriver(usbclient::kModuleFile);
  return 0;
}
