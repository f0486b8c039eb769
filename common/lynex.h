// What more than one deliverable knows of the Lynex adapters: the model table, the registry
// layout's key and value names, the private control code and the interface values.
#pragma once

#include "lynex_wire.h"
#include "platform.h"

namespace lynex {

using wire::kVendorId;

struct Model {
  WORD ProductId;
  const WCHAR* Name;       // for people: "Lynex 760I"
  const WCHAR* DebugText;  // printed by the transport driver when it identifies the model
  BOOL Rs232;              // can take RS-232
  BOOL Rs4xx;              // can take RS-422 / RS-485
};

using wire::kLynex720;
using wire::kLynex740;
using wire::kLynex760;
using wire::kLynex760I;

inline constexpr Model kModels[] = {
    {kLynex720, TEXT("Lynex 720"), TEXT("L720 \n"), TRUE, FALSE},
    {kLynex740, TEXT("Lynex 740"), TEXT("L740 \n"), FALSE, TRUE},
    {kLynex760, TEXT("Lynex 760"), TEXT("L760 \n"), TRUE, TRUE},
    {kLynex760I, TEXT("Lynex 760I"), TEXT("L761 \n"), TRUE, TRUE},
};
constexpr DWORD kModelCount = sizeof(kModels) / sizeof(kModels[0]);

// NULL for a product ID that is not in the table.
constexpr const Model* FindModel(DWORD productId) {
  for (const Model& m : kModels)
    if (m.ProductId == productId) return &m;
  return nullptr;
}

// ---- interface values and modes ------------------------------------------------------------
// The value stored in "Interface" and carried by IOCTL_LYN_SET_INTERFACE.
constexpr DWORD kInterfaceRs232 = 0;
constexpr DWORD kInterfaceRs485TwoWire = 1;
constexpr DWORD kInterfaceRs422 = 2;
constexpr DWORD kInterfaceRs485FourWire = 3;

// The byte sent to the adapter in the port-configuration record.
constexpr BYTE kModeRs232 = 0;
constexpr BYTE kModeRs485TwoWire = 1;
constexpr BYTE kModeFourWire = 2;  // RS-422 and RS-485 four-wire share the adapter's wiring

constexpr BYTE InterfaceModeFromValue(DWORD value) {
  switch (value) {
    case kInterfaceRs485TwoWire: return kModeRs485TwoWire;
    case kInterfaceRs422:
    case kInterfaceRs485FourWire: return kModeFourWire;
    default: return kModeRs232;
  }
}

// The mode a port of this product runs in for its "Interface" value: a model without RS-422 /
// RS-485 wiring (the Lynex 720) always runs RS-232, whatever the registry holds.
constexpr BYTE InterfaceModeFor(DWORD productId, DWORD value) {
  for (const Model& m : kModels)
    if (m.ProductId == productId && !m.Rs4xx) return kModeRs232;
  return InterfaceModeFromValue(value);
}
static_assert(InterfaceModeFor(kLynex720, kInterfaceRs422) == kModeRs232);
static_assert(InterfaceModeFor(kLynex740, kInterfaceRs485FourWire) == kModeFourWire);

// The private control request that selects a port's line interface (input: a DWORD value).
constexpr DWORD IOCTL_LYN_SET_INTERFACE =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0xB4, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_LYN_SET_INTERFACE == 0x1B02D0);

// ---- registry layout (all below HKEY_LOCAL_MACHINE) ----------------------------------------
inline constexpr WCHAR kLoadClientsKey[] =
    TEXT("Drivers\\USB\\LoadClients\\14940\\Default\\Default\\LYN_USB");
inline constexpr WCHAR kDeviceKey[] = TEXT("Drivers\\USB\\ClientDrivers\\LYN_7x0");
inline constexpr WCHAR kConfigKeyFormat[] = TEXT("Drivers\\USB\\ClientDrivers\\LYN_7x0\\CONFIG\\%s");
inline constexpr WCHAR kSecondConfigKeyFormat[] = TEXT("Drivers\\USB\\ClientDrivers\\LYN_USB\\CONFIG\\%s");
inline constexpr WCHAR kActiveKeyFormat[] = TEXT("Drivers\\Active\\%d");
inline constexpr WCHAR kActiveKeyFormatBelowTen[] = TEXT("Drivers\\Active\\0%d");
inline constexpr WCHAR kClientDriverId[] = TEXT("LYN_USB");
// What the transport driver registers with the bus driver: every device of the vendor.
inline constexpr USB_DRIVER_SETTINGS kDriverSettings = {sizeof(USB_DRIVER_SETTINGS),
                                                        kVendorId,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO,
                                                        USB_NO_INFO};
inline constexpr WCHAR kPortPrefix[] = TEXT("COM");

inline constexpr WCHAR kValueDll[] = TEXT("Dll");
inline constexpr WCHAR kValuePrefix[] = TEXT("Prefix");
inline constexpr WCHAR kValueInterface[] = TEXT("Interface");
inline constexpr WCHAR kValueUsbDevice[] = TEXT("USBDevice");
inline constexpr WCHAR kValueAvailable[] = TEXT("Available");
inline constexpr WCHAR kValueKey[] = TEXT("Key");
inline constexpr WCHAR kValueName[] = TEXT("Name");
inline constexpr WCHAR kValueClientInfo[] = TEXT("ClientInfo");
inline constexpr WCHAR kValueUsbPid[] = TEXT("USBPID");
inline constexpr WCHAR kValueComNum[] = TEXT("COMNum");

constexpr DWORD kUsbDeviceFamily = 0x0700;

}  // namespace lynex
