// The device side of the simulated USB bus: what a device model uses to be on it. The tests'
// controls of the bus (trace, capture, faults, client installation) are in host/usb.h, out of a
// device model's reach.
//
// A device model (a Function) is plugged in with its descriptors. The bus driver offers it to
// the client driver registered for its vendor on a bus thread, and from then on carries the
// client's transfers to the Function. The Function never blocks: an IN endpoint with no data,
// or an OUT endpoint with no room, answers "pending" and calls Ready() when that changes, and
// the bus tries the endpoint's oldest pending transfer again.
//
// What the bus does between the client and the Function, as a host controller would:
// - Each endpoint's transfers reach the Function one at a time, in issue order.
// - An interrupt IN endpoint is offered at most once per its polling interval (bInterval, in
//   ms of the platform clock), NAKed offers included; bulk endpoints and the default pipe are
//   offered whenever they have a transfer and the device has signalled Ready.
// - A bulk or interrupt transfer that ends with USB_STALL_ERROR (the Function's answer or an
//   injected stall) halts its endpoint: every later transfer on it ends with USB_STALL_ERROR
//   without reaching the Function, until the client calls ResetPipe or sends
//   CLEAR_FEATURE(ENDPOINT_HALT) for the endpoint on the default pipe. The bus answers that
//   request itself (the Function never sees it); one for an endpoint the device does not have
//   stalls. A stall on the default pipe does not stick: the next setup packet is served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace host::usb {

using DeviceId = std::uint32_t;  // 0 = none

struct EndpointSpec {
  BYTE address = 0;     // bit 7 set for IN
  BYTE attributes = 0;  // transfer type in bits 0-1 (USB_ENDPOINT_TYPE_*)
  WORD max_packet = 64;
  BYTE interval = 0;
};
struct InterfaceSpec {
  BYTE number = 0;
  BYTE alternate = 0;
  BYTE cls = 0xFF;
  BYTE subclass = 0;
  BYTE protocol = 0;
  std::vector<EndpointSpec> endpoints;
};
struct ConfigSpec {
  BYTE value = 1;  // bConfigurationValue
  BYTE attributes = 0x80;
  BYTE max_power = 50;
  std::vector<InterfaceSpec> interfaces;
};
struct DeviceSpec {
  WORD vendor = 0;
  WORD product = 0;
  WORD release = 0x0100;
  BYTE cls = 0;
  BYTE subclass = 0;
  BYTE protocol = 0;
  std::vector<ConfigSpec> configs;  // lpConfigs in this order
  size_t active_config = 0;         // index into configs of lpActiveConfig
  std::string name;                 // for traces and messages
};

// What a Function answers to one step of a transfer.
struct StepResult {
  DWORD status = USB_NO_ERROR;  // USB status; a non-zero status completes the transfer with it
  DWORD bytes = 0;              // bytes taken (OUT) or delivered (IN) in this step
  bool pending = false;         // NAK: keep the transfer open; the Function calls Ready() later
};

// The device model. The bus calls it without any bus lock held, from its own threads, from the
// thread of a client issuing a transfer (served at once on that thread when it is alone on its
// endpoint) or from a thread of the model's own that calls ReadyHere. Calls on one endpoint never
// overlap; calls on different endpoints may run at the same time. Each call returns promptly. A
// call may call Plug, Unplug, Ready and GetPhase, but not wait for a phase or in WaitControlDone
// (a removal waits for the call to return).
class Function {
 public:
  virtual ~Function() = default;
  // A control transfer on the default pipe (the whole data stage at once). A request the
  // device does not know answers USB_STALL_ERROR.
  virtual StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) = 0;
  // Bulk or interrupt OUT on endpoint `ep`: offer `length` bytes. Bytes taken with pending
  // set leave the rest of the transfer open; without pending the transfer completes with the
  // bytes taken so far (a short OUT transfer).
  virtual StepResult Out(BYTE ep, const BYTE* data, DWORD length) = 0;
  // Bulk or interrupt IN on endpoint `ep` into a buffer of `length` bytes. Returning bytes
  // completes the transfer (a short packet ends it); pending with no bytes is a NAK. A short
  // completion is USB_NO_ERROR when the client gave USB_SHORT_TRANSFER_OK, otherwise
  // USB_DATA_UNDERRUN_ERROR (with the bytes delivered); control IN transfers alike.
  virtual StepResult In(BYTE ep, BYTE* data, DWORD length) = 0;
  // The bus has finished the removal of this device (after the client's notification). No
  // call is in progress then, and none follows.
  virtual void Detached() {}
};

// Addresses 1..127: at most this many devices are on the bus at once.
inline constexpr size_t kMaxDevices = 127;
// Arrival: returns at once; the attach runs on a bus thread. Returns the new device's id, or 0
// when the bus has no free address (kMaxDevices devices on it); that refusal is also printed
// as a debug message naming the device's vendor and product ids and the cause.
DeviceId Plug(std::shared_ptr<Function> function, const DeviceSpec& desc);
// Removal: returns at once. Pending transfers end with USB_DEVICE_NOT_RESPONDING_ERROR, new
// ones are refused (NULL, last error ERROR_DEVICE_NOT_CONNECTED), then the client's
// notification routine is called with USB_CLOSE_DEVICE on a bus thread (never before its
// USBDeviceAttach has returned). Safe to call from inside a Function callback; the transfer
// that callback serves then ends with USB_DEVICE_NOT_RESPONDING_ERROR too.
// host::Reset() unplugs every device and waits up to 20000 platform ms for the removals; one
// that does not finish (a client or a model that hangs) ends the process with a message naming
// the device and what its removal waits for, since its threads would otherwise go on into the
// next test's platform.
void Unplug(DeviceId id);
// The device has data for an IN endpoint, or room on an OUT endpoint. Safe from any thread,
// including inside a Function callback.
void Ready(DeviceId id, BYTE ep);
// Ready() from a thread of the device model that holds none of its own locks and is not inside
// a Function call: the bus offers the endpoint's waiting transfer on the calling thread at once
// (calling the Function from it), instead of waking its service thread for it; when that
// completes the transfer, its notify routine may run on this thread too, before ReadyHere
// returns (and may issue transfers, so call the Function again from here).
void ReadyHere(DeviceId id, BYTE ep);

enum class Phase {
  kArriving,   // attach in progress (or queued)
  kAttached,   // a client driver accepted it
  kUnclaimed,  // no client, or the client did not accept it
  kRemoving,   // unplugged; removal in progress
  kGone,       // removal finished (also for an unknown id)
};
Phase GetPhase(DeviceId id);
// Waits (platform ms) until the device has reached the phase or a later one.
bool WaitPhase(DeviceId id, Phase phase, DWORD timeout_ms);
// Waits (platform ms) until none of the device's control transfers is under way: each one issued
// so far has completed, its status stage over, or was cancelled. A model that drops off the bus
// after answering a request (a restart) waits for this first, as a device answers the status
// stage before it leaves. True at once for a device that is gone (or an unknown id).
bool WaitControlDone(DeviceId id, DWORD timeout_ms);

}  // namespace host::usb
