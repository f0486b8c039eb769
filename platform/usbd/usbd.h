// What the parts of the bus driver share: the bus state, the device, pipe and transfer
// records and the handle encoding. The threading model and the lock are described in bus.cpp,
// which lists the files the bus driver is made of.
#pragma once

#include <atomic>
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
  bool held = false;            // kept from the device by an injected fault
  bool stall = false;           // completes with a stall when it reaches the device
  // Set when the routine is taken to run (under the bus lock) and cleared, with release order,
  // the moment it returns, before its thread takes the lock again: a CloseTransfer that finds
  // the routine running reads it without the lock for a short look before it blocks.
  std::atomic<bool> in_routine{false};
  std::uint64_t trace_seq = 0;
  // Threads waiting on cv: the synchronous issuer (for done) and CloseTransfer callers (for the
  // routine's return). Only this transfer's own waiters ever wait on it, so a completion wakes
  // nobody else.
  int waiters = 0;
  std::condition_variable cv;
};

struct Endpoint {
  BYTE address = 0;
  BYTE type = USB_ENDPOINT_TYPE_CONTROL;
  // Interrupt IN: the polling interval, and the platform time before which the endpoint is not
  // offered again (a host controller polls it once per interval, NAKed polls included).
  std::int64_t interval_ns = 0;
  std::int64_t next_poll_ns = 0;
  std::deque<std::shared_ptr<Transfer>> queue;  // issue order; the head is the one offered
  bool scheduled = false;                       // listed in Device::ready or Device::polls
  bool busy = false;                            // a Function call on this endpoint is in progress
  bool offer_again = false;                     // the head is to be offered again once that call has returned
  bool halted = false;  // a transfer ended with a stall; until ResetPipe or a clear-halt request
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
// must not grow without bound, nor a run that plugs thousands; tests look at far fewer
// transfers than this.
using host::usb::kGoneTraceLimit;
using host::usb::kTraceLimit;

struct Device : std::enable_shared_from_this<Device> {
  DeviceId id = 0;
  BYTE address = 0;  // on the bus, 1..127; given at Plug, free again once the device is gone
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
  bool declining = false;    // a client declined: its transfers are being ended, new ones refused
  bool notifying = false;    // the removal notification has begun
  HMODULE module = nullptr;  // the accepting client's module, kept until the removal ends
  // What the lifecycle thread is waiting for, for host::Reset's report of a removal that hangs.
  const char* life_wait = "the client's USBDeviceAttach to return";

  std::map<BYTE, Endpoint> pipes_by_ep;               // every endpoint of the active configuration, and 0
  std::deque<BYTE> ready;                             // endpoints whose head the service thread should offer
  std::vector<BYTE> polls;                            // interrupt endpoints waiting for their next poll
  std::deque<std::shared_ptr<Transfer>> completions;  // routines left to the completion thread, in order
  // The transfer whose routine runs right now: on the completion thread, or on the thread that
  // completed the transfer when nothing else was queued or running (one routine at a time).
  std::shared_ptr<Transfer> running;
  DWORD running_thread = 0;  // platform thread id of the thread running it
  int calls = 0;             // Function calls in progress, on any thread
  std::vector<NotifyEntry> notify;
  std::vector<FaultState> faults;
  std::deque<host::usb::TraceEntry> trace;  // at most kTraceLimit entries, the oldest dropped
  std::uint64_t trace_base = 0;             // sequence number of trace[0]
  std::uint64_t trace_next = 0;             // sequence number of the next transfer
  bool stop_workers = false;

  std::condition_variable service_cv;     // ready, polls or stop_workers changed
  std::condition_variable completion_cv;  // completions or stop_workers changed
  std::condition_variable life_cv;        // removing, the routine queue drained, or calls ended

  std::thread life, service, completion;
};

struct Bus {
  // The bus driver's one lock. Guards everything reachable from here: the tables, every
  // Device, Pipe and Transfer field, queues, traces and faults. No platform call, client
  // routine or Function runs while it is held (the registry is read without it); the only
  // locks taken inside it are leaves: the platform clock's and the captures' (capture.cpp).
  std::mutex mu;
  std::condition_variable phase_cv;                     // a device's phase changed
  std::condition_variable trace_cv;                     // a trace entry was added or finished
  std::map<DeviceId, std::shared_ptr<Device>> devices;  // not yet gone
  std::unordered_map<std::uint64_t, std::shared_ptr<Pipe>> pipes;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;  // not yet closed
  std::map<DeviceId, std::deque<host::usb::TraceEntry>> gone_traces;
  std::deque<DeviceId> gone_order;  // the devices of gone_traces (none empty), earliest removed first
  size_t gone_entries = 0;          // entries in gone_traces, at most kGoneTraceLimit
  long notifications = 0;           // notification registrations of the devices in `devices`
  std::vector<host::usb::Fault> arrival_faults;  // each plugged device starts with these
  DeviceId next_id = 1;
  BYTE next_address = 1;  // where the search for a free address starts
  std::uint64_t next_serial = 1;
};

// Wake-ups decided under Bus::mu and given once it has been released, so that a woken thread
// does not run straight into the lock its waker still holds. Declared before the lock it goes
// with, it delivers whatever is left when it goes out of scope, after the lock.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { Deliver(); }

