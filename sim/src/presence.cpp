// The adapter on the bus: its enumerations and their transfers, plug, unplug and the restart
// after command 12.
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "core.h"

namespace sim {

namespace {

host::usb::DeviceSpec MakeSpec(WORD product, Mode mode) {
  using host::usb::ConfigSpec;
  using host::usb::EndpointSpec;
  using host::usb::InterfaceSpec;
  InterfaceSpec itf;
  itf.number = 0;
  ConfigSpec config;
  if (mode == Mode::kBoot) {
    itf.endpoints = {EndpointSpec{wire::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, wire::kMaxPacket, 0}};
    config.value = wire::kBootConfigValue;
  } else {
    itf.endpoints = {
        EndpointSpec{wire::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, wire::kMaxPacket, 0},
        EndpointSpec{wire::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, wire::kMaxPacket, 0},
        EndpointSpec{wire::kInterruptInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, wire::kMaxPacket, 1}};
    config.value = wire::kOperatingConfigValue;
  }
  config.interfaces = {itf};
  host::usb::DeviceSpec desc;
  desc.vendor = wire::kVendorId;
  desc.product = product;
  desc.configs = {config};
  desc.active_config = 0;
  char name[48];
  std::snprintf(name, sizeof name, "Lynex %04X (%s)", product, mode == Mode::kBoot ? "boot" : "operating");
  desc.name = name;
  return desc;
}

}  // namespace

namespace {

// One enumeration of the adapter as the bus sees it. Transfers of an enumeration that has left
// the bus are answered as a gone device would.
class Enumeration : public host::usb::Function {
 public:
  Enumeration(std::shared_ptr<Adapter::Core> core, DWORD gen) : core_(std::move(core)), gen_(gen) {}
  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override {
    return core_->Control(gen_, setup, data, length);
  }
  host::usb::StepResult Out(BYTE ep, const BYTE* data, DWORD length) override {
    return core_->Out(gen_, ep, data, length);
  }
  host::usb::StepResult In(BYTE ep, BYTE* data, DWORD length) override {
    return core_->In(gen_, ep, data, length);
  }

