// The host side of a simulated adapter for tests and benchmarks: the plain test client module
// claims the device, and UsbLink issues transfers on its pipes with bounded waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/usb.h"
#include "platform.h"
#include "sim/adapter.h"
#include "usb_client.h"

namespace simtest {

struct Result {
  bool completed = false;  // within the time-out (else the transfer was cancelled)
  DWORD bytes = 0;
  DWORD status = USB_NOT_COMPLETE_ERROR;
};

// Installs the plain test client for the adapters' vendor; every arrival gets claimed.
inline bool InstallClient() {
  usbclient::Config cfg;
  usbclient::Configure(cfg);
  return host::usb::InstallClientDriver(usbclient::kModuleFile);
}

class UsbLink {
 public:
  UsbLink() = default;
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;
  ~UsbLink() { Close(); }

  // Takes the attach with the given index (in return order) and opens a pipe per endpoint.
  bool Open(size_t attach_index, DWORD timeout_ms) {
    if (!usbclient::WaitAttaches(attach_index + 1, timeout_ms)) return false;
    const usbclient::Attach a = usbclient::Attaches()[attach_index];
    device_ = a.device;
    funcs_ = a.funcs;
    LPCUSB_DEVICE info = funcs_->lpGetDeviceInfo(device_);
    if (!info || !info->lpActiveConfig || !info->lpActiveConfig->lpInterfaces) return false;
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    config_value_ = info->lpActiveConfig->Descriptor.bConfigurationValue;
    for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
      const USB_ENDPOINT_DESCRIPTOR& d = itf.lpEndpoints[i].Descriptor;
      USB_PIPE p = funcs_->lpOpenPipe(device_, &d);
      if (!p) return false;
      if (d.bEndpointAddress == sim::wire::kBulkOutEndpoint) out_ = p;
      if (d.bEndpointAddress == sim::wire::kBulkInEndpoint) in_ = p;
      if (d.bEndpointAddress == sim::wire::kInterruptInEndpoint) intr_ = p;
      pipes_.push_back(p);
    }
    return true;
  }
  void Close() {
    for (USB_PIPE p : pipes_) funcs_->lpClosePipe(p);
    pipes_.clear();
    out_ = in_ = intr_ = nullptr;
  }
  BYTE ConfigValue() const { return config_value_; }
  bool HasIn() const { return in_ != nullptr; }
  bool HasInterrupt() const { return intr_ != nullptr; }

  Result Vendor(BYTE request, WORD value, WORD index, std::vector<BYTE> data = {}, DWORD timeout_ms = 2000) {
    USB_DEVICE_REQUEST setup{};
    setup.bmRequestType = sim::wire::kVendorRequestOut;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = static_cast<WORD>(data.size());
    return VendorRaw(setup, data, timeout_ms);
  }
  Result VendorRaw(const USB_DEVICE_REQUEST& setup, std::vector<BYTE>& data, DWORD timeout_ms = 2000) {
    Waiter w;
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(device_, &Waiter::Notify, &w, USB_OUT_TRANSFER, &setup,
                                                   data.empty() ? nullptr : data.data(), 0);
    return Finish(t, w, timeout_ms);
  }
  Result Write(const BYTE* data, DWORD length, DWORD timeout_ms = 2000) {
    Waiter w;
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(out_, &Waiter::Notify, &w, USB_OUT_TRANSFER, length,
                                                 const_cast<BYTE*>(data), 0);
    return Finish(t, w, timeout_ms);
  }
  Result Read(BYTE* data, DWORD length, DWORD timeout_ms = 2000) {
    return ReadPipe(in_, data, length, timeout_ms);
  }
  Result ReadStatus(BYTE* data, DWORD timeout_ms = 2000) { return ReadPipe(intr_, data, 2, timeout_ms); }

  // Writes all bytes in transfers of at most `chunk`; false on a failed or timed-out transfer.
  bool WriteAll(const BYTE* data, size_t length, DWORD chunk, DWORD timeout_ms = 5000) {
    for (size_t off = 0; off < length;) {
      const DWORD n = static_cast<DWORD>(std::min<size_t>(chunk, length - off));
      Result r = Write(data + off, n, timeout_ms);
      if (!r.completed || r.status != USB_NO_ERROR) return false;
      off += r.bytes;
    }
    return true;
  }
  // Reads until `length` bytes have arrived; false on a failed or timed-out transfer.
  bool ReadAll(BYTE* data, size_t length, DWORD timeout_ms = 5000) {
    for (size_t off = 0; off < length;) {
      Result r = Read(data + off, std::min<DWORD>(512, static_cast<DWORD>(length - off)), timeout_ms);
      if (!r.completed || r.status != USB_NO_ERROR) return false;
      off += r.bytes;
    }
    return true;
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    static DWORD Notify(LPVOID p) {
      Waiter* w = static_cast<Waiter*>(p);
      std::lock_guard<std::mutex> l(w->mu);
      w->done = true;
      w->cv.notify_all();
      return 0;
    }
  };
  Result ReadPipe(USB_PIPE pipe, BYTE* data, DWORD length, DWORD timeout_ms) {
    Waiter w;
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(pipe, &Waiter::Notify, &w,
                                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, length, data, 0);
    return Finish(t, w, timeout_ms);
  }
  Result Finish(USB_TRANSFER t, Waiter& w, DWORD timeout_ms) {
    Result r;
    if (!t) return r;
    {
      std::unique_lock<std::mutex> l(w.mu);
      r.completed = host::WaitFor(w.cv, l, timeout_ms, [&] { return w.done; });
    }
    funcs_->lpGetTransferStatus(t, &r.bytes, &r.status);
    funcs_->lpCloseTransfer(t);  // cancels it when it has not completed; the routine will not run after
    return r;
  }

  USB_HANDLE device_ = nullptr;
  LPCUSB_FUNCS funcs_ = nullptr;
  USB_PIPE out_ = nullptr, in_ = nullptr, intr_ = nullptr;
  std::vector<USB_PIPE> pipes_;
  BYTE config_value_ = 0;
};

// The download buffer a client driver builds from a model's image file.
inline std::vector<BYTE> BuildDownload(std::span<const BYTE> image) {
  std::vector<BYTE> buf(sim::wire::kDownloadSize, sim::wire::kDownloadFill);
  std::memcpy(buf.data(), image.data(), std::min<size_t>(image.size(), sim::wire::kFirmwareImageSize));
  BYTE sum = 0;
  for (DWORD i = 3; i < sim::wire::kDownloadSize; ++i) sum = static_cast<BYTE>(sum + buf[i]);
  buf[0] = sim::wire::kDownloadLengthField & 0xFF;
  buf[1] = sim::wire::kDownloadLengthField >> 8;
  buf[2] = sum;
  return buf;
}

}  // namespace simtest
