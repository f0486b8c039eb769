// The adapter on the bus: its enumerations and their transfers, plug, unplug and the restart
// after command 12.
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "core.h"
#include "host/placement.h"

namespace sim {

namespace {

// Boot mode gets a single bulk OUT endpoint and its own configuration value. Operating mode adds
// bulk IN and the interrupt endpoint, polled at interval 1. Out and In of the core stall whatever
// the current mode does not list here, so the two must change together.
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

// One enumeration of the adapter as the bus sees it. Transfers of an enumeration that has left
// the bus are answered as a gone device would.
class Enumeration : public host::usb::Function {
 public:
  // Holds a share of the core, so a transfer that arrives late still finds it alive. The
  // generation is fixed at arrival and goes with each call, which lets the core tell this
  // enumeration from a later one.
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

host::usb::StepResult Stall() {
  return {USB_STALL_ERROR, 0, false};
}
host::usb::StepResult Gone() {
  return {USB_DEVICE_NOT_RESPONDING_ERROR, 0, false};
}

}  // namespace

// ---- deferred ready ---------------------------------------------------------------------------

void Adapter::Core::MarkReadyLocked(unsigned bit) {
  // A bit that is neither of the bulk ones counts as the interrupt endpoint. The waiting flag is
  // used up here, so marking twice reports once, and marking with no transfer waiting does
  // nothing.
  bool* waiting = bit == kReadyBulkIn    ? &ready.in_waiting
                  : bit == kReadyBulkOut ? &ready.out_waiting
                                         : &ready.intr_waiting;
  if (*waiting) {
    *waiting = false;
    ready.mask |= bit;
  }
}

// Takes the mask under mu but calls the bus after releasing it. It returns with the lock released,
// so a caller that goes on must lock again.
void Adapter::Core::UnlockAndFlushReady(std::unique_lock<std::mutex>& l, bool here) {
  const host::usb::DeviceId dev = presence.id;
  const unsigned mask = dev != 0 ? ready.mask : 0;  // while plugging, kept until the id is known
  if (mask) ready.mask = 0;
  l.unlock();
  auto ready_fn = here ? host::usb::ReadyHere : host::usb::Ready;
  if (mask & kReadyBulkIn) ready_fn(dev, wire::kBulkInEndpoint);
  if (mask & kReadyBulkOut) ready_fn(dev, wire::kBulkOutEndpoint);
  if (mask & kReadyIntr) ready_fn(dev, wire::kInterruptInEndpoint);
}

// ---- an enumeration's transfers ---------------------------------------------------------------

host::usb::StepResult Adapter::Core::Control(DWORD gen, const USB_DEVICE_REQUEST& setup, BYTE* data,
                                             DWORD length) {
  ReadyScope scope(*this);
  if (!Alive(gen)) return Gone();
  CommandRecord rec;
  rec.mode = presence.mode;
  rec.setup = setup;
  // Copied before the handler is given the buffer, so the log keeps the bytes as they came in.
  if (data && length) rec.data.assign(data, data + length);
  rec.at_ms = host::Now();
  const bool ok =
      presence.mode == Mode::kBoot ? BootCommandLocked(setup) : OperatingCommandLocked(setup, data, length);
  rec.stalled = !ok;
  // A full log keeps its oldest entries; later commands still run but are not recorded.
  if (cmd.log.size() < kLogLimit) cmd.log.push_back(std::move(rec));
  ChangedLocked();
  return ok ? host::usb::StepResult{USB_NO_ERROR, length, false} : Stall();
}

host::usb::StepResult Adapter::Core::Out(DWORD gen, BYTE ep, const BYTE* data, DWORD length) {
  std::lock_guard<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (ep != wire::kBulkOutEndpoint) return Stall();
  // The same endpoint carries the download in boot mode and line data in operating mode.
  return presence.mode == Mode::kBoot ? TakeDownloadLocked(data, length) : TakeBulkOutLocked(data, length);
}

host::usb::StepResult Adapter::Core::In(DWORD gen, BYTE ep, BYTE* data, DWORD length) {
  std::lock_guard<std::mutex> l(mu);
  if (!Alive(gen)) return Gone();
  if (presence.mode != Mode::kOperating) return Stall();
  if (ep == wire::kBulkInEndpoint) return GiveBulkInLocked(data, length);
  if (ep == wire::kInterruptInEndpoint) return GiveStatusLocked(data, length);
  return Stall();
}

// ---- arrival, removal and restart -------------------------------------------------------------

std::shared_ptr<host::usb::Function> Adapter::Core::ArriveLocked(Mode m) {
  // Numbers are not reused: if the first arrival is 1 and it leaves, live_gen is 0 and the next
  // arrival is 2, so a late transfer tagged 1 does not reach the new enumeration.
  presence.live_gen = ++presence.gen_counter;
  // Stays set until the bus has returned an id. Meanwhile presence.id is 0, and Plug refuses a
  // second arrival.
  presence.plugging = true;
  presence.mode = m;
  ++presence.arrivals;
  ready = ReadyState{};
  boot.download.assign(wire::kDownloadSize, 0);
  boot.bytes = 0;
  ResetOperatingLocked();
  WakeLocked();
  ChangedLocked();
  return std::make_shared<Enumeration>(shared_from_this(), presence.live_gen);
}

// What an arrival starts afresh; the logs for tests go on.
void Adapter::Core::ResetOperatingLocked() {
  cmd.line = LineState{};
  cmd.port = PortState{};
  cmd.host_rts = cmd.host_dtr = false;
  fifo.rx.clear();
  fifo.tx.clear();
  fifo.flow_chars.clear();
  fifo.xoff_sent = false;
  fifo.stats = FifoState{};
  status.clear();
  // Idle makes the next step restart its cursor. With a cursor left 2000 ms behind and 1 ms per
  // character, a paced line would count 2000 characters as already due.
  serial.rx_idle = serial.tx_idle = true;
}

// Entered and left with mu held, but released around the bus calls, because the transfers of the
// new enumeration take mu themselves. State may therefore change in between, which the epoch
// reveals.
void Adapter::Core::ArriveAndPlug(std::unique_lock<std::mutex>& l, Mode m) {
  const ULONGLONG my_epoch = presence.epoch;
  std::shared_ptr<host::usb::Function> fn = ArriveLocked(m);
  l.unlock();
  const host::usb::DeviceId dev = host::usb::Plug(fn, MakeSpec(product, m));
  // The adapter's own threads run beside the device's, as the hardware sits beside its host's
  // single CPU (host/placement.h): a hand-off between the line and the bus stays on one CPU.
  host::placement::JoinDevice(dev, line_thread);
  host::placement::JoinDevice(dev, worker);
  l.lock();
  // If the epoch was 5 and an Unplug made it 6 meanwhile, that Unplug found id 0 and had nothing
  // to remove, so the device is taken off below.
  if (presence.epoch == my_epoch) {
    presence.id = dev;
    presence.plugging = false;
    ChangedLocked();
    return;
  }
  presence.last_removed = dev;  // unplugged while the arrival was on its way
  l.unlock();
  host::usb::Unplug(dev);
  l.lock();
}

// Only the core's state changes here; the caller must pass a nonzero result to the bus's Unplug
// after releasing mu. Until then transfers are already answered as gone.
host::usb::DeviceId Adapter::Core::LeaveLocked() {
  const host::usb::DeviceId old = presence.id;
  presence.live_gen = 0;
  presence.id = 0;
  presence.plugging = false;
  ready = ReadyState{};
  if (old) presence.last_removed = old;
  WakeLocked();
  ChangedLocked();
  return old;
}

// Clearing the request stops a restart not yet begun; the new epoch stops one in progress or an
// arrival on its way. The notify ends the worker's delays early.
void Adapter::Core::CancelRestartLocked() {
  ++presence.epoch;
  restart.requested = false;
  restart.cv.notify_all();
}

// The check comes before the cancel, so a refused call leaves a pending restart alone.
bool Adapter::Core::Plug(Mode m) {
  std::unique_lock<std::mutex> l(mu);
  if (presence.live_gen != 0 || presence.plugging) return false;
  CancelRestartLocked();
  ArriveAndPlug(l, m);
  // Reports what became ready while the id was still unknown.
  UnlockAndFlushReady(l);
  return true;
}

void Adapter::Core::Unplug() {
  host::usb::DeviceId old;
  {
    std::lock_guard<std::mutex> l(mu);
    CancelRestartLocked();
    old = LeaveLocked();
  }
  if (old) host::usb::Unplug(old);
}

void Adapter::Core::WorkerMain() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    restart.cv.wait(l, [&] { return stopping || restart.requested; });
    if (stopping) return;
    // Cleared before the work, so a request made during this restart leads to another round.
    restart.requested = false;
    restart.running = true;
    const ULONGLONG my_epoch = presence.epoch;
    const Mode next = restart.next;
    auto cancelled = [&] { return stopping || presence.epoch != my_epoch; };
    // The request completes first; the firmware then drops off the bus.
    WaitUntilPlatform(restart.cv, l, restart.requested_at + opt.restart_delay_ms, cancelled);
    if (!cancelled()) {
      // Leaving does not advance the epoch, so the worker's own removal does not cancel its
      // restart.
      const host::usb::DeviceId old = LeaveLocked();
      l.unlock();
      if (old) {
        // A device answers the request's status stage before it drops off the bus; the delay
        // above alone does not keep that order on a loaded host.
        host::usb::WaitControlDone(old, kRemovalWaitMs);
        host::usb::Unplug(old);
        // The arrival delay below is counted from the end of this wait, not from the request.
        host::usb::WaitPhase(old, host::usb::Phase::kGone, kRemovalWaitMs);
      }
      l.lock();
      WaitUntilPlatform(restart.cv, l, host::Now() + opt.arrival_delay_ms, cancelled);
    }
    // Checked again because mu was released during the removal and the delay.
    if (!cancelled() && presence.live_gen == 0 && !presence.plugging) ArriveAndPlug(l, next);
    restart.running = false;
    ChangedLocked();
    UnlockAndFlushReady(l);
    // The flush released mu, and the wait at the top of the loop needs it held.
    l.lock();
  }
}

}  // namespace sim
