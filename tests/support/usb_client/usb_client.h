// A plain USB client driver module for tests: libusb_test_client.so.
//
// Tests link against the target `usb_test_client` (target_link_libraries(x PRIVATE
// usb_test_client)); the bus driver's LoadLibraryW of the same file then yields the same
// loaded instance, so what the bus hands the module is visible here. Typical use:
//
//   usbclient::Config cfg;            // vendor 0x3A5C, accepts, registers the notification
//   usbclient::Configure(cfg);        // before installing; also forgets earlier records
//   host::usb::InstallClientDriver(usbclient::kModuleFile);
//   auto id = host::usb::Plug(function, desc);
//   ASSERT_TRUE(usbclient::WaitAttaches(1, 2000));
//   usbclient::Attach a = usbclient::Attaches()[0];   // a.device, a.funcs -> transfers
//   host::usb::Unplug(id);
//   ASSERT_TRUE(usbclient::WaitRemovalNotified(a.device, 2000));
//
// Every function here is thread-safe. The module registers, per Configure, one client driver
// ID with one settings record; USBInstallDriver/USBUnInstallDriver register and unregister it.
// Hooks run on the bus thread that calls the module, without any lock of this module held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace usbclient {

// The module's file name, as given to LoadLibraryW and host::usb::InstallClientDriver.
inline constexpr const char16_t* kModuleFile = u"libusb_test_client.so";

struct Config {
  std::u16string driver_id = u"USB_TEST_CLIENT";  // client driver ID registered at install
  // The settings registered by USBInstallDriver (dwCount is filled in).
  DWORD vendor = 0x3A5C;
  DWORD product = USB_NO_INFO;
  DWORD release = USB_NO_INFO;
  DWORD device_class = USB_NO_INFO;
  DWORD device_subclass = USB_NO_INFO;
  DWORD device_protocol = USB_NO_INFO;
  DWORD interface_class = USB_NO_INFO;
  DWORD interface_subclass = USB_NO_INFO;
  DWORD interface_protocol = USB_NO_INFO;
  bool accept = true;           // stored through fAcceptControl; USBDeviceAttach returns it too
  bool register_notify = true;  // registers the removal notification routine during the attach
  DWORD attach_delay_ms = 0;    // platform ms that USBDeviceAttach sleeps before returning
  // Runs inside USBDeviceAttach (after the notification is registered, before the delay).
  std::function<void(USB_HANDLE, LPCUSB_FUNCS)> on_attach;
  // Runs inside the notification routine for every code, before it returns; may block (for
  // instance until the test lets a removal go on).
  std::function<void(USB_HANDLE, DWORD code)> on_notify;
};

// Replaces the configuration and forgets every record. Call it while no attach is running.
void Configure(const Config& config);
// Forgets the records (attaches, notifications, install calls) and keeps the configuration.
void ClearRecords();

struct EndpointInfo {
  USB_ENDPOINT_DESCRIPTOR descriptor{};
};
struct InterfaceInfo {
  USB_INTERFACE_DESCRIPTOR descriptor{};
  std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};
struct ConfigInfo {
  USB_CONFIGURATION_DESCRIPTOR descriptor{};
  std::vector<InterfaceInfo> interfaces;
};
// A deep copy of what GetDeviceInfo returned during the attach.
struct DeviceInfo {
  bool present = false;  // GetDeviceInfo returned non-null
  LPCUSB_DEVICE pointer = nullptr;
  USB_DEVICE_DESCRIPTOR descriptor{};
  std::vector<ConfigInfo> configs;  // lpConfigs in order
  int active_config = -1;           // index of lpActiveConfig in configs, -1 when none
};

struct Attach {
  USB_HANDLE device = nullptr;
  LPCUSB_FUNCS funcs = nullptr;
  LPCUSB_INTERFACE interface = nullptr;  // the lpInterface argument
  bool interface_present = false;
  USB_INTERFACE_DESCRIPTOR interface_descriptor{};  // *lpInterface when present
  std::u16string driver_id;                         // szUniqueDriverId
  bool settings_present = false;
  USB_DRIVER_SETTINGS settings{};  // *lpDriverSettings
  DWORD unused = 0;                // dwUnused
  DeviceInfo info;
  DWORD thread_id = 0;             // GetCurrentThreadId() inside USBDeviceAttach
  bool notify_registered = false;  // RegisterNotificationRoutine's result
  bool accepted = false;           // what was stored through fAcceptControl
  ULONGLONG entered_ms = 0;        // host::Now() on entry and just before return
  ULONGLONG returned_ms = 0;
};

struct Notification {
  USB_HANDLE device = nullptr;  // the parameter the routine was registered with
  DWORD code = 0;
  DWORD thread_id = 0;
  ULONGLONG at_ms = 0;
  bool attach_had_returned = false;  // USBDeviceAttach for this device had returned by then
};

struct InstallCall {
  bool install = true;  // USBInstallDriver (true) or USBUnInstallDriver (false)
  std::u16string file;  // szDriverLibFile (install only)
  bool result = false;
};

std::vector<Attach> Attaches();             // completed attaches, in the order they returned
std::vector<Notification> Notifications();  // in the order they were called
std::vector<InstallCall> InstallCalls();
int DllMainAttachCount();  // DLL_PROCESS_ATTACH calls seen since the process started
int DllMainDetachCount();

// Bounded waits (platform ms); true when the condition held in time.
bool WaitAttaches(size_t count, DWORD timeout_ms);
// A notification with USB_CLOSE_DEVICE has been recorded for the device.
bool WaitRemovalNotified(USB_HANDLE device, DWORD timeout_ms);
bool WaitNotifications(size_t count, DWORD timeout_ms);

}  // namespace usbclient
