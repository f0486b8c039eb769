// Client registration. The registry is the record: RegisterClientSettings writes
//   Drivers\USB\LoadClients\<device group>\<class group>\<interface group>\<id>  "DLL" = library
// with decimal numbers ("14940", "14940_1824", "255_0_0") and "Default" for an unspecified
// group, and the bus reads these keys back at each arrival to find the clients to offer.
#include <string>

#include "host/host.h"
#include "usbd/usbd.h"

namespace {

// Turns a USB client's driver settings into registry paths and turns an arriving device back into
// the list of clients whose settings match it. Registration and lookup build their group names
// with the same helper, so a key written by one is found by the other only while both keep that
// naming. Lookup walks from exact groups to unspecified ones and keeps the first hit per driver
// ID. Nothing is cached here, so each lookup sees the registry as it stands. Installing and
// uninstalling a client library is separate: it loads the module and calls its export on a
// short-lived thread.
constexpr const char16_t* kLoadClients = u"Drivers\\USB\\LoadClients";
constexpr const char16_t* kClientDrivers = u"Drivers\\USB\\ClientDrivers";

// A driver ID becomes one key name: it may not add levels or exceed a key name's length.
bool ValidKeyName(LPCWSTR s) {
  if (!s) return false;
  size_t n = 0;
  for (; s[n]; ++n) {
    // Reaching a character at index MAX_KEY_NAME_CCH means the name is too long, so exactly
    // MAX_KEY_NAME_CCH characters still pass. That fits the enumeration buffers below, which add
    // one unit for the terminator.
    if (n >= MAX_KEY_NAME_CCH || s[n] == u'\\') return false;
  }
  return n > 0;
}

std::u16string Decimal(DWORD v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// One level of the LoadClients path, with the settings members it stands for.
struct Group {
  std::u16string name;
  DWORD a = USB_NO_INFO, b = USB_NO_INFO, c = USB_NO_INFO;
};

// Each number counts only if the one before it is given: (1118, USB_NO_INFO, 5) yields "1118" and
// c stays USB_NO_INFO. Zero is a real value and does appear in the name.
Group MakeGroup(DWORD a, DWORD b, DWORD c) {
  Group g;
  if (a == USB_NO_INFO) {
    g.name = u"Default";
    return g;
  }
  g.name = Decimal(a);
  g.a = a;
  if (b != USB_NO_INFO) {
    g.name += u"_" + Decimal(b);
    g.b = b;
    if (c != USB_NO_INFO) {
      g.name += u"_" + Decimal(c);
      g.c = c;
    }
  }
  return g;
}

// The groups a device matches, most specific first.
std::vector<Group> Choices(DWORD a, DWORD b, DWORD c) {
  // When trailing values are USB_NO_INFO, some of these four entries are identical. FindClients
  // then opens the same path again, and its check for IDs already seen keeps the result free of
  // duplicates.
  std::vector<Group> out = {MakeGroup(a, b, c), MakeGroup(a, b, USB_NO_INFO),
                            MakeGroup(a, USB_NO_INFO, USB_NO_INFO),
                            MakeGroup(USB_NO_INFO, USB_NO_INFO, USB_NO_INFO)};
  return out;
}

// Reads all nine settings fields, so callers check the pointer and dwCount first.
std::u16string SettingsPath(LPCUSB_DRIVER_SETTINGS s) {
  return std::u16string(kLoadClients) + u"\\" +
         MakeGroup(s->dwVendorId, s->dwProductId, s->dwReleaseNumber).name + u"\\" +
         MakeGroup(s->dwDeviceClass, s->dwDeviceSubClass, s->dwDeviceProtocol).name + u"\\" +
         MakeGroup(s->dwInterfaceClass, s->dwInterfaceSubClass, s->dwInterfaceProtocol).name;
}

// Deletes depth first, children before the key itself. The result is that of the final delete, or
// of the open if the key could not be opened.
LONG DeleteTree(HKEY parent, const std::u16string& name) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc != ERROR_SUCCESS) return rc;
  for (int guard = 0; guard < 100000; ++guard) {
    WCHAR sub[MAX_KEY_NAME_CCH + 1];
    DWORD cch = MAX_KEY_NAME_CCH + 1;
    // Index 0 is right on every pass, because the child found there is deleted before the next
    // look. A child that cannot be deleted ends the loop, which would otherwise meet it again.
    if (RegEnumKeyExW(k, 0, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (DeleteTree(k, std::u16string(sub, cch)) != ERROR_SUCCESS) break;
  }
  RegCloseKey(k);
  return RegDeleteKeyW(parent, name.c_str());
}

// A key that cannot be opened or queried counts as not empty, so the cleanup in
// UnRegisterClientSettings stops there.
bool KeyIsEmpty(const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD subkeys = 0, values = 0;
  LONG rc = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS && subkeys == 0 && values == 0;
}

// Succeeds only for a non-empty REG_SZ value; a missing, empty or differently typed one gives
// false, and out is left untouched.
bool ReadString(HKEY k, LPCWSTR name, std::u16string* out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  // The extra unit leaves room for an odd byte count. "a.dll" stored with its terminator is 12
  // bytes: the buffer gets 7 units, the read sets cb to 12, and trimming leaves 5 characters.
  std::u16string buf(size / sizeof(WCHAR) + 1, u'\0');
  DWORD cb = static_cast<DWORD>(buf.size() * sizeof(WCHAR));
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb) != ERROR_SUCCESS)
    return false;
  buf.resize(cb / sizeof(WCHAR));
  while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
  *out = buf;
  return !buf.empty();
}

