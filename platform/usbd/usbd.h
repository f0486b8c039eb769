// What the parts of the bus driver share: the bus state, the device, pipe and transfer
// records and the handle encoding. The threading model and the lock are described in bus.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/usb.h"
#include "platform.h"

namespace usbd {

using host::usb::DeviceId;
using host::usb::Phase;

struct Device;
struct Pipe;

struct Transfer {
  std::uint64_t serial = 0;
  std::shared_ptr<Device> device;
  std::shared_ptr<Pipe> pipe;  // null on the default pipe
  host::usb::Kind kind = host::usb::Kind::kBulk;
  BYTE endpoint = 0;
  bool in = false;
  DWORD flags = 0;
  USB_DEVICE_REQUEST setup{};
  BYTE* client_buffer = nullptr;  // the client's; written only at completion, under the bus lock
  DWORD length = 0;
  // The Function works on this copy, never on the client's buffer, so that a cancelled
  // transfer whose buffer the client has already reused cannot be written by a late device.
  std::vector<BYTE> data;
  DWORD offset = 0;     // OUT: bytes the device has taken so far
  DWORD out_limit = 0;  // OUT: bytes the device takes before the transfer completes
  LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
  LPVOID parameter = nullptr;
  bool done = false;
  DWORD status = USB_NOT_COMPLETE_ERROR;
  DWORD transferred = 0;
  bool closed = false;          // CloseTransfer has released the handle
  bool routine_queued = false;  // waiting on the completion thread
  bool in_service = false;      // offered to the Function right now
  bool held = false;            // kept from the device by an injected fault
  bool stall = false;           // completes with a stall when it reaches the device
  std::uint64_t trace_seq = 0;
};

struct Endpoint {
  BYTE address = 0;
  BYTE type = USB_ENDPOINT_TYPE_CONTROL;
  std::deque<std::shared_ptr<Transfer>> queue;  // issue order; the head is the one offered
  bool ready = false;                           // listed in Device::ready
  bool halted = false;                          // the last transfer ended with a stall
};

struct Pipe {
  std::uint64_t serial = 0;
  std::shared_ptr<Device> device;
  BYTE endpoint = 0;
  bool open = true;
};

struct FaultState {
  host::usb::Fault fault;
  DWORD seen = 0;  // transfers on the endpoint since the injection
};

struct NotifyEntry {
  LPDEVICE_NOTIFY_ROUTINE routine;
  LPVOID parameter;
};

// A device that streams for hours (the simulator's reader issues a read after every packet)
// must not grow without bound; tests look at far fewer transfers than this.
constexpr size_t kTraceLimit = 16384;

struct Device {
  DeviceId id = 0;
  host::usb::DeviceSpec desc;
  std::shared_ptr<host::usb::Function> function;  // dropped when the device is gone

  // The device information lent through GetDeviceInfo; built at arrival, never changed.
  USB_DEVICE info{};
  std::vector<USB_CONFIGURATION> configs;
  std::vector<std::vector<USB_INTERFACE>> interfaces;             // per configuration
  std::vector<std::vector<std::vector<USB_ENDPOINT>>> endpoints;  // per configuration, interface

  Phase phase = Phase::kArriving;
  bool removing = false;
  bool attach_returned = false;
  bool accepted = false;
  bool notifying = false;    // the removal notification has begun
  HMODULE module = nullptr;  // the accepting client's module, kept until the removal ends

  std::map<BYTE, Endpoint> pipes_by_ep;               // every endpoint of the active configuration, and 0
  std::deque<BYTE> ready;                             // endpoints whose head the service thread should offer
  std::deque<std::shared_ptr<Transfer>> completions;  // routines to run, in completion order
  std::shared_ptr<Transfer> running;                  // the transfer whose routine runs right now
  DWORD running_thread = 0;                           // platform thread id of the completion thread
  std::vector<NotifyEntry> notify;
  std::vector<FaultState> faults;
  std::deque<host::usb::TraceEntry> trace;  // at most kTraceLimit entries, the oldest dropped
  std::uint64_t trace_base = 0;             // sequence number of trace[0]
  std::uint64_t trace_next = 0;             // sequence number of the next transfer
  bool stop_workers = false;

  std::condition_variable service_cv;     // ready or stop_workers changed
  std::condition_variable completion_cv;  // completions or stop_workers changed
  std::condition_variable done_cv;        // a transfer finished, or a routine returned
  std::condition_variable life_cv;        // removing changed

  std::thread life, service, completion;
};

struct Bus {
  // The bus driver's one lock. Guards everything reachable from here: the tables, every
  // Device, Pipe and Transfer field, queues, traces and faults. It is a leaf: no platform
  // call, client routine or Function runs while it is held (the registry is read without it).
  std::mutex mu;
  std::condition_variable phase_cv;                     // a device's phase changed
  std::map<DeviceId, std::shared_ptr<Device>> devices;  // not yet gone
  std::unordered_map<std::uint64_t, std::shared_ptr<Pipe>> pipes;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
  std::map<DeviceId, std::deque<host::usb::TraceEntry>> gone_traces;
  DeviceId next_id = 1;
  std::uint64_t next_serial = 1;
};

Bus& TheBus();

// Handles carry a tag in their top bits and a never-reused serial below, so that a stale or
// foreign value is recognised by a table lookup instead of being dereferenced.
enum class Tag : std::uint64_t { kDevice = 0xD5B0, kPipe = 0xD5B1, kTransfer = 0xD5B2 };
inline void* EncodeHandle(Tag tag, std::uint64_t serial) {
  return reinterpret_cast<void*>(
      static_cast<std::uintptr_t>((static_cast<std::uint64_t>(tag) << 48) | serial));
}
inline bool DecodeHandle(const void* h, Tag tag, std::uint64_t* serial) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
  if ((v >> 48) != static_cast<std::uint64_t>(tag)) return false;
  *serial = v & ((std::uint64_t{1} << 48) - 1);
  return true;
}

// Called with the bus lock held.
std::shared_ptr<Device> FindDeviceLocked(USB_HANDLE h);
void CompleteLocked(Bus& bus, const std::shared_ptr<Transfer>& t, DWORD status, bool cancelled);
void UnplugLocked(Bus& bus, Device& d);
void KickLocked(Device& d, Endpoint& ep);

// A module export as the function type it has (void(*)() is the neutral pointer type).
template <class Fn>
Fn ProcAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Registration records, read at arrival (registration.cpp).
struct Candidate {
  std::u16string driver_id;
  std::u16string dll;
  USB_DRIVER_SETTINGS settings{};
};
std::vector<Candidate> FindClients(const host::usb::DeviceSpec& desc);

// The function table lent to every client (funcs.cpp).
extern const USB_FUNCS kFuncs;

}  // namespace usbd
