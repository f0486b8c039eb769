// The client driver module between the bus and the transport driver; see bus_shim.h.
#include "bus_shim.h"

#include <map>
#include <mutex>

#include "host/host.h"
#include "transport.h"

namespace busshim {
namespace {

constexpr const char16_t* kLynusbFile = u"liblynusb.so";

struct State {
  std::mutex mu;  // guards everything below; never held across a call to the bus or a hook
  Config config;
  LPCUSB_FUNCS real = nullptr;                // the bus's table, from the first attach
  HMODULE lynusb = nullptr;                   // held while this module is loaded
  // Later calls such as ResetPipe and AbortTransfer bring only a handle, while the counts are kept
  // per endpoint address. This map and the next turn the handle back into its endpoint.
  std::map<USB_PIPE, BYTE> pipe_endpoints;    // open pipes
  std::map<USB_TRANSFER, BYTE> transfer_eps;  // transfers not yet closed
  std::map<BYTE, Counts> counts;
};

State& S() {
  static State* s = new State;  // never destroyed: bus threads may still call in at exit
  return *s;
}

// Returns a copy, so the caller compares it with the lock already released and can then call the
// bus.
Break Fault() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().config.fault;
}

// Null until the first USBDeviceAttach has stored the table. The forwarders use the result
// unchecked, so they may run only after that, as they do when lynusb calls them from its attach
// onwards.
LPCUSB_FUNCS Real() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().real;
}

// An unknown handle gives 0, the key that also stands for the default pipe. The search uses find,
// so asking adds no entry.
BYTE PipeEndpoint(USB_PIPE pipe) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().pipe_endpoints.find(pipe);
  return it == S().pipe_endpoints.end() ? 0 : it->second;
}

BYTE TransferEndpoint(USB_TRANSFER transfer) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().transfer_eps.find(transfer);
  return it == S().transfer_eps.end() ? 0 : it->second;
}

// When this step is the chosen fault, the bus is not called at all: the driver gets NULL and a
// last error set here. The other faults that refuse a call work the same way.
LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE device) {
  if (Fault() == Break::kDeviceInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return Real()->lpGetDeviceInfo(device);
}

LPCUSB_INTERFACE FindInterface(LPCUSB_DEVICE info, UCHAR number, UCHAR alternate) {
  if (Fault() == Break::kFindInterface) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  return Real()->lpFindInterface(info, number, alternate);
}

BOOL RegisterNotificationRoutine(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
  if (Fault() == Break::kNotification) {
    SetLastError(kBrokenError);
    return FALSE;
  }
  return Real()->lpRegisterNotificationRoutine(device, routine, parameter);
}

USB_PIPE OpenPipe(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR descriptor) {
  const Break fault = Fault();
  // The direction bit is clear for OUT, so address 0x02 counts as out and 0x82 does not. A null
  // descriptor makes all three flags false, so no fault applies to it.
  const bool out = descriptor && !(descriptor->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK);
  const bool bulk =
      descriptor && (descriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK;
  const bool interrupt =
      descriptor && (descriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT;
  if (fault == Break::kOpenBulkOut && out && bulk) {
    SetLastError(kBrokenError);
    return nullptr;
  }
  USB_PIPE pipe = Real()->lpOpenPipe(device, descriptor);
  // Leaves before the map is touched, so a refused open records no pipe and arms no event failure.
  if (!pipe) return nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().pipe_endpoints[pipe] = descriptor->bEndpointAddress;
  }
  // Armed only after the bus has opened the pipe, so an event created during that open cannot use
  // up the single failure. The open itself succeeds, and the driver meets the error at its next
  // event creation.
  if ((fault == Break::kBulkOutEvent && out && bulk) || (fault == Break::kPortEvent && interrupt)) {
    host::FailNextEventCreations(1);
  }
  return pipe;
}

BOOL ClosePipe(USB_PIPE pipe) {
  {
    // The entry goes before the bus closes the pipe. Erased afterwards, it could by then belong to
    // a new pipe that another thread had opened under the same handle value.
    std::lock_guard<std::mutex> lock(S().mu);
    S().pipe_endpoints.erase(pipe);
  }
  return Real()->lpClosePipe(pipe);
}

BOOL ResetPipe(USB_PIPE pipe) {
  // Looked up before the lock below is taken, because PipeEndpoint locks the same non-recursive
  // mutex. The reset is counted whether or not the bus then accepts it.
  const BYTE ep = PipeEndpoint(pipe);
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().counts[ep].resets;
  }
  return Real()->lpResetPipe(pipe);
}

USB_TRANSFER IssueBulkTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                               DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
  const BYTE ep = PipeEndpoint(pipe);
  USB_TRANSFER transfer =
      Real()->lpIssueBulkTransfer(pipe, routine, parameter, flags, size, buffer, physical);
  // Saved at once, since the locking and the map insertions below may change the thread's last
  // error.
  const DWORD error = GetLastError();
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Counts& c = S().counts[ep];
    // Refused calls count in both fields: three calls of which the bus refuses one leave issued at
    // 3 and refused at 1. Only an accepted transfer gets an entry in the map.
    ++c.issued;
    if (!transfer) ++c.refused;
    if (transfer) S().transfer_eps[transfer] = ep;
  }
  SetLastError(error);  // the caller reads the bus's reason
  return transfer;
}

