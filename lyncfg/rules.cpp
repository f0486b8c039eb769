// The utility's small rules: the notification token, interface texts and list positions, model
// labels, and the names it builds.
#include "lyncfg.h"

const WCHAR* const InterfaceTexts[4] = {TEXT("RS-232"), TEXT("RS-485 2W"), TEXT("RS-422"), TEXT("RS-485 4W")};

namespace {

// "nkown" is the utility's own text, which users and their scripts read: it is not corrected.
const WCHAR UnknownModelLabel[] = TEXT("%s  Lynex nkown");

}  // namespace

BOOL IsNotificationToken(LPCWSTR CommandLine, LPCWSTR* Rest) {
  WCHAR Token[kTokenChars + 1];
  int Length = 0;
  while (Length < kTokenChars && CommandLine[Length] > 0x20) {
    Token[Length] = CommandLine[Length];
    ++Length;
  }
  Token[Length] = 0;
  *Rest = CommandLine + Length;
  return _wcsicmp(Token, APP_RUN_TO_HANDLE_NOTIFICATION) == 0;
}

DWORD InterfaceFromText(LPCWSTR Text) {
  for (DWORD Value = lynex::kInterfaceRs485TwoWire; Value <= lynex::kInterfaceRs485FourWire; ++Value)
    if (wcscmp(Text, InterfaceTexts[Value]) == 0) return Value;
  return lynex::kInterfaceRs232;
}

int InterfacePosition(DWORD Value, DWORD Model) {
  if (!lynex::TakesRs4xx(Model)) return 0;                            // RS-232 alone is listed
  if (!lynex::TakesRs232(Model)) return static_cast<int>(Value) - 1;  // RS-232 is not listed
  return static_cast<int>(Value);
}

void ModelLabel(DWORD Model, LPCWSTR Port, WCHAR* Label, size_t Capacity) {
  if (const lynex::Model* Known = lynex::FindModel(Model))
    StringCchPrintfW(Label, Capacity, TEXT("%s --%s"), Known->Name, Port);
  else
    StringCchPrintfW(Label, Capacity, UnknownModelLabel, Port);
}

BOOL ActiveKeyPath(int Number, WCHAR* Path, size_t Capacity) {
  LPCWSTR Format = Number < 10 ? lynex::kActiveKeyFormatBelowTen : lynex::kActiveKeyFormat;
  return SUCCEEDED(StringCchPrintfW(Path, Capacity, Format, Number));
}

BOOL PortDevicePath(LPCWSTR Port, WCHAR* Path, size_t Capacity) {
  WCHAR Name[kPortNameChars];
  if (FAILED(StringCchCopyW(Name, kPortNameChars, Port))) return FALSE;
  const size_t Length = wcslen(Name);
  if (Length > 0) Name[Length - 1] = 0;  // the colon
  return DeviceNamePath(Name, Path, Capacity);
}

BOOL DeviceNamePath(LPCWSTR DeviceName, WCHAR* Path, size_t Capacity) {
  return SUCCEEDED(StringCchPrintfW(Path, Capacity, TEXT("$device/%s"), DeviceName));
}

BOOL ComNumberOfName(LPCWSTR Name, DWORD* Number) {
  const size_t Prefix = wcslen(lynex::kPortPrefix);
  if (wcsncmp(Name, lynex::kPortPrefix, Prefix) != 0) return FALSE;
  DWORD Value = 0;
  LPCWSTR Digit = Name + Prefix;
  if (*Digit < TEXT('0') || *Digit > TEXT('9')) return FALSE;
  for (; *Digit >= TEXT('0') && *Digit <= TEXT('9'); ++Digit) {
    Value = Value * 10 + static_cast<DWORD>(*Digit - TEXT('0'));
    if (Value > kComNumbers) return FALSE;  // no name the utility gives
  }
  if (Digit[0] != TEXT(':') || Digit[1] != 0) return FALSE;
  *Number = Value;
  return TRUE;
}
