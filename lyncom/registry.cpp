// The port's registry records: initialisation of the port from its active key and its
// configuration record (COM_Init), freeing the record again (COM_Deinit), and the stored
// interface value.
//
// COM_Init runs inside ActivateDevice before the port's workers exist; COM_Deinit inside
// DeactivateDevice after every application call has left the driver.
#include "lyncom.h"

namespace {

// Legacy names are a few characters ("COM3:", "COM10:"); the last one stays the terminator.
constexpr DWORD kNameChars = 32;
constexpr DWORD kFirstSearchedRecord = 11;
constexpr DWORD kLastSearchedRecord = 255;

enum class NameRead { kRead, kMissing, kUnusable };

// A name becomes one key name of a record path: an empty one, or one holding a path separator,
// would name some other key.
NameRead ReadPortName(HKEY hKey, WCHAR (&szName)[kNameChars]) {
  DWORD type = 0;
  DWORD cb = (kNameChars - 1) * sizeof(WCHAR);
  LONG rc = RegQueryValueExW(hKey, lynex::kValueName, nullptr, &type, reinterpret_cast<BYTE*>(szName), &cb);
  if (rc == ERROR_MORE_DATA) return NameRead::kUnusable;
  if (rc != ERROR_SUCCESS || type != REG_SZ) return NameRead::kMissing;
  szName[cb / sizeof(WCHAR)] = 0;
  if (szName[0] == 0 || wcschr(szName, TEXT('\\'))) return NameRead::kUnusable;
  return NameRead::kRead;
}

// FALSE when the path would not fit: the port then has no record rather than a cut path.
BOOL RecordPath(LPCWSTR szName, WCHAR (&szPath)[kKeyPathChars]) {
  return SUCCEEDED(StringCchPrintfW(szPath, kKeyPathChars, lynex::kConfigKeyFormat, szName));
}

BOOL ReadDword(HKEY hKey, LPCWSTR szValue, DWORD* pValue) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD cb = sizeof(value);
  if (RegQueryValueExW(hKey, szValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || cb != sizeof(value))
    return FALSE;
  *pValue = value;
  return TRUE;
}

void WriteDword(HKEY hKey, LPCWSTR szValue, DWORD dwValue) {
  RegSetValueExW(hKey, szValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
}

HKEY OpenKey(LPCWSTR szPath) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) return nullptr;
  return hKey;
}

// Takes over a setting found in the registry: publishes it in the active key and makes the
// port configuration carry its interface mode.
void ApplySetting(ComDeviceContext* pContext, HKEY hActiveKey, DWORD dwSetting) {
  dwSetting = ModelSetting(pContext->wProductId, dwSetting);
  WriteDword(hActiveKey, lynex::kValueInterface, dwSetting);
  EnterCriticalSection(&pContext->csConfig);
  pContext->fInterfaceSet = 1;
  pContext->bInterfaceMode = lynex::InterfaceModeFromValue(dwSetting);
  LeaveCriticalSection(&pContext->csConfig);
  ApplyDCB(pContext, &pContext->Dcb);
}

void ApplyKeySetting(ComDeviceContext* pContext, HKEY hActiveKey, HKEY hKey) {
  DWORD setting = 0;
  if (ReadDword(hKey, lynex::kValueInterface, &setting)) ApplySetting(pContext, hActiveKey, setting);
}

// The record of a port with a name; FALSE when it has none.
BOOL ApplyNamedRecord(ComDeviceContext* pContext, HKEY hActiveKey, LPCWSTR szName) {
  WCHAR path[kKeyPathChars];
  if (!RecordPath(szName, path)) return FALSE;
  HKEY record = OpenKey(path);
  if (!record) return FALSE;
  ApplyKeySetting(pContext, hActiveKey, record);
  RegCloseKey(record);
  return TRUE;
}

// A port without a name claims the free record with the lowest number; FALSE when none is free.
BOOL ClaimRecord(ComDeviceContext* pContext, HKEY hActiveKey) {
  for (DWORD number = kFirstSearchedRecord; number <= kLastSearchedRecord; ++number) {
    WCHAR name[kNameChars];
    WCHAR path[kKeyPathChars];
    StringCchPrintfW(name, kNameChars, TEXT("COM%d:"), number);
    if (!RecordPath(name, path)) continue;
    HKEY record = OpenKey(path);
    if (!record) continue;
    DWORD family = 0;
    if (ReadDword(record, lynex::kValueUsbDevice, &family) && family != lynex::kUsbDeviceFamily) {
      NKDbgPrintfW(TEXT("Port is not Available %x\r\n"), number);
      RegCloseKey(record);
      continue;
    }
    DWORD available = 0;
    BOOL marked = ReadDword(record, lynex::kValueAvailable, &available);
    if (marked && available == 0) {
      NKDbgPrintfW(TEXT("Port is not Available %x\r\n"), available);
      RegCloseKey(record);
      continue;
    }
    if (marked) NKDbgPrintfW(TEXT("Port is Available %x\r\n"), available);
    NKDbgPrintfW(TEXT("Set Available %x\r\n"), available);
    WriteDword(record, lynex::kValueAvailable, 0);
    ApplyKeySetting(pContext, hActiveKey, record);
    RegCloseKey(record);
    StringCchCopyW(pContext->szConfigKey, kKeyPathChars, path);
    return TRUE;
  }
  return FALSE;
}

