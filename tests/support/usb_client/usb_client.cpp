// The plain test client module; see usb_client.h.
#include "usb_client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "host/host.h"

namespace usbclient {
namespace {

// One instance is shared by the exported entry points, which the bus may call on its own threads,
// and by the functions tests call. Entry points append their records under `mu` and notify `cv`,
// which is what ends the bounded waits.
struct State {
  std::mutex mu;  // guards everything below; the module's only lock, never held across a call out
  std::condition_variable cv;  // records changed
  Config config;
  std::vector<Attach> attaches;
  std::vector<Notification> notifications;
  std::vector<InstallCall> installs;
  // Filled in the same locked step as `attaches`. Entries stay until Configure or ClearRecords, so
  // after a clear a device attached earlier no longer counts as returned.
  std::set<USB_HANDLE> returned;  // devices whose USBDeviceAttach has returned
  // These two counts survive Configure and ClearRecords, unlike the records above.
  int dll_attach = 0;
  int dll_detach = 0;
};

State& S() {
  static State* s = new State;  // never destroyed: bus threads may still call in at exit
  return *s;
}

// Install and uninstall both build their settings here, so the two match only while the
// configuration is unchanged between them. The argument is the shared config, so callers hold
// `mu`.
USB_DRIVER_SETTINGS SettingsOf(const Config& c) {
  USB_DRIVER_SETTINGS s{};
  s.dwCount = sizeof(USB_DRIVER_SETTINGS);
  s.dwVendorId = c.vendor;
  s.dwProductId = c.product;
  s.dwReleaseNumber = c.release;
  s.dwDeviceClass = c.device_class;
  s.dwDeviceSubClass = c.device_subclass;
  s.dwDeviceProtocol = c.device_protocol;
  s.dwInterfaceClass = c.interface_class;
  s.dwInterfaceSubClass = c.interface_subclass;
  s.dwInterfaceProtocol = c.interface_protocol;
  return s;
}

// `pred` reads the guarded state with `mu` held, so it must use the fields of S() directly.
// Calling Attaches() or another locking accessor from it would lock the non-recursive mutex twice.
template <class Pred>
bool WaitUntil(DWORD timeout_ms, Pred pred) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  return host::WaitFor(s.cv, lock, timeout_ms, pred);
}

// Copies descriptors by value down to the endpoints, so tests can inspect them without following
// the bus's pointers. A null device leaves `present` false and `active_config` at -1, and a null
// array at some level gives an empty vector there.
DeviceInfo CopyInfo(LPCUSB_DEVICE dev) {
  DeviceInfo info;
  info.pointer = dev;
  if (!dev) return info;
  info.present = true;
  info.descriptor = dev->Descriptor;
  for (UCHAR c = 0; dev->lpConfigs && c < dev->Descriptor.bNumConfigurations; ++c) {
    const USB_CONFIGURATION& cfg = dev->lpConfigs[c];
    // The active configuration is found by address, not by its configuration value: if
    // lpActiveConfig points at lpConfigs[1], the index becomes 1.
    if (&cfg == dev->lpActiveConfig) info.active_config = c;
    ConfigInfo ci;
    ci.descriptor = cfg.Descriptor;
    for (DWORD i = 0; cfg.lpInterfaces && i < cfg.dwNumInterfaces; ++i) {
      const USB_INTERFACE& itf = cfg.lpInterfaces[i];
      InterfaceInfo ii;
      ii.descriptor = itf.Descriptor;
      for (UCHAR e = 0; itf.lpEndpoints && e < itf.Descriptor.bNumEndpoints; ++e)
        ii.endpoints.push_back(itf.lpEndpoints[e].Descriptor);
      ci.interfaces.push_back(ii);
    }
    info.configs.push_back(ci);
  }
  return info;
}

BOOL DeviceNotifyRoutine(LPVOID param, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
  State& s = S();
  auto device = static_cast<USB_HANDLE>(param);
  std::function<void(USB_HANDLE, DWORD)> hook;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Copied so that it runs without the lock: a hook may block or call Attaches(), and a
    // concurrent Configure can't destroy it while it runs.
    hook = s.config.on_notify;
  }
  if (hook) hook(device, code);
  // The record is made after the hook returns, so a wait for this notification also waits for the
  // hook, and `at_ms` includes the time it took.
  std::lock_guard<std::mutex> lock(s.mu);
  Notification n;
  n.device = device;
  n.code = code;
  n.thread_id = GetCurrentThreadId();
  n.at_ms = host::Now();
  n.attach_had_returned = s.returned.count(device) != 0;
  s.notifications.push_back(n);
  s.cv.notify_all();
  return TRUE;
}

}  // namespace

// An attach already running keeps its own copy of the old configuration and would still add its
// record after this clearing.
void Configure(const Config& config) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config = config;
  s.attaches.clear();
  s.notifications.clear();
  s.installs.clear();
  s.returned.clear();
}

void ClearRecords() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.attaches.clear();
  s.notifications.clear();
  s.installs.clear();
  s.returned.clear();
}

