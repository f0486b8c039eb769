// The utility's registry access: the active keys of the device manager and the ports'
// configuration keys, all below HKEY_LOCAL_MACHINE.
#include "lyncfg.h"

// Opens, reads and writes the registry keys the dialog code works on, and opens a port's device. A
// save or a change of port walks the numbered active keys with NextActiveKeyNamed, which opens
// them through OpenActiveKey, compares names read by ReadPortName and hands back the matching key.
// A null key means that nothing was opened; whoever receives a key must close it.
HKEY OpenActiveKey(int Number) {
  WCHAR Path[MAX_PATH];
  HKEY Key = nullptr;
  if (!ActiveKeyPath(Number, Path, MAX_PATH)) return nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_ALL_ACCESS, &Key) != ERROR_SUCCESS) return nullptr;
  return Key;
}

namespace {

// A REG_SZ value that fits `Chars` characters with its terminator (which the stored value may
// lack): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or another error for a value that does not fit
// or is no string.
LONG ReadString(HKEY Key, LPCWSTR Value, WCHAR* Text, DWORD Chars) {
  DWORD Type = 0;
  DWORD Size = Chars * sizeof(WCHAR);
  const LONG Result = RegQueryValueExW(Key, Value, nullptr, &Type, reinterpret_cast<BYTE*>(Text), &Size);
  if (Result != ERROR_SUCCESS) return Result;
  if (Type != REG_SZ) return ERROR_INVALID_PARAMETER;
  const DWORD Length = Size / sizeof(WCHAR);
  // The stored size counts a terminator if there is one. With Chars at 8, seven unterminated
  // characters get theirs at Text[7], while eight leave no room and give ERROR_MORE_DATA. An empty
  // value skips the look at Text[Length - 1] and becomes an empty string.
  if (Length > 0 && Text[Length - 1] == 0) return ERROR_SUCCESS;
  if (Length >= Chars) return ERROR_MORE_DATA;
  Text[Length] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

BOOL IsLynexPort(HKEY Key) {
  WCHAR DeviceKey[MAX_PATH];
  return ReadString(Key, lynex::kValueKey, DeviceKey, MAX_PATH) == ERROR_SUCCESS &&
         wcscmp(DeviceKey, lynex::kDeviceKey) == 0;
}

NameResult ReadPortName(HKEY Key, WCHAR (&Name)[kPortNameChars]) {
  const LONG Result = ReadString(Key, lynex::kValueName, Name, kPortNameChars);
  if (Result == ERROR_FILE_NOT_FOUND) return NameMissing;
  return Result == ERROR_SUCCESS ? NameRead : NameUnusable;
}

BOOL ReadDword(HKEY Key, LPCWSTR Value, DWORD* Data) {
  DWORD Type = 0;
  DWORD Read = 0;
  DWORD Size = sizeof Read;
  // *Data stays untouched unless type and size both match, so a caller's preset survives a
  // failure; RestoreStoredInterface relies on that for its 0.
  if (RegQueryValueExW(Key, Value, nullptr, &Type, reinterpret_cast<BYTE*>(&Read), &Size) != ERROR_SUCCESS ||
      Type != REG_DWORD || Size != sizeof Read)
    return FALSE;
  *Data = Read;
  return TRUE;
}

BOOL WriteDword(HKEY Key, LPCWSTR Value, DWORD Data) {
  return RegSetValueExW(Key, Value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&Data), sizeof Data) ==
         ERROR_SUCCESS;
}

BOOL WriteString(HKEY Key, LPCWSTR Value, LPCWSTR Data) {
  const DWORD Size = static_cast<DWORD>((wcslen(Data) + 1) * sizeof(WCHAR));
  return RegSetValueExW(Key, Value, 0, REG_SZ, reinterpret_cast<const BYTE*>(Data), Size) == ERROR_SUCCESS;
}

HKEY CreatePortKey(LPCWSTR Format, LPCWSTR Port) {
  WCHAR Path[MAX_PATH];
  if (FAILED(StringCchPrintfW(Path, MAX_PATH, Format, Port))) return nullptr;
  HKEY Created = nullptr;
  DWORD Disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &Created,
                      &Disposition) == ERROR_SUCCESS)
    RegCloseKey(Created);
  HKEY Key = nullptr;
  // The key returned comes from this open, not from the creation, whose handle is closed above.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_ALL_ACCESS, &Key) != ERROR_SUCCESS) return nullptr;
  return Key;
}

HKEY NextActiveKeyNamed(LPCWSTR Port, int* Next) {
  for (; *Next <= kActiveKeys; ++*Next) {
    HKEY Key = OpenActiveKey(*Next);
    if (!Key) continue;
    WCHAR Name[kPortNameChars];
    if (ReadPortName(Key, Name) == NameRead && wcscmp(Name, Port) == 0) {
      // Step past the match before returning, or the callers' while loops would get the same key
      // again and never end.
      ++*Next;
      return Key;
    }
    RegCloseKey(Key);
  }
  return nullptr;
}

HANDLE OpenPortOfKey(HKEY Key, LPCWSTR Port) {
  // The listed name is the utility's own from the tenth device on ("COM0:" listed as "COM10:",
  // unnamed devices as "COM11:" ...), so it may name another device or none.
  WCHAR DeviceName[kPortNameChars];
  WCHAR Path[MAX_PATH];
  const LONG Named = ReadString(Key, lynex::kValueFullName, DeviceName, kPortNameChars);
  BOOL Built = FALSE;
  if (Named == ERROR_SUCCESS)
    Built = DeviceName[0] != 0 && DeviceNamePath(DeviceName, Path, MAX_PATH);
  else if (Named == ERROR_FILE_NOT_FOUND)
    Built = PortDevicePath(Port, Path, MAX_PATH);
  if (!Built) return INVALID_HANDLE_VALUE;
  return CreateFileW(Path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}