// Blocks until the client's routine has returned. The join also makes it sound for the thread to
// capture name and result by reference. False covers a module that does not load, a missing export
// and a routine that returned FALSE.
bool CallClient(std::u16string_view lib_file, bool install) {
  const std::u16string name(lib_file);
  bool result = false;
  // Installation runs on a bus thread, as the attach and the notification do.
  std::thread bus_thread([&] {
    HMODULE module = LoadLibraryW(name.c_str());
    if (!module) return;
    FARPROC proc = GetProcAddressW(module, install ? u"USBInstallDriver" : u"USBUnInstallDriver");
    if (proc && install) result = usbd::ProcAs<LPUSB_INSTALL_DRIVER>(proc)(name.c_str()) != FALSE;
    if (proc && !install) result = usbd::ProcAs<LPUSB_UNINSTALL_DRIVER>(proc)() != FALSE;
    FreeLibrary(module);
  });
  bus_thread.join();
  return result;
}

}  // namespace

namespace usbd {

std::vector<Candidate> FindClients(const host::usb::DeviceSpec& desc) {
  DWORD ic = USB_NO_INFO, is = USB_NO_INFO, ip = USB_NO_INFO;
  // Only the first interface of the active configuration is matched. Without one, the three values
  // stay USB_NO_INFO and only the "Default" interface group can match.
  if (desc.active_config < desc.configs.size() && !desc.configs[desc.active_config].interfaces.empty()) {
    const host::usb::InterfaceSpec& itf = desc.configs[desc.active_config].interfaces[0];
    ic = itf.cls;
    is = itf.subclass;
    ip = itf.protocol;
  }
  std::vector<Candidate> out;
  // The device group varies slowest, so a match on vendor with "Default" elsewhere comes before
  // one under the "Default" device group with an exact interface.
  for (const Group& dev : Choices(desc.vendor, desc.product, desc.release)) {
    for (const Group& cls : Choices(desc.cls, desc.subclass, desc.protocol)) {
      for (const Group& itf : Choices(ic, is, ip)) {
        const std::u16string path =
            std::u16string(kLoadClients) + u"\\" + dev.name + u"\\" + cls.name + u"\\" + itf.name;
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
          WCHAR id[MAX_KEY_NAME_CCH + 1];
          // The call overwrites cch with the length of the name, so it must be reset for each key.
          DWORD cch = MAX_KEY_NAME_CCH + 1;
          if (RegEnumKeyExW(k, i, id, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
          Candidate c;
          c.driver_id.assign(id, cch);
          bool seen = false;
          for (const Candidate& o : out) seen = seen || o.driver_id == c.driver_id;
          HKEY sub = nullptr;
          if (seen || RegOpenKeyExW(k, c.driver_id.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
          const bool has_dll = ReadString(sub, u"DLL", &c.dll);
          RegCloseKey(sub);
          // An ID skipped here is not in out, so a less specific group may still supply it with a
          // usable library.
          if (!has_dll) continue;
          // Records the group that matched, not the device's own numbers: a hit under
          // 14940\Default\255 gives vendor 14940, interface class 255 and USB_NO_INFO in the other
          // seven fields.
          c.settings = {
              sizeof(USB_DRIVER_SETTINGS), dev.a, dev.b, dev.c, cls.a, cls.b, cls.c, itf.a, itf.b, itf.c};
          out.push_back(std::move(c));
        }
        RegCloseKey(k);
      }
    }
  }
  return out;
}

}  // namespace usbd

// Creates a bare key with no values. An existing key is simply opened, so registering the same ID
// twice succeeds.
BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId) {
  if (!ValidKeyName(szUniqueDriverId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string path = std::u16string(kClientDrivers) + u"\\" + szUniqueDriverId;
  HKEY k = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, &disposition);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  RegCloseKey(k);
  return TRUE;
}

// Removes everything stored below the ID's key as well, but leaves its LoadClients entries alone.
// An ID that was never registered fails with the registry's error.
BOOL UnRegisterClientDriverID(LPCWSTR szUniqueDriverId) {
  if (!ValidKeyName(szUniqueDriverId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY parent = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientDrivers, 0, KEY_ALL_ACCESS, &parent);
  if (rc == ERROR_SUCCESS) {
    rc = DeleteTree(parent, szUniqueDriverId);
    RegCloseKey(parent);
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

// The third argument is ignored. Registering the same ID with the same settings again replaces the
// library name; different settings add a second entry.
BOOL RegisterClientSettings(LPCWSTR lpszDriverLibFile, LPCWSTR lpszUniqueDriverId, LPCWSTR,
                            LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
  if (!lpszDriverLibFile || !lpszDriverLibFile[0] || !ValidKeyName(lpszUniqueDriverId) || !lpDriverSettings ||
      lpDriverSettings->dwCount != sizeof(USB_DRIVER_SETTINGS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string path = SettingsPath(lpDriverSettings) + u"\\" + lpszUniqueDriverId;
  HKEY k = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, &disposition);
  if (rc == ERROR_SUCCESS) {
    const std::u16string lib(lpszDriverLibFile);
    // The size is in bytes and includes the terminator.
    rc = RegSetValueExW(k, u"DLL", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                        static_cast<DWORD>((lib.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

// The settings must name the same groups as at registration, since the key is located from them
// alone.
BOOL UnRegisterClientSettings(LPCWSTR lpszUniqueDriverId, LPCWSTR, LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
  if (!ValidKeyName(lpszUniqueDriverId) || !lpDriverSettings ||
      lpDriverSettings->dwCount != sizeof(USB_DRIVER_SETTINGS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string group = SettingsPath(lpDriverSettings);
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, group.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc == ERROR_SUCCESS) {
    rc = DeleteTree(k, lpszUniqueDriverId);
    RegCloseKey(k);
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // Drop the group keys this registration left empty, up to LoadClients itself.
  const std::u16string root(kLoadClients);
  // Climbs one level per pass and stops at the first group that still holds another client or
  // group. The length test keeps LoadClients itself from being deleted. A failure here does not
  // change the result, as the registration is already gone.
  while (group.size() > root.size() && KeyIsEmpty(group)) {
    const size_t cut = group.rfind(u'\\');
    if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, group.c_str()) != ERROR_SUCCESS) break;
    group.resize(cut);
  }
  return TRUE;
}

namespace host::usb {

bool InstallClientDriver(std::u16string_view lib_file) {
  return CallClient(lib_file, true);
}
bool UninstallClientDriver(std::u16string_view lib_file) {
  return CallClient(lib_file, false);
}

}  // namespace host::usb