 private:
  std::shared_ptr<Adapter::Core> core_;
  const DWORD gen_;
};

}  // namespace

host::usb::StepResult Stall() {
  return {USB_STALL_ERROR, 0, false};
}
host::usb::StepResult Gone() {
  return {USB_DEVICE_NOT_RESPONDING_ERROR, 0, false};
}

std::shared_ptr<host::usb::Function> Adapter::Core::ArriveLocked(Mode m) {
  live_gen = ++gen_counter;
  plugging = true;
  mode = m;
  ++arrivals;
  in_waiting = out_waiting = intr_waiting = false;
  ready_mask = 0;
  download.assign(wire::kDownloadSize, 0);
  download_bytes = 0;
  ResetOperatingLocked();
  WakeLocked();
  ChangedLocked();
  return std::make_shared<Enumeration>(shared_from_this(), live_gen);
}

void Adapter::Core::StoreIdLocked(host::usb::DeviceId dev) {
  id = dev;
  plugging = false;
  ChangedLocked();
}

host::usb::DeviceId Adapter::Core::LeaveLocked() {
  const host::usb::DeviceId old = id;
  live_gen = 0;
  id = 0;
  plugging = false;
  in_waiting = out_waiting = intr_waiting = false;
  ready_mask = 0;
  if (old) last_removed = old;
  WakeLocked();
  ChangedLocked();
  return old;
}

host::usb::StepResult Adapter::Core::Control(DWORD gen, const USB_DEVICE_REQUEST& setup, BYTE* data,
                                             DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  CommandRecord rec;
  rec.mode = mode;
  rec.setup = setup;
  if (data && length) rec.data.assign(data, data + length);
  rec.at_ms = host::Now();
  bool ok = false;
  if (mode == Mode::kBoot) {
    // The boot code knows one request: start what was downloaded, or boot again if it is bad.
    ok = setup.bmRequestType == wire::kVendorRequestOut && setup.bRequest == wire::kCmdStartFirmware &&
         setup.wValue == 0 && setup.wIndex == 0 && setup.wLength == 0 && !restart_requested && !restarting;
    if (ok) {
      const DownloadResult verdict = VerifyDownloadLocked();
      downloads.push_back({verdict, download_bytes});
      restart_mode = verdict == DownloadResult::kAccepted ? Mode::kOperating : Mode::kBoot;
      restart_requested = true;
      restart_at = host::Now();
      worker_cv.notify_all();
    }
  } else {
    ok = OperatingCommandLocked(setup, data, length);
  }
  rec.stalled = !ok;
  if (commands.size() < kLogLimit) commands.push_back(std::move(rec));
  ChangedLocked();
  l.unlock();
  FlushReady();
  return ok ? host::usb::StepResult{USB_NO_ERROR, length, false} : Stall();
}

host::usb::StepResult Adapter::Core::Out(DWORD gen, BYTE ep, const BYTE* data, DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (ep != wire::kBulkOutEndpoint) return Stall();
  if (mode == Mode::kBoot) {
    // The boot code takes every byte; what does not fit the image spoils the download.
    const DWORD room = download_bytes < wire::kDownloadSize ? wire::kDownloadSize - download_bytes : 0;
    const DWORD keep = std::min(room, length);
    if (keep) std::memcpy(download.data() + download_bytes, data, keep);
    download_bytes += length;
    ChangedLocked();
    return {USB_NO_ERROR, length, false};
  }
  const size_t taken = tx.Push(data, length);
  if (taken) {
    const size_t log =
        std::min<size_t>(taken, opt.bulk_out_log > out_log.size() ? opt.bulk_out_log - out_log.size() : 0);
    out_log.insert(out_log.end(), data, data + log);
    out_total += taken;
    fifo.tx_level = tx.size();
    WakeLocked();
    ChangedLocked();
  }
  if (taken < length) {
    out_waiting = true;  // NAK the rest until the transmitter makes room
    return {USB_NO_ERROR, static_cast<DWORD>(taken), true};
  }
  return {USB_NO_ERROR, static_cast<DWORD>(taken), false};
}

host::usb::StepResult Adapter::Core::In(DWORD gen, BYTE ep, BYTE* data, DWORD length) {
  std::unique_lock<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (mode != Mode::kOperating) return Stall();
  if (ep == wire::kBulkInEndpoint) {
    if (rx.size() == 0) {
      in_waiting = true;
      return {USB_NO_ERROR, 0, true};
    }
    const size_t n = rx.Peek(data, std::min<size_t>(length, wire::kBulkInTransferMax));
    rx.Pop(n);
    fifo.rx_level = rx.size();
    EvaluateRxFlowLocked();
    WakeLocked();  // room: flow control may let the peer go again
    ChangedLocked();
    return {USB_NO_ERROR, static_cast<DWORD>(n), false};
  }
  if (ep == wire::kInterruptInEndpoint) {
    if (status.empty()) {
      intr_waiting = true;
      return {USB_NO_ERROR, 0, true};
    }
    const std::array<BYTE, 2> m = status.front();
    status.pop_front();
    fifo.status_level = status.size();
    const DWORD n = std::min<DWORD>(length, 2);
    std::memcpy(data, m.data(), n);
    ChangedLocked();
    return {USB_NO_ERROR, n, false};
  }
  return Stall();
}

// ---- arrival, removal and restart ---------------------------------------------------------

bool Adapter::Core::Plug(Mode m) {
  std::shared_ptr<host::usb::Function> fn;
  ULONGLONG my_epoch;
  {
    std::lock_guard<std::mutex> l(mu);
    if (live_gen != 0 || plugging) return false;
    ++epoch;
    restart_requested = false;
    worker_cv.notify_all();
    fn = ArriveLocked(m);
    my_epoch = epoch;
  }
  const host::usb::DeviceId dev = host::usb::Plug(fn, MakeSpec(product, m));
  host::usb::DeviceId stale = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (epoch == my_epoch) {
      StoreIdLocked(dev);
    } else {
      stale = dev;  // unplugged while the arrival was on its way
      last_removed = dev;
    }
  }
  if (stale) host::usb::Unplug(stale);
  FlushReady();
  return true;
}

void Adapter::Core::Unplug() {
  host::usb::DeviceId old;
  {
    std::lock_guard<std::mutex> l(mu);
    ++epoch;
    restart_requested = false;
    worker_cv.notify_all();
    old = LeaveLocked();
  }
  if (old) host::usb::Unplug(old);
}

void Adapter::Core::WorkerMain() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    worker_cv.wait(l, [&] { return stopping || restart_requested; });
    if (stopping) return;
    restart_requested = false;
    restarting = true;
    const ULONGLONG my_epoch = epoch;
    const Mode next = restart_mode;
    auto cancelled = [&] { return stopping || epoch != my_epoch; };
    // The request completes first; the firmware then drops off the bus.
    WaitUntilPlatform(worker_cv, l, restart_at + opt.restart_delay_ms, cancelled);
    if (!cancelled()) {
      const host::usb::DeviceId old = LeaveLocked();
      l.unlock();
      if (old) {
        host::usb::Unplug(old);
        host::usb::WaitPhase(old, host::usb::Phase::kGone, kRemovalWaitMs);
      }
      l.lock();
      WaitUntilPlatform(worker_cv, l, host::Now() + opt.arrival_delay_ms, cancelled);
    }
    if (!cancelled() && live_gen == 0 && !plugging) {
      std::shared_ptr<host::usb::Function> fn = ArriveLocked(next);
      l.unlock();
      const host::usb::DeviceId dev = host::usb::Plug(fn, MakeSpec(product, next));
      l.lock();
      if (epoch == my_epoch) {
        StoreIdLocked(dev);
      } else {
        last_removed = dev;
        l.unlock();
        host::usb::Unplug(dev);
        l.lock();
      }
    }
    restarting = false;
    ChangedLocked();
    l.unlock();
    FlushReady();
    l.lock();
  }
}

}  // namespace sim
