// The device side of the simulated USB bus, and its controls for tests.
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
#include <functional>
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

// The device model. The bus calls it without any bus lock held, from its own threads or from
// the thread of a client issuing a synchronous transfer (served at once on that thread when it
// is alone on its endpoint). Calls on one endpoint never overlap; calls on different endpoints
// may run at the same time. Each call returns promptly. A call may call Plug, Unplug, Ready,
// GetPhase and Trace, but not wait for a phase (a removal waits for the call to return).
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
// (calling the Function from it), instead of waking its service thread for it.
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
// Waits until no arrival or removal is in progress on the bus.
bool WaitIdle(DWORD timeout_ms);
std::vector<DeviceId> Devices();  // devices on the bus (not yet gone)

// The simulated host has one root hub: every device is on bus 1. Each arrival gets the next
// free address in 1..127 after the last one given, as a host controller driver deals them
// out, so a device that restarts arrives under a new address; host::Reset() starts again at 1.
inline constexpr WORD kBusNumber = 1;
// The device's address; 0 once it is gone (or for an unknown id).
BYTE Address(DeviceId id);

// Installs a client driver module the way the platform does: load it, call its
// USBInstallDriver with its file name, release it. Returns USBInstallDriver's result.
bool InstallClientDriver(std::u16string_view lib_file);
bool UninstallClientDriver(std::u16string_view lib_file);

// ---- trace --------------------------------------------------------------------------------
enum class Kind { kControl, kBulk, kInterrupt };
struct TraceEntry {
  Kind kind = Kind::kBulk;
  BYTE endpoint = 0;  // 0 for the default pipe
  bool in = false;
  USB_DEVICE_REQUEST setup{};  // control transfers
  DWORD flags = 0;
  DWORD requested = 0;  // buffer length (control: wLength)
  DWORD transferred = 0;
  DWORD status = USB_NOT_COMPLETE_ERROR;
  bool completed = false;
  bool cancelled = false;   // by CloseTransfer, AbortTransfer, ClosePipe or removal (then
                            // completed stays false)
  bool async = false;       // issued with a notify routine
  std::vector<BYTE> data;   // OUT: the bytes offered; IN: the bytes delivered
  ULONGLONG issued_ms = 0;  // platform clock
  ULONGLONG completed_ms = 0;
};
// Every transfer of the device in issue order, finished ones with their results; calls the
// bus refused are not transfers. A vendor IN request shows bit 7 of bmRequestType set, as it
// went to the device. The last kTraceLimit transfers of a device are kept. The trace outlives
// the device: the traces of removed devices share one budget of kGoneTraceLimit entries, and
// the earliest removed gives way first (its oldest entries, then its whole trace).
inline constexpr size_t kTraceLimit = 16384;
inline constexpr size_t kGoneTraceLimit = 16384;
std::vector<TraceEntry> Trace(DeviceId id);
void ClearTrace(DeviceId id);
// Waits (platform ms) until the device's trace satisfies `pred`, which is tried again each time
// an entry is added or finished. `pred` runs under the bus lock: it may only look at the trace.
bool WaitTrace(DeviceId id, const std::function<bool(const std::vector<TraceEntry>&)>& pred,
               DWORD timeout_ms);

