// The tests' and tools' controls of the simulated USB bus: the bus as a whole, client
// installation, the trace, the capture and fault injection. A device model uses only
// host/usb_device.h; its build does not see this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "host/usb_device.h"
#include "platform.h"

namespace host::usb {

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
// Faults each device plugged from now on starts with, as if injected before its attach began,
// so that they reach the attach's own transfers however fast it runs; until ClearArrivalFaults
// or host::Reset().
void InjectArrivalFault(const Fault& fault);
void ClearArrivalFaults();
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
