// Host-side controls of the device manager, for tests and tools.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace host::devmgr {

// One device as the device manager sees it. Devices whose <Prefix>_Init is still running are
// not listed; a device being deactivated is listed with `removing` set until it is gone.
struct Device {
  HANDLE handle = nullptr;     // what ActivateDevice returned
  std::u16string device_key;   // "Key" of the active key
  std::u16string active_key;   // "Drivers\Active\NN"
  std::u16string legacy_name;  // "COM3:", empty when the device has none
  std::u16string device_name;  // "$device\COM3"
  DWORD index = 0;             // the number in both names
  DWORD_PTR client_info = 0;   // as given to ActivateDevice
  DWORD_PTR context = 0;       // what <Prefix>_Init returned
  bool removing = false;       // DeactivateDevice has begun
  int cpu = -1;                // where its activation ran, when placed (host/placement.h); -1: not
};

// In activation order.
std::vector<Device> Devices();
// The device with this legacy name or device name (either path form, any case).
bool FindDevice(std::u16string_view name, Device* out);

// While on, devices activated from now on get no legacy name: no "Name" in their active key,
// an empty szLegacyName, and no open by "COMn:". Reset turns it off.
void WithholdLegacyNames(bool on);

// Waits (platform ms) until pred holds for the device list; true when it did. pred runs with
// the device manager's list locked, so it must not call the device manager.
bool WaitDevices(const std::function<bool(const std::vector<Device>&)>& pred, DWORD timeout_ms);
// Waits until a device with this legacy or device name is active (and not being removed).
bool WaitForPort(std::u16string_view name, DWORD timeout_ms);

// The steps of a DeactivateDevice, for tests that line another thread up with one of them.
enum class DeactivationStep {
  kClosingHandles,   // the device refuses calls; its open handles are about to be closed
  kWaitingForCalls,  // about to wait for the calls still inside the driver
  kDeinit,           // about to call <Prefix>_Deinit
  kJoining,          // a deactivation of the device is under way: about to wait for its end
};
// Runs on the deactivating thread at each step, with no lock of the device manager held (it
// may block, or unplug an adapter). Empty: none. Reset removes it.
using DeactivationHook = std::function<void(DeactivationStep step, HANDLE device)>;
void OnDeactivation(DeactivationHook hook);

}  // namespace host::devmgr