BOOL GetTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD status) {
  LPCUSB_FUNCS real = Real();
  BOOL ok = real->lpGetTransferStatus(transfer, bytes, status);
  std::function<void(USB_TRANSFER)> hook;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    // Copied under the lock and called after its release, so a hook may itself call Configure or
    // CountsFor without deadlock.
    hook = S().config.after_unfinished_status;
  }
  // Completion is asked after the status was read. A transfer still unfinished here was therefore
  // unfinished when the status was given; one that finishes in between gets no hook.
  if (ok && hook && !real->lpIsTransferComplete(transfer)) hook(transfer);
  return ok;
}

BOOL AbortTransfer(USB_TRANSFER transfer, DWORD flags) {
  // Resolved before the abort, because the transfer may be closed, and its entry erased, as soon
  // as the bus ends it. Only bulk transfers are entered in the map, so an abort of another kind
  // counts under endpoint 0.
  const BYTE ep = TransferEndpoint(transfer);
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().counts[ep].aborts;
  }
  return Real()->lpAbortTransfer(transfer, flags);
}

BOOL CloseTransfer(USB_TRANSFER transfer) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    // Erased before the bus frees the handle, for the same reason as in ClosePipe: the value may
    // be given out again at once.
    S().transfer_eps.erase(transfer);
  }
  return Real()->lpCloseTransfer(transfer);
}

// The entries the driver does not need watched go straight to the bus's.
DWORD GetUSBDVersion(LPDWORD major, LPDWORD minor) {
  return Real()->lpGetUSBDVersion(major, minor);
}
BOOL UnRegisterNotificationRoutine(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
  return Real()->lpUnRegisterNotificationRoutine(device, routine, parameter);
}
BOOL IsPipeHalted(USB_PIPE pipe, LPBOOL halted) {
  return Real()->lpIsPipeHalted(pipe, halted);
}
USB_TRANSFER IssueVendorTransfer(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                 DWORD flags, LPCUSB_DEVICE_REQUEST setup, LPVOID buffer, ULONG physical) {
  return Real()->lpIssueVendorTransfer(device, routine, parameter, flags, setup, buffer, physical);
}
USB_TRANSFER IssueControlTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                  DWORD flags, LPCVOID header, DWORD size, LPVOID buffer, ULONG physical) {
  return Real()->lpIssueControlTransfer(pipe, routine, parameter, flags, header, size, buffer, physical);
}
USB_TRANSFER IssueInterruptTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
  return Real()->lpIssueInterruptTransfer(pipe, routine, parameter, flags, size, buffer, physical);
}
BOOL IsTransferComplete(USB_TRANSFER transfer) {
  return Real()->lpIsTransferComplete(transfer);
}

