// Stream calls: CreateFileW, ReadFile, WriteFile, DeviceIoControl and CloseHandle on an open
// device. An open device is a kernel object in the kernel's handle table, so a handle closed
// while another thread is inside a call on it stays alive until that call has returned.
#include "devmgr/devmgr.h"
#include "kernel/kernel_handles.h"

namespace devmgr {
namespace {

// Longest name CreateFileW looks at: the device path of a prefix with a 10-digit index.
constexpr size_t kMaxOpenName = 32;

struct Stream : kern::Object {
  Stream(std::shared_ptr<Device> d, std::shared_ptr<OwedClose> open)
      : Object(kern::Kind::kStream, true),
        device(std::move(d)),
        owed(std::move(open)),
        context(owed->context) {}

  // A handle whose device has been deactivated was closed by that deactivation already, and the
  // driver is not called again: it may have freed the context.
  void Closed() override {
    {
      std::lock_guard<std::mutex> lock(device->mu);
      closed = true;
    }
    plat::Live().stream_handles.fetch_sub(1);
    if (!TakeClose(*device, *owed)) return;
    device->entry.close(context);
    LeaveDriver(*device);
  }

  const std::shared_ptr<Device> device;
  const std::shared_ptr<OwedClose> owed;
  const DWORD_PTR context;  // what <Prefix>_Open returned
  bool closed = false;      // guarded by device->mu: the handle has left the table
};

std::shared_ptr<Stream> Lookup(HANDLE h) {
  std::shared_ptr<Stream> s = kern::LookupAs<Stream>(h, kern::Kind::kStream);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

bool Refuse(DWORD error) {
  SetLastError(error);
  return false;
}

// The platform's guard in front of the driver's own checks: a buffer that is given must be
// usable for its whole length. NULL goes through, for the driver to judge.
bool Readable(const void* p, DWORD length) {
  return !p || !IsBadReadPtr(p, length) || Refuse(ERROR_INVALID_PARAMETER);
}
bool Writable(void* p, DWORD length) {
  return !p || !IsBadWritePtr(p, length) || Refuse(ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace devmgr

using devmgr::Call;
using devmgr::Stream;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  std::u16string name;
  switch (devmgr::CopyCallerString(lpFileName, devmgr::kMaxOpenName, &name)) {
    case devmgr::Copied::kOk: break;
    case devmgr::Copied::kUnreadable: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    // Too long to be a device's name is no device's name.
    case devmgr::Copied::kTooLong: SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<devmgr::Device> d = devmgr::FindActive(name);
  if (!d) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Call call(*d);
  if (!call.entered()) return INVALID_HANDLE_VALUE;
  const DWORD_PTR open = d->entry.open(d->context, dwDesiredAccess, dwShareMode);
  if (!open) return INVALID_HANDLE_VALUE;  // with the driver's last error
  auto owed = std::make_shared<devmgr::OwedClose>(open);
  // The deactivation that began meanwhile has closed the handles it found; this one it did not.
  if (!devmgr::AddOpen(*d, owed)) {
    d->entry.close(open);
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = kern::InsertHandle(std::make_shared<Stream>(d, std::move(owed)));
  plat::Live().stream_handles.fetch_add(1);
  return h;
}

namespace devmgr {
namespace {

// What every call on an open device does first: the handle, the device's state, and the
// overlapped I/O the platform does not have. `f` runs counted as inside the driver.
template <class F>
BOOL OnStream(HANDLE h, LPOVERLAPPED overlapped, F f) {
  std::shared_ptr<Stream> s = Lookup(h);
  if (!s) return FALSE;
  Call call(*s->device, &s->closed);
  if (!call.entered()) return FALSE;
  if (overlapped) return Refuse(ERROR_INVALID_PARAMETER);
  return f(*s);
}

// A read or write: the driver's count, or FALSE for its 0xFFFFFFFF.
template <class F>
BOOL Transfer(LPDWORD count, F io) {
  if (count) *count = 0;
  const DWORD done = io();
  if (done == 0xFFFFFFFFu) return FALSE;
  if (count) *count = done;
  return TRUE;
}

}  // namespace
}  // namespace devmgr

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  return devmgr::OnStream(hFile, lpOverlapped, [&](Stream& s) {
    if (!devmgr::Writable(lpNumberOfBytesRead, sizeof(DWORD)) ||
        !devmgr::Writable(lpBuffer, nNumberOfBytesToRead))
      return FALSE;
    return devmgr::Transfer(lpNumberOfBytesRead,
                            [&] { return s.device->entry.read(s.context, lpBuffer, nNumberOfBytesToRead); });
  });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  return devmgr::OnStream(hFile, lpOverlapped, [&](Stream& s) {
    if (!devmgr::Writable(lpNumberOfBytesWritten, sizeof(DWORD)) ||
        !devmgr::Readable(lpBuffer, nNumberOfBytesToWrite))
      return FALSE;
    return devmgr::Transfer(lpNumberOfBytesWritten, [&] {
      return s.device->entry.write(s.context, lpBuffer, nNumberOfBytesToWrite);
    });
  });
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  return devmgr::OnStream(hDevice, lpOverlapped, [&](Stream& s) {
    if (!devmgr::Readable(lpInBuffer, nInBufferSize) || !devmgr::Writable(lpOutBuffer, nOutBufferSize) ||
        !devmgr::Writable(lpBytesReturned, sizeof(DWORD)))
      return FALSE;
    return s.device->entry.io_control(s.context, dwIoControlCode, static_cast<PBYTE>(lpInBuffer),
                                      nInBufferSize, static_cast<PBYTE>(lpOutBuffer), nOutBufferSize,
                                      lpBytesReturned);
  });
}
