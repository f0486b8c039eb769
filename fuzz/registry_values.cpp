// The registry values the drivers read, of any type and size: the transport's attach reads the
// client key's "Dll" and "Interface"; the device manager the key's "Prefix" and "Index"; the
// serial driver's COM_Init the active key's "ClientInfo" and "Name", the port records'
// "Interface", "USBDevice" and "Available" and the client key's "Interface".
//
// Input: entries of [where][name][type][length][length bytes]:
//   where % 3 == 0  the client key (Drivers\USB\ClientDrivers\LYN_7x0), before the attach
//   where % 3 == 1  the port record CONFIG\COM<n>: below it, n = where / 3, before the attach
//   where % 3 == 2  the port's active key once it exists; COM_Init then runs again on it
//   name: one of the names the drivers read (below 0xF0), else the next byte's count of bytes
//   are a name of their own (one character each); type: any value (REG_NONE ... REG_QWORD and
//   beyond). A "ClientInfo" starts with the bytes of the port's real context pointer, so that
//   its type and size are what varies.
// Each input plugs a quiet adapter, unplugs it again, and puts the client key back; the
// platform's counters must then be where they were, and the memory it took returned.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lynex.h"
#include "stack.h"

namespace {

constexpr const char16_t* kActiveKey = u"Drivers\\Active\\01";
constexpr const char16_t* kNames[] = {
    u"Dll",       u"Interface", u"Prefix",     u"Index", u"USBDevice",
    u"Available", u"Name",      u"ClientInfo", u"Key",   u"USBPID",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

struct Entry {
  BYTE where;
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

struct State {
  std::string clientKey;  // the client key as platform.reg has it, as .reg text
  host::Counters counters;
  DWORD_PTR (*comInit)(LPCWSTR, LPCVOID) = nullptr;
};
State g_state;

std::vector<Entry> Parse(const uint8_t* data, size_t size) {
  std::vector<Entry> entries;
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  while (end - at >= 4) {
    Entry e;
    e.where = *at++;
    BYTE name = *at++;
    if (name < 0xF0) {
      e.name = kNames[name % kNameCount];
    } else {
      size_t n = *at++;
      if (n > static_cast<size_t>(end - at)) n = end - at;
      for (size_t i = 0; i < n; ++i) e.name.push_back(static_cast<char16_t>(at[i]));
      at += n;
    }
    if (end - at < 2) break;
    e.type = *at++;
    size_t n = *at++;
    if (n > static_cast<size_t>(end - at)) n = end - at;
    e.data.assign(at, at + n);
    at += n;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::u16string RecordKey(BYTE where) {
  return std::u16string(lynex::kDeviceKey) + u"\\CONFIG\\COM" + host::Widen(std::to_string(where / 3)) + u":";
}

DWORD_PTR ClientInfo() {
  DWORD_PTR info = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveKey, 0, 0, &key) != ERROR_SUCCESS) return 0;
  DWORD cb = sizeof(info);
  if (RegQueryValueExW(key, lynex::kValueClientInfo, nullptr, nullptr, reinterpret_cast<BYTE*>(&info), &cb) !=
      ERROR_SUCCESS)
    info = 0;
  RegCloseKey(key);
  return info;
}

void Write(const std::u16string& keyPath, const Entry& e, DWORD_PTR clientInfo) {
  std::vector<BYTE> data = e.data;
  if (e.name == lynex::kValueClientInfo) {
    for (size_t i = 0; i < sizeof(clientInfo) && i < data.size(); ++i) data[i] = BYTE(clientInfo >> (8 * i));
  }
  // A module named by a host path would load a library from outside the simulated device.
  if (e.name == lynex::kValueDll) {
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i] == '/' && data[i + 1] == 0) data[i] = '_';
    }
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, e.name.c_str(), 0, e.type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
}

void RestoreClientKey() {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, lynex::kDeviceKey);
  std::string error;
  if (!host::ImportRegText(g_state.clientKey, &error))
    lynfuzz::Fail("the client key does not import: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lynfuzz::BootStack();
  std::string error;
  g_state.clientKey = host::ExportRegText(lynex::kDeviceKey, &error);
  if (g_state.clientKey.empty()) lynfuzz::Fail("the client key does not export: " + error);
  HMODULE lyncom = LoadLibraryW(u"liblyncom.so");
  FARPROC init = lyncom ? GetProcAddress(lyncom, u"COM_Init") : nullptr;
  if (!init) lynfuzz::Fail("liblyncom.so has no COM_Init");
  g_state.comInit = reinterpret_cast<DWORD_PTR (*)(LPCWSTR, LPCVOID)>(reinterpret_cast<void (*)()>(init));
  // One attach and removal first, so that what the first of them leaves for good (the bus's
  // records of a device that was there) is in the baseline.
  lynfuzz::Unplug(lynfuzz::PlugQuietAdapter());
  host::ClearDebugMessages();
  g_state.counters = host::GetCounters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Entry> entries = Parse(data, size);
  for (const Entry& e : entries) {
    if (e.where % 3 == 0) Write(lynex::kDeviceKey, e, 0);
    if (e.where % 3 == 1) Write(RecordKey(e.where), e, 0);
  }
  host::usb::DeviceId id = lynfuzz::PlugQuietAdapter();
  if (DWORD_PTR clientInfo = ClientInfo()) {
    bool again = false;
    for (const Entry& e : entries) {
      if (e.where % 3 != 2) continue;
      Write(kActiveKey, e, clientInfo);
      again = true;
    }
    if (again) g_state.comInit(kActiveKey, nullptr);
  }
  lynfuzz::Unplug(id);
  // The bus keeps a removed device's trace until its budget for them is full. Dropped here, so
  // that the input frees as many blocks as it allocated: libFuzzer turns its leak check off
  // for good after a thousand inputs that leave more allocated than freed.
  host::usb::ClearTrace(id);
  RestoreClientKey();
  host::ClearDebugMessages();
  if (!(host::GetCounters() == g_state.counters)) {
    lynfuzz::Fail("the platform's counters moved: " + host::ToString(host::GetCounters()) + " against " +
                  host::ToString(g_state.counters));
  }
  return 0;
}
