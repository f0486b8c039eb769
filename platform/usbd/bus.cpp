// The simulated USB bus driver: device arrival and removal, the per-endpoint transfer queues,
// the trace and the fault injection. This file holds the bus record, its lookups and its
// wake-ups; the parts are in files of their own:
// - descriptors.cpp: the device information lent to clients, built from a device's DeviceSpec;
// - device_threads.cpp: each device's lifecycle, service and completion threads, and removal;
// - transfer_queues.cpp: offering an endpoint's head transfer to the Function, and completions;
// - device_side.cpp: what a device model calls (host/usb_device.h);
// - host_controls.cpp: what tests and tools call (host/usb_controls.h), and host::Reset's part;
// - funcs.cpp (the clients' USB_FUNCS), registration.cpp, address.cpp, capture.cpp.
//
// Threading model
// - Every plugged device gets three std::threads of its own, started by Plug:
//   * the lifecycle thread runs the attach (the clients' USBDeviceAttach; a client that declines
//     has its transfers ended and their routines run before its module is released), then waits
//     for the removal and runs it: it waits until the completion routines of the transfers that
//     the removal ended have run, calls the notification routines with USB_CLOSE_DEVICE, stops
//     the other two threads (joins them), waits for Function calls still running on issuing
//     threads, releases the client module, calls Function::Detached(), marks the device gone
//     and detaches itself. Because each device has its own, a notification that blocks for a
//     long time holds up neither the caller of Unplug nor any other device's arrival or removal.
//   * the service thread offers the head transfer of an endpoint to the device's Function
//     (Control, In, Out) when the transfer reaches the head, again after each Ready(), and for
//     an interrupt IN endpoint not before its next poll is due; endpoints are served round-robin
//     in the order they became ready.
//   * the completion thread runs the clients' transfer notify routines that the thread which
//     completed their transfer did not run itself (below), in completion order.
// - Issuing threads (client threads) queue the transfer. One that is alone on its endpoint is
//   offered on the issuing thread itself; a synchronous one (no notify routine) then waits on
//   the transfer's own condition variable only when the device NAKed it; the service thread
//   takes the later offers. A device model's thread that calls ReadyHere is served the same
//   way. So the Function is called from the service thread, from client threads and from the
//   model's threads, but never twice at once for one endpoint (Endpoint::busy).
// - Where a routine runs: a transfer that completes while an issuing thread or a ReadyHere
//   thread serves it has its routine run right there, once the Function call has returned and
//   the lock is released, when it is the device's next routine (nothing queued for the
//   completion thread, no routine running) and that thread is neither inside a Function call
//   nor inside a routine. Everything else goes to the completion thread. Either way a device's
//   routines run one at a time in completion order (Device::running), none nested in another,
//   so a routine that issues its next transfer hands that one's routine to the completion
//   thread instead of recursing. A routine that waits for the device model's own thread to act
//   would hold it up when it runs there: routines set an event or issue transfers, and return.
// - Unplug, Ready and every USB_FUNCS entry only change state under the lock and wake the
//   threads above, so they may be called from anywhere, including inside a Function callback
//   or a notify routine.
//
// Locking: one mutex, Bus::mu, guards all bus state (see usbd.h). No Function, client entry
// point, routine, module load or registry call runs while it is held; only the platform clock
// is read under it. Condition variables, all used with Bus::mu: Bus::phase_cv for phase
// changes; Bus::trace_cv for trace entries added or finished (tests wait on it, and a model in
// WaitControlDone); per device service_cv, completion_cv and life_cv, each waited on by that one
// thread; per transfer cv, waited on by that transfer's issuer or closer only. Wake-ups are
// collected under the lock and given after it has been released (Wakes). The capture hooks
// (capture.cpp) run under it too: they read the clock and fill the captures' queues.
//
// Lifetime: devices, pipes and transfers are shared_ptr records found through handle tables;
// a handle is a tag and a never-reused serial, so a stale or foreign handle fails the lookup.
// A gone device leaves the device table but stays alive while a pipe or transfer the client
// has not closed refers to it, so that those handles keep failing with
// ERROR_DEVICE_NOT_CONNECTED rather than looking foreign; host::Reset() drops everything.
#include "internal/plat.h"
#include "usbd/usbd.h"

namespace usbd {

Bus& TheBus() {
  static Bus* bus = new Bus;  // never destroyed: device threads may still use it at exit
  return *bus;
}

std::shared_ptr<Device> FindById(Bus& bus, DeviceId id) {
  auto it = bus.devices.find(id);
  return it == bus.devices.end() ? nullptr : it->second;
}

std::shared_ptr<Device> FindDeviceLocked(USB_HANDLE h) {
  std::uint64_t serial = 0;
  if (!DecodeHandle(h, Tag::kDevice, &serial) || serial > 0xFFFFFFFFu) return nullptr;
  return FindById(TheBus(), static_cast<DeviceId>(serial));
}

Wakes::DeviceWakes& Wakes::Slot(Device& d) {
  for (DeviceWakes& s : devices_)
    if (s.device.get() == &d) return s;
  devices_.push_back({d.shared_from_this()});
  return devices_.back();
}

void Wakes::Deliver() {
  for (const std::shared_ptr<Transfer>& t : transfers_) t->cv.notify_all();
  transfers_.clear();
  for (const DeviceWakes& s : devices_) {
    if (s.service) s.device->service_cv.notify_one();
    if (s.completion) s.device->completion_cv.notify_one();
    if (s.life) s.device->life_cv.notify_one();
  }
  devices_.clear();
  if (trace_) TheBus().trace_cv.notify_all();
  trace_ = false;
}

void PublishCountsLocked(Bus& bus) {
  plat::LiveCounters& live = plat::Live();
  live.usb_devices = static_cast<long>(bus.devices.size());
  live.usb_pipes = static_cast<long>(bus.pipes.size());
  live.usb_transfers = static_cast<long>(bus.transfers.size());
  live.usb_notifications = bus.notifications;
}

}  // namespace usbd