  void Waiters(const std::shared_ptr<Transfer>& t) { transfers_.push_back(t); }
  // The context that owns these wake-ups serves `t` on thread `self` and will run its routine
  // there (RunHereLocked) should it complete meanwhile while it is the device's next routine.
  void AllowHere(const std::shared_ptr<Transfer>& t, DWORD self) {
    here_ = t.get();
    here_thread_ = self;
  }
  // Called by CompleteLocked: takes `t`'s routine for this context when allowed.
  bool ClaimHere(Device& d, const std::shared_ptr<Transfer>& t);
  // The routine claimed for this context, handed over once.
  std::shared_ptr<Transfer> TakeClaimed() { return std::move(claimed_); }
  void Service(Device& d) { Slot(d).service = true; }
  void Completion(Device& d) { Slot(d).completion = true; }
  void Life(Device& d) { Slot(d).life = true; }
  void Trace() { trace_ = true; }
  bool Empty() const { return transfers_.empty() && devices_.empty() && !trace_; }
  // Called without Bus::mu.
  void Deliver();

 private:
  struct DeviceWakes {
    std::shared_ptr<Device> device;
    bool service = false, completion = false, life = false;
  };
  DeviceWakes& Slot(Device& d);
  std::vector<std::shared_ptr<Transfer>> transfers_;
  std::vector<DeviceWakes> devices_;
  bool trace_ = false;
  const Transfer* here_ = nullptr;  // compared only, never followed
  DWORD here_thread_ = 0;
  std::shared_ptr<Transfer> claimed_;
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
std::shared_ptr<Device> FindById(Bus& bus, DeviceId id);  // null once the device is gone
void CompleteLocked(Bus& bus, const std::shared_ptr<Transfer>& t, DWORD status, bool cancelled, Wakes& w);
void UnplugLocked(Bus& bus, Device& d, Wakes& w);
// Lists the endpoint for the service thread, which offers its head transfer.
void KickLocked(Device& d, Endpoint& ep, Wakes& w);
// Offers the endpoint's head transfer now, on the calling thread: ends it at once when the
// endpoint is halted or a fault says so, lists the endpoint for its next poll when an interrupt
// endpoint is not due yet, or else calls the Function with the lock released (delivering `w`
// first) and applies its answer. Returns with the lock held.
void OfferLocked(std::unique_lock<std::mutex>& lock, Bus& bus, Device& d, Endpoint& ep, Wakes& w);
// Runs the routine `w` claimed (Wakes::AllowHere), if any, on the calling thread with the lock
// released; returns with the lock held.
void RunHereLocked(std::unique_lock<std::mutex>& lock, Wakes& w);
// Runs the routine of `t`, whose run the caller has taken (ClaimRoutineLocked), with the lock
// released, and frees the device's routine slot; returns with the lock held.
void RunRoutineLocked(std::unique_lock<std::mutex>& lock, Device& d, const std::shared_ptr<Transfer>& t,
                      Wakes& w);
void ClaimRoutineLocked(Device& d, const std::shared_ptr<Transfer>& t, DWORD thread);
// False inside a Function call or a notify routine: a routine completed there is left to the
// completion thread (no client code inside the model's call, no routine nested in another).
bool RoutinesMayRunHere();
bool InFunctionCall();  // this thread is inside a call of a device's Function
// Ends a halt (ResetPipe, a clear-halt request) and lets the endpoint's queue go on.
void ClearHaltLocked(Device& d, Endpoint& ep, Wakes& w);
// Mirrors the table sizes into the platform's live counters.
void PublishCountsLocked(Bus& bus);
// Moves an interrupt endpoint's polls that are due to the ready list; returns the platform time
// of the earliest one still to come, 0 when there is none.
std::int64_t DuePollsLocked(Device& d);

// Descriptors (descriptors.cpp): the device information and endpoint records, from d.desc.
void BuildInfo(Device& d);
LPCUSB_INTERFACE FirstInterface(const Device& d);  // of the active configuration; null if none

// A device's threads (device_threads.cpp), started by Plug; each holds the device record.
void LifeMain(std::shared_ptr<Device> dev);
void ServiceMain(std::shared_ptr<Device> dev);
void CompletionMain(std::shared_ptr<Device> dev);
// Stops the service and completion threads of a device whose start did not complete.
void StopThreads(Device& d);

// The next free address after the last one given (address.cpp); 0 when all 127 are taken.
BYTE TakeAddressLocked(Bus& bus);

// Capture (capture.cpp). The hooks are called with the bus lock held, right where the trace
// records the same moment, and only when CaptureActive(): one relaxed load when nobody
// captures. They copy the event into each capture's queue (under the capture's own leaf lock)
// and return; the observers run later on the captures' threads.
extern std::atomic<bool> capture_active;
inline bool CaptureActive() {
  return capture_active.load(std::memory_order_relaxed);
}
void CaptureSubmitLocked(const Transfer& t);
void CaptureCompleteLocked(const Transfer& t, bool cancelled);
// A transfer the bus refused to issue (issue call returned NULL with `error`).
void CaptureRefusedLocked(const Device& d, host::usb::Kind kind, BYTE endpoint, bool in,
                          const USB_DEVICE_REQUEST& setup, DWORD flags, DWORD length, DWORD error);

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
