// Cost of a bulk transfer through the bus at clock speed 1.0, with a device model that
// completes every OUT transfer at once: synchronous (issue returns after completion), one
// asynchronous transfer at a time (issue, routine, close), and a window of asynchronous
// transfers in flight. Each is measured on an otherwise idle device and again with two threads
// parked in IN transfers on the other endpoints, as a transport's reader and status threads
// are whenever a port is open.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/usb.h"
#include "platform.h"
#include "usb_client.h"

namespace {

constexpr BYTE kOut = 0x02;
constexpr BYTE kIn = 0x81;
constexpr BYTE kIntr = 0x83;
constexpr long kRounds = 20000;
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
  // Waits (real time) until the IN endpoints have been offered `n` transfers.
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

double MicrosPer(std::chrono::steady_clock::duration d, long n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

struct Figures {
  double sync_us, async_us, window_us;
};

Figures Measure(LPCUSB_FUNCS f, USB_PIPE pipe, host::usb::DeviceId id) {
  using Clock = std::chrono::steady_clock;
  std::vector<BYTE> data(512, 0x5A);
  // Warm-up, and the trace kept small.
  for (int i = 0; i < 1000; ++i)
    f->lpCloseTransfer(f->lpIssueBulkTransfer(pipe, nullptr, nullptr, 0, 512, data.data(), 0));
  host::usb::ClearTrace(id);
  Figures r{};

  auto t0 = Clock::now();
  for (long i = 0; i < kRounds; ++i) {
    USB_TRANSFER t = f->lpIssueBulkTransfer(pipe, nullptr, nullptr, 0, 512, data.data(), 0);
    f->lpCloseTransfer(t);
  }
  r.sync_us = MicrosPer(Clock::now() - t0, kRounds);
  host::usb::ClearTrace(id);

  Window w;
  t0 = Clock::now();
  for (long i = 0; i < kRounds; ++i) {
    USB_TRANSFER t = f->lpIssueBulkTransfer(pipe, Completed, &w, 0, 512, data.data(), 0);
    {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done > i; });
    }
    f->lpCloseTransfer(t);
  }
  r.async_us = MicrosPer(Clock::now() - t0, kRounds);
  host::usb::ClearTrace(id);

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
      f->lpCloseTransfer(ring[i % kWindow]);
    }
    ring[i % kWindow] = f->lpIssueBulkTransfer(pipe, Completed, &w, 0, 512, data.data(), 0);
  }
  {
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.done >= kRounds; });
  }
  r.window_us = MicrosPer(Clock::now() - t0, kRounds);
  for (USB_TRANSFER t : ring) f->lpCloseTransfer(t);
  host::usb::ClearTrace(id);
  return r;
}

void Print(const char* setting, const Figures& r) {
  std::printf("  %s\n", setting);
  std::printf("    synchronous (issue returns after completion): %8.2f us/transfer\n", r.sync_us);
  std::printf("    asynchronous, one at a time (issue, routine, close): %8.2f us/transfer\n", r.async_us);
  std::printf("    asynchronous, %ld in flight: %8.2f us/transfer\n", kWindow, r.window_us);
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
  cfg.interfaces.push_back({0,
                            0,
                            0xFF,
                            0,
                            0,
                            {{kIn, USB_ENDPOINT_TYPE_BULK, 64, 0},
                             {kOut, USB_ENDPOINT_TYPE_BULK, 64, 0},
                             {kIntr, USB_ENDPOINT_TYPE_INTERRUPT, 8, 1}}});
  desc.configs = {cfg};
  auto sink = std::make_shared<Sink>();
  host::usb::DeviceId id = host::usb::Plug(sink, desc);
  if (!usbclient::WaitAttaches(1, 5000)) {
    std::fprintf(stderr, "bench_usbd: no attach\n");
    return 1;
  }
  usbclient::Attach a = usbclient::Attaches()[0];
  LPCUSB_FUNCS f = a.funcs;
  USB_ENDPOINT_DESCRIPTOR ep{7, 5, kOut, USB_ENDPOINT_TYPE_BULK, 64, 0};
  USB_PIPE pipe = f->lpOpenPipe(a.device, &ep);
  ep.bEndpointAddress = kIn;
  USB_PIPE in = f->lpOpenPipe(a.device, &ep);
  ep.bEndpointAddress = kIntr;
  ep.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
  USB_PIPE intr = f->lpOpenPipe(a.device, &ep);

  std::printf("bench_usbd: 512-byte bulk OUT through the bus, clock speed 1.0, %ld transfers each\n",
              kRounds);
  Print("idle device", Measure(f, pipe, id));

  // Two reads that never complete until the removal ends them.
  auto park = [f](USB_PIPE p, DWORD length) {
    std::vector<BYTE> buf(length);
    USB_TRANSFER t = f->lpIssueBulkTransfer(p, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                            length, buf.data(), 0);
    f->lpCloseTransfer(t);
  };
  std::thread reader(park, in, 512);
  std::thread status(park, intr, 2);
  // Both reads are offered (and NAKed) before the measurement starts.
  if (!sink->WaitInCalls(2)) {
    std::fprintf(stderr, "bench_usbd: the parked reads did not reach the device\n");
    return 1;
  }
  Print("two threads parked in IN transfers", Measure(f, pipe, id));

  f->lpClosePipe(pipe);
  host::usb::Unplug(id);
  reader.join();
  status.join();
  f->lpClosePipe(in);
  f->lpClosePipe(intr);
  host::usb::WaitPhase(id, host::usb::Phase::kGone, 5000);
  host::usb::UninstallClientDriver(usbclient::kModuleFile);
  return 0;
}