std::vector<Attach> Attaches() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().attaches;
}
std::vector<Notification> Notifications() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().notifications;
}
std::vector<InstallCall> InstallCalls() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().installs;
}
int DllMainAttachCount() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().dll_attach;
}
int DllMainDetachCount() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().dll_detach;
}

// `count` is a total since the last clearing, not a number of new arrivals: with one attach
// recorded, 1 returns at once and 2 waits for the next. On success Attaches()[count - 1] exists.
bool WaitAttaches(size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return S().attaches.size() >= count; });
}

// Looks through records already made as well, so a removal that came before the call is found at
// once.
bool WaitRemovalNotified(USB_HANDLE device, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] {
    for (const Notification& n : S().notifications)
      if (n.device == device && n.code == USB_CLOSE_DEVICE) return true;
    return false;
  });
}

bool WaitNotifications(size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return S().notifications.size() >= count; });
}

}  // namespace usbclient

using usbclient::S;

// Only counts; thread attach and detach reasons change neither counter.
extern "C" BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (reason == DLL_PROCESS_ATTACH) ++S().dll_attach;
  if (reason == DLL_PROCESS_DETACH) ++S().dll_detach;
  return TRUE;
}

// Copies what it needs under the lock and registers without it. The ID goes first, and the
// settings are attempted only if that succeeded; either way the call is recorded with its result.
extern "C" BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
  usbclient::State& s = S();
  std::u16string id;
  USB_DRIVER_SETTINGS settings;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    id = s.config.driver_id;
    settings = usbclient::SettingsOf(s.config);
  }
  BOOL ok = RegisterClientDriverID(id.c_str());
  if (ok) ok = RegisterClientSettings(szDriverLibFile, id.c_str(), nullptr, &settings);
  std::lock_guard<std::mutex> lock(s.mu);
  s.installs.push_back(
      {true, szDriverLibFile ? std::u16string(szDriverLibFile) : std::u16string(), ok != FALSE});
  s.cv.notify_all();
  return ok;
}

extern "C" BOOL USBUnInstallDriver() {
  usbclient::State& s = S();
  std::u16string id;
  USB_DRIVER_SETTINGS settings;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    id = s.config.driver_id;
    settings = usbclient::SettingsOf(s.config);
  }
  BOOL a = UnRegisterClientSettings(id.c_str(), nullptr, &settings);
  // Undoes the install in reverse order, and runs even when removing the settings failed; the
  // result is TRUE only if both succeeded.
  BOOL b = UnRegisterClientDriverID(id.c_str());
  BOOL ok = a && b;
  std::lock_guard<std::mutex> lock(s.mu);
  s.installs.push_back({false, std::u16string(), ok != FALSE});
  s.cv.notify_all();
  return ok;
}

// Works from a snapshot of the configuration, so a Configure during the hook or the delay doesn't
// change this attach's answer. A refused attach is recorded too, with `accepted` false.
extern "C" BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
  usbclient::State& s = S();
  usbclient::Config config;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    config = s.config;
  }
  usbclient::Attach a;
  a.entered_ms = host::Now();
  a.device = hDevice;
  a.funcs = lpUsbFuncs;
  a.interface = lpInterface;
  if (lpInterface) {
    a.interface_present = true;
    a.interface_descriptor = lpInterface->Descriptor;
  }
  if (szUniqueDriverId) a.driver_id = szUniqueDriverId;
  if (lpDriverSettings) {
    a.settings_present = true;
    a.settings = *lpDriverSettings;
  }
  a.unused = dwUnused;
  a.thread_id = GetCurrentThreadId();
  if (lpUsbFuncs && lpUsbFuncs->lpGetDeviceInfo)
    a.info = usbclient::CopyInfo(lpUsbFuncs->lpGetDeviceInfo(hDevice));
  // Registered before the hook and the delay, so a removal can be notified while this attach is
  // still running. The handle is passed as the parameter, which DeviceNotifyRoutine casts back to
  // name the device.
  if (config.register_notify && lpUsbFuncs && lpUsbFuncs->lpRegisterNotificationRoutine)
    a.notify_registered =
        lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, usbclient::DeviceNotifyRoutine, hDevice);
  if (config.on_attach) config.on_attach(hDevice, lpUsbFuncs);
  if (config.attach_delay_ms) Sleep(config.attach_delay_ms);
  a.accepted = config.accept;
  if (fAcceptControl) *fAcceptControl = config.accept ? TRUE : FALSE;
  a.returned_ms = host::Now();
  // Recorded just before returning: a notification that sees `returned` set may only come
  // from a bus that waited for this return (the window is the few instructions below).
  std::lock_guard<std::mutex> lock(s.mu);
  // Both inserts share one locked step, so a test woken by WaitAttaches never sees the record
  // without the `returned` entry.
  s.returned.insert(hDevice);
  s.attaches.push_back(a);
  s.cv.notify_all();
  return config.accept ? TRUE : FALSE;
}