// The initialisers are positional, so their order must match the members of USB_FUNCS, with the
// structure's size first. The table has static storage, and the driver may use its address for as
// long as this module is loaded.
const USB_FUNCS kShimFuncs = {
    sizeof(USB_FUNCS),
    GetUSBDVersion,
    GetDeviceInfo,
    FindInterface,
    RegisterNotificationRoutine,
    UnRegisterNotificationRoutine,
    OpenPipe,
    ClosePipe,
    ResetPipe,
    IsPipeHalted,
    IssueVendorTransfer,
    IssueControlTransfer,
    IssueBulkTransfer,
    IssueInterruptTransfer,
    IsTransferComplete,
    GetTransferStatus,
    AbortTransfer,
    CloseTransfer,
};

// lynusb's entry point `name`, from the module this one holds while it is loaded. It binds by
// name at run time, since both modules export the same names.
template <class Proc>
Proc Lynusb(const char16_t* name) {
  HMODULE module = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    module = S().lynusb;
  }
  if (!module) {
    // Loaded without the lock, since loading runs the other module's entry code. If the load
    // fails, the stored handle stays null, the caller gets a null entry point, and the next call
    // tries again.
    HMODULE loaded = LoadLibraryW(kLynusbFile);
    std::lock_guard<std::mutex> lock(S().mu);
    if (!S().lynusb) S().lynusb = loaded;
    if (S().lynusb != loaded) FreeLibrary(loaded);  // another thread was first
    module = S().lynusb;
  }
  FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

void Configure(const Config& config) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Only the configuration and the counts are replaced. The bus table, the held module and both
  // handle maps stay, because pipes and transfers that are still open must keep resolving to their
  // endpoints.
  S().config = config;
  S().counts.clear();
}

Counts CountsFor(BYTE endpoint) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().counts.find(endpoint);
  // An endpoint without any counted call reads as all zeros, and asking does not create an entry
  // for it.
  return it == S().counts.end() ? Counts{} : it->second;
}

}  // namespace busshim

LYN_EXPORT BOOL DllMain(HMODULE Module, DWORD Reason, LPVOID Reserved) {
  if (Reason != DLL_PROCESS_DETACH) return TRUE;
  HMODULE lynusb = nullptr;
  {
    std::lock_guard<std::mutex> lock(busshim::S().mu);
    // Takes the handle out under the lock and frees it after the release, so lynusb's unloading
    // never runs with the mutex held.
    lynusb = busshim::S().lynusb;
    busshim::S().lynusb = nullptr;
  }
  if (lynusb) FreeLibrary(lynusb);
  return TRUE;
}

// lynusb registers under its own client ID with the file name given here: this module's.
LYN_EXPORT BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
  auto install = busshim::Lynusb<LPUSB_INSTALL_DRIVER>(u"USBInstallDriver");
  return install && install(szDriverLibFile);
}

LYN_EXPORT BOOL USBUnInstallDriver() {
  auto uninstall = busshim::Lynusb<LPUSB_UNINSTALL_DRIVER>(u"USBUnInstallDriver");
  return uninstall && uninstall();
}

LYN_EXPORT BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
  {
    std::lock_guard<std::mutex> lock(busshim::S().mu);
    // Must be stored before the attach is passed on: lynusb calls the shim's functions from inside
    // its attach, and they forward through this pointer.
    busshim::S().real = lpUsbFuncs;  // one bus, one table
  }
  auto attach = busshim::Lynusb<LPUSB_DEVICE_ATTACH>(u"USBDeviceAttach");
  if (!attach) return FALSE;
  return attach(hDevice, &busshim::kShimFuncs, lpInterface, szUniqueDriverId, fAcceptControl,
                lpDriverSettings, dwUnused);
}