// ---- capture ------------------------------------------------------------------------------
// What a bus analyser (or Linux's usbmon) sees of each transfer: a submission when the client
// issues it, a completion when it ends, whatever ends it (cancellation and removal included),
// and an error when the bus refuses to issue one for a device it knows.
struct CaptureEvent {
  enum Type : char { kSubmission = 'S', kCompletion = 'C', kError = 'E' };
  Type type = kSubmission;
  std::uint64_t id = 0;  // a transfer's submission and completion share it; never reused
  DeviceId device = 0;
  WORD bus = kBusNumber;
  BYTE address = 0;
  BYTE endpoint = 0;  // endpoint number, bit 7 set for IN (also on the default pipe: 0x80)
  Kind kind = Kind::kBulk;
  USB_DEVICE_REQUEST setup{};   // control transfers, on each of their events
  DWORD flags = 0;              // as issued (USB_IN_TRANSFER, USB_SHORT_TRANSFER_OK ...)
  BYTE interval = 0;            // interrupt endpoints: bInterval (ms)
  DWORD requested = 0;          // buffer length (control: wLength)
  DWORD transferred = 0;        // completion: bytes moved
  DWORD status = USB_NO_ERROR;  // completion: the transfer's USB status
  bool cancelled = false;       // completion: ended by CloseTransfer, AbortTransfer, ClosePipe,
                                // a client's decline or removal rather than by the device
  DWORD error = 0;              // error: what the issue call failed with (its last error)
  std::vector<BYTE> data;       // submission of an OUT: the bytes offered; completion of an IN:
                                // the bytes delivered; empty otherwise
  std::int64_t time_ns = 0;     // platform clock (host::Now() in ns); never decreases from one
                                // event to the next
};
// Called for every event in bus order, with no lock of the bus held, on a thread of the
// capture's own (one per capture). It may call anything, the bus included (its own transfers
// are captured too), except StopCapture for its own capture; while it runs, later events wait
// for it in memory, so it should be quick.
using CaptureObserver = std::function<void(const CaptureEvent&)>;
using CaptureId = std::uint64_t;
// Every transfer event from its return on reaches `observer`. 0 when its thread cannot start.
CaptureId StartCapture(CaptureObserver observer);
// Delivers what is still queued, then stops: the observer is never called again once this
// returns. Returns the events dropped because the observer fell more than kCaptureBacklog bytes
// behind (a capture never holds up the bus).
std::uint64_t StopCapture(CaptureId id);
inline constexpr size_t kCaptureBacklog = size_t{256} << 20;
size_t Captures();  // captures running

// ---- fault injection ----------------------------------------------------------------------
struct Fault {
  enum Kind {
    kStall,         // completes with USB_STALL_ERROR and no bytes, halting the endpoint
    kNoCompletion,  // never completes (until cancelled, released or removed)
    kPartial,       // a bulk/interrupt OUT transfer completes after `partial_bytes`
    kRefuse,        // the issue call returns NULL with last error `refuse_error`
    kRemoveAt,      // the device is unplugged when this transfer is issued (the transfer
                    // is taken and ends with USB_DEVICE_NOT_RESPONDING_ERROR)
  };
  Kind kind = kStall;
  BYTE endpoint = 0;  // 0 = default pipe (control), else the endpoint address
  DWORD skip = 0;     // transfers on the endpoint that pass before the fault applies
  DWORD count = 1;    // transfers it applies to (0 = every following one)
  DWORD partial_bytes = 0;
  DWORD refuse_error = ERROR_GEN_FAILURE;
};
void InjectFault(DeviceId id, const Fault& fault);
void ClearFaults(DeviceId id);
// Transfers held by kNoCompletion wait on the bus, recorded in the trace, until the test lets
// them go on to the device or completes them itself.
// Lets transfers held on the endpoint go on to the device.
void ReleaseHeld(DeviceId id, BYTE endpoint);
// Waits (platform ms) until at least `count` transfers are held on the endpoint.
bool WaitHeld(DeviceId id, BYTE endpoint, size_t count, DWORD timeout_ms);
// Completes the endpoint's oldest held transfer as if the device had answered with this status
// and byte count (at most the transfer's length): an IN transfer delivers `data`, zero-filled up
// to the count; an OUT transfer counts that many bytes taken. A stall halts the endpoint as a
// device's stall does. False when nothing is held there, or the device is being removed.
bool CompleteHeld(DeviceId id, BYTE endpoint, DWORD status, DWORD bytes, const std::vector<BYTE>& data = {});

}  // namespace host::usb