void FindInterfaceSetting(ComDeviceContext* pContext, HKEY hActiveKey) {
  WCHAR name[kNameChars] = {};
  switch (ReadPortName(hActiveKey, name)) {
    case NameRead::kRead:
      // The tenth port's legacy name is the zeroth; its record is kept under the tenth.
      if (wcscmp(name, TEXT("COM0:")) == 0) StringCchCopyW(name, kNameChars, TEXT("COM10:"));
      if (wcscmp(name, TEXT("LYN0:")) == 0) StringCchCopyW(name, kNameChars, TEXT("LYN10:"));
      if (ApplyNamedRecord(pContext, hActiveKey, name)) return;
      break;
    case NameRead::kUnusable: break;
    case NameRead::kMissing:
      if (ClaimRecord(pContext, hActiveKey)) return;
      break;
  }
  HKEY deviceKey = OpenKey(lynex::kDeviceKey);
  if (!deviceKey) return;
  ApplyKeySetting(pContext, hActiveKey, deviceKey);
  RegCloseKey(deviceKey);
}

void SetInitialDcb(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csConfig);
  DCB& dcb = pContext->Dcb;
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  LeaveCriticalSection(&pContext->csConfig);
}

}  // namespace

DWORD ModelSetting(WORD wProductId, DWORD dwSetting) {
  const lynex::Model* model = lynex::FindModel(wProductId);
  if (!model) return dwSetting;
  if (!model->Rs4xx) return lynex::kInterfaceRs232;
  if (!model->Rs232 && dwSetting == lynex::kInterfaceRs232) return lynex::kInterfaceRs422;
  return dwSetting;
}

BOOL ModelTakes(WORD wProductId, DWORD dwValue) {
  const lynex::Model* model = lynex::FindModel(wProductId);
  if (!model) return TRUE;
  if (!model->Rs4xx && dwValue != lynex::kInterfaceRs232) return FALSE;
  if (!model->Rs232 && dwValue == lynex::kInterfaceRs232) return FALSE;
  return TRUE;
}

BOOL WriteInterfaceValue(ComDeviceContext* pContext, LPCWSTR szKeyPath, DWORD dwSetting) {
  KeyValue values[] = {{lynex::kValueInterface, REG_DWORD, sizeof(dwSetting), &dwSetting},
                       {nullptr, 0, 0, nullptr}};
  return SetKeyValues(szKeyPath, values, TRUE, TRUE);
}

void RememberConfigKey(ComDeviceContext* pContext) {
  if (!pContext->szActiveKey[0]) return;
  HKEY activeKey = OpenKey(pContext->szActiveKey);
  if (!activeKey) return;
  WCHAR name[kNameChars] = {};
  WCHAR path[kKeyPathChars];
  if (ReadPortName(activeKey, name) == NameRead::kRead && RecordPath(name, path)) {
    StringCchCopyW(pContext->szConfigKey, kKeyPathChars, path);
  }
  RegCloseKey(activeKey);
}

LYN_EXPORT DWORD_PTR COM_Init(LPCWSTR szActiveKey, LPCVOID pBusContext) {
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM==>COM_Init\n"));
  // Pointer-sized: a quad word where pointers are 64 bits.
  DWORD_PTR clientInfo = 0;
  static_assert(sizeof(void*) != 4 || sizeof(clientInfo) == sizeof(DWORD),
                "with 32-bit pointers \"ClientInfo\" is a REG_DWORD of 4 bytes");
  static_assert(sizeof(clientInfo) == sizeof(ComDeviceContext*), "the value carries the context's address");
  KeyValue values[] = {{lynex::kValueClientInfo, REG_DWORD, sizeof(clientInfo), &clientInfo},
                       {nullptr, 0, 0, nullptr}};
  if (!szActiveKey || !SetKeyValues(szActiveKey, values, FALSE, FALSE)) return 0;
  // A shorter value holds only part of a pointer: what it points to is not a context.
  if (values[0].Size != sizeof(clientInfo)) return 0;
  auto* pContext = reinterpret_cast<ComDeviceContext*>(clientInfo);
  if (!pContext || pContext->dwSignature != kComSignature) return 0;
  if (FAILED(StringCchCopyW(pContext->szActiveKey, kKeyPathChars, szActiveKey))) return 0;

  HKEY activeKey = OpenKey(szActiveKey);
  if (!activeKey) {
    NKDbgPrintfW(TEXT("Failed to open %s\r\n"), szActiveKey);
    return 0;
  }
  SetInitialDcb(pContext);
  FindInterfaceSetting(pContext, activeKey);
  WriteDword(activeKey, lynex::kValueUsbPid, pContext->wProductId);
  RegCloseKey(activeKey);
  return clientInfo;
}

LYN_EXPORT BOOL COM_Deinit(DWORD_PTR hContext) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hContext);
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:==>COM_DeInit COM:%d\n"),
                 pContext ? static_cast<signed char>(pContext->bPortIndex) : 0);
  if (!pContext || pContext->dwSignature != kComSignature) return TRUE;
  // Frees the record this port claimed, or the one the utility marked for its name.
  if (pContext->szConfigKey[0]) {
    HKEY record = OpenKey(pContext->szConfigKey);
    if (record) {
      RegDeleteValueW(record, lynex::kValueAvailable);
      RegCloseKey(record);
    }
  }
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:<==COM_DeInit COM:%d\n"),
                 static_cast<signed char>(pContext->bPortIndex));
  return TRUE;
}
