// The device side of the simulated USB bus, and its controls for tests.
//
// A device model (a Function) is plugged in with its descriptors. The bus driver offers it to
// the client driver registered for its vendor on a bus thread, and from then on carries the
// client's transfers to the Function. The Function never blocks: an IN endpoint with no data,
// or an OUT endpoint with no room, answers "pending" and calls Ready() when that changes, and
// the bus tries the endpoint's oldest pending transfer again.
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

// The device model. The bus calls it on its own threads, never with a bus lock held, and may
// call it for different endpoints at the same time; each call returns promptly.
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
  // The bus has finished the removal of this device (after the client's notification).
  virtual void Detached() {}
};

// Arrival: returns at once; the attach runs on a bus thread. Returns the new device's id.
DeviceId Plug(std::shared_ptr<Function> function, const DeviceSpec& desc);
// Removal: returns at once. Pending transfers end with USB_DEVICE_NOT_RESPONDING_ERROR, new
// ones are refused (NULL, last error ERROR_DEVICE_NOT_CONNECTED), then the client's
// notification routine is called with USB_CLOSE_DEVICE on a bus thread (never before its
// USBDeviceAttach has returned). Safe to call from inside a Function callback; the transfer
// that callback serves then ends with USB_DEVICE_NOT_RESPONDING_ERROR too.
void Unplug(DeviceId id);
// The device has data for an IN endpoint, or room on an OUT endpoint. Safe from any thread,
// including inside a Function callback.
void Ready(DeviceId id, BYTE ep);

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
// went to the device. The last 16384 transfers are kept; the trace outlives the device.
std::vector<TraceEntry> Trace(DeviceId id);
void ClearTrace(DeviceId id);

// ---- fault injection ----------------------------------------------------------------------
struct Fault {
  enum Kind {
    kStall,         // completes with USB_STALL_ERROR and no bytes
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
// Lets transfers held by kNoCompletion on the endpoint go on to the device.
void ReleaseHeld(DeviceId id, BYTE endpoint);

}  // namespace host::usb
