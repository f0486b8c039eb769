// ActivateDevice and DeactivateDevice: naming, the active keys, the driver module and its
// entry points, and the order of a removal.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "devmgr/devmgr.h"
#include "host/host.h"
#include "kernel/kernel_placement.h"

namespace devmgr {
namespace {

constexpr size_t kPrefixChars = 3;
constexpr DWORD kLegacyIndexes = 10;  // 0 to 9 give "COM0:" ... "COM9:"

struct DeviceKey {
  std::u16string dll;
  std::u16string prefix;
  bool has_index = false;
  DWORD index = 0;
};

// A REG_SZ value of at most max_chars characters; ERROR_FILE_NOT_FOUND when it is missing,
// ERROR_INVALID_PARAMETER when it is of another type or too long.
LONG ReadString(HKEY key, const WCHAR* name, size_t max_chars, std::u16string* out) {
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ || size > (max_chars + 1) * sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
  std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  text.resize(std::find(text.begin(), text.end(), u'\0') - text.begin());
  *out = std::move(text);
  return ERROR_SUCCESS;
}

LONG ReadDeviceKey(const std::u16string& path, DeviceKey* out) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ReadString(key, u"Dll", MAX_PATH - 1, &out->dll);
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_INVALID_PARAMETER;
  if (rc == ERROR_SUCCESS) {
    rc = ReadString(key, u"Prefix", kPrefixChars, &out->prefix);
    if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && out->prefix.size() != kPrefixChars))
      rc = ERROR_INVALID_PARAMETER;
  }
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD size = sizeof out->index;
    const LONG got =
        RegQueryValueExW(key, u"Index", nullptr, &type, reinterpret_cast<BYTE*>(&out->index), &size);
    if (got == ERROR_SUCCESS && type == REG_DWORD && size == sizeof out->index) {
      out->has_index = true;
    } else if (got != ERROR_FILE_NOT_FOUND) {
      rc = ERROR_INVALID_PARAMETER;
    }
  }
  RegCloseKey(key);
  return rc;
}

std::u16string Decimal(DWORD n) {
  std::u16string s;
  do {
    s.insert(s.begin(), static_cast<WCHAR>(u'0' + n % 10));
    n /= 10;
  } while (n);
  return s;
}

// "Drivers\Active\01" ... "Drivers\Active\09", then "Drivers\Active\10" and up.
std::u16string ActiveKeyPath(DWORD number) {
  return u"Drivers\\Active\\" + std::u16string(number < 10 ? u"0" : u"") + Decimal(number);
}

bool IndexUsed(const Manager& m, const std::u16string& prefix, DWORD index) {
  return std::any_of(m.devices.begin(), m.devices.end(), [&](const std::shared_ptr<Device>& d) {
    return d->index == index && EqualNoCase(d->prefix, prefix);
  });
}

// Indexes are taken 1 to 9, then 0, then 10 and up, each the lowest free one for its prefix.
DWORD FreeIndex(const Manager& m, const std::u16string& prefix) {
  for (DWORD i = 1; i < kLegacyIndexes; ++i)
    if (!IndexUsed(m, prefix, i)) return i;
  if (!IndexUsed(m, prefix, 0)) return 0;
  DWORD i = kLegacyIndexes;
  while (IndexUsed(m, prefix, i)) ++i;
  return i;
}

DWORD FreeNumber(const Manager& m) {
  DWORD n = 1;
  while (std::any_of(m.devices.begin(), m.devices.end(),
                     [&](const std::shared_ptr<Device>& d) { return d->number == n; }))
    ++n;
  return n;
}

// Reserves the names and the active key number; the record is listed as kActivating.
LONG Reserve(const std::u16string& device_key, const DeviceKey& key, DWORD_PTR client_info,
             std::shared_ptr<Device>* out) {
  auto d = std::make_shared<Device>();
  d->device_key = device_key;
  d->prefix = key.prefix;
  d->client_info = client_info;
  // A port's application joins the CPU of the device that activated it.
  d->cpu = kern::placement::ThisThreadCpu();
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  if (key.has_index && IndexUsed(m, key.prefix, key.index)) return ERROR_ALREADY_EXISTS;
  d->index = key.has_index ? key.index : FreeIndex(m, key.prefix);
  d->number = FreeNumber(m);
  d->active_key = ActiveKeyPath(d->number);
  if (d->index < kLegacyIndexes && !m.withhold_names) d->legacy_name = key.prefix + Decimal(d->index) + u":";
  d->device_name = std::u16string(kNamespace) + key.prefix + Decimal(d->index);
  d->handle = reinterpret_cast<HANDLE>(m.next_handle);
  m.next_handle += 4;
  m.devices.push_back(d);
  *out = std::move(d);
  return ERROR_SUCCESS;
}

void Unlist(const std::shared_ptr<Device>& d, BOOL outcome = FALSE) {
  Manager& m = M();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.devices.erase(std::remove(m.devices.begin(), m.devices.end(), d), m.devices.end());
    d->outcome = outcome;
    d->gone = true;
  }
  m.changed.notify_all();
}

LONG SetString(HKEY key, const WCHAR* name, const std::u16string& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// A key left at this number by an earlier boot's registry belongs to no device: replaced.
LONG WriteActiveKey(const Device& d) {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, d.active_key.c_str());
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, d.active_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SetString(key, u"Key", d.device_key);
  if (rc == ERROR_SUCCESS && !d.legacy_name.empty()) rc = SetString(key, u"Name", d.legacy_name);
  // The device's own name, which every device has ("COM0", "COM10"), unlike the legacy one: a
  // program that renames "Name" still finds the device behind the key as "$device\" + it.
  if (rc == ERROR_SUCCESS) rc = SetString(key, u"FullName", d.device_name.substr(kNamespace.size()));
  if (rc == ERROR_SUCCESS) {
    // Pointer-sized, as the platform stores a pointer: the driver reads sizeof(DWORD_PTR) bytes.
    const DWORD type = sizeof(DWORD_PTR) == 8 ? REG_QWORD : REG_DWORD;
    rc = RegSetValueExW(key, u"ClientInfo", 0, type, reinterpret_cast<const BYTE*>(&d.client_info),
                        sizeof d.client_info);
  }
  RegCloseKey(key);
  return rc;
}

// Through a generic function pointer, as the loader's pointer is only a token for the real type.
template <class Fn>
Fn ProcAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

LONG FindEntryPoints(Device& d) {
  struct Wanted {
    const char16_t* suffix;
    FARPROC* slot;
  };
  FARPROC init = nullptr, deinit = nullptr, open = nullptr, close = nullptr, read = nullptr, write = nullptr,
          io_control = nullptr;
  const Wanted wanted[] = {
      {u"_Init", &init},
      {u"_Deinit", &deinit},
      {u"_Open", &open},
      {u"_Close", &close},
      {u"_Read", &read},
      {u"_Write", &write},
      {u"_IOControl", &io_control},
      {u"_PowerUp", &d.entry.power_up},
      {u"_PowerDown", &d.entry.power_down},
  };
  for (const Wanted& w : wanted) {
    *w.slot = GetProcAddressW(d.module, (d.prefix + w.suffix).c_str());
    if (!*w.slot) return ERROR_PROC_NOT_FOUND;
  }
  d.entry.init = ProcAs<InitFn>(init);
  d.entry.deinit = ProcAs<DeinitFn>(deinit);
  d.entry.open = ProcAs<OpenFn>(open);
  d.entry.close = ProcAs<CloseFn>(close);
  d.entry.read = ProcAs<ReadFn>(read);
  d.entry.write = ProcAs<WriteFn>(write);
  d.entry.io_control = ProcAs<IOControlFn>(io_control);
  return ERROR_SUCCESS;
}

// Undoes a failed activation, so that nothing of it stays behind, and reports `error`.
void Abandon(const std::shared_ptr<Device>& d, DWORD error) {
  if (d->module) FreeLibrary(d->module);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, d->active_key.c_str());
  Unlist(d);
  SetLastError(error);
}

void Step(host::devmgr::DeactivationStep step, HANDLE device) {
  host::devmgr::DeactivationHook hook;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    hook = M().hook;
  }
  if (hook) hook(step, device);
}

// The first step of a removal: the device refuses calls, and each handle still open on it is
// closed through the driver, which ends the calls waiting inside on that handle's behalf.
// The handles stay valid; calls on them fail and closing them only releases them.
void CloseOpenHandles(const std::shared_ptr<Device>& d) {
  Step(host::devmgr::DeactivationStep::kClosingHandles, d->handle);
  for (const std::shared_ptr<OwedClose>& open : TakeAllCloses(*d)) d->entry.close(open->context);
}

// The last step of a removal: no call is inside the driver and none can enter.
void Release(const std::shared_ptr<Device>& d) {
  Step(host::devmgr::DeactivationStep::kDeinit, d->handle);
  d->entry.deinit(d->context);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, d->active_key.c_str());
  FreeLibrary(d->module);
  plat::Live().active_devices.fetch_sub(1);
  Unlist(d, TRUE);
}

// The device behind `handle` once it is active or being removed; null when there is none.
// `*began` says whether this call marked an active one as being removed.
std::shared_ptr<Device> BeginRemoval(HANDLE handle, bool* began) {
  Manager& m = M();
  std::shared_ptr<Device> d;
  *began = false;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = std::find_if(m.devices.begin(), m.devices.end(), [&](const std::shared_ptr<Device>& x) {
      return x->handle == handle && x->state != State::kActivating;
    });
    if (it == m.devices.end()) return nullptr;
    d = *it;
    if (d->state == State::kRemoving) return d;
    d->state = State::kRemoving;
    *began = true;
    std::lock_guard<std::mutex> device_lock(d->mu);
    d->removed = true;
  }
  m.changed.notify_all();
  return d;
}

// Calls of a test that ended while a thread was still blocked in a driver would hold up
// every later test: a reset waits this long (real time) and then leaves the device alone.
constexpr auto kResetWait = std::chrono::seconds(5);

void ResetDeviceManager() {
  Manager& m = M();
  std::vector<HANDLE> active;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.withhold_names = false;
    m.hook = nullptr;
    for (const auto& d : m.devices)
      if (d->state == State::kActive) active.push_back(d->handle);
  }
  for (HANDLE h : active) {
    bool began = false;
    std::shared_ptr<Device> d = BeginRemoval(h, &began);
    if (!d || !began) continue;
    CloseOpenHandles(d);
    std::unique_lock<std::mutex> lock(d->mu);
    if (!d->left.wait_for(lock, kResetWait, [&] { return d->inside == 0; })) {
      std::fprintf(stderr, "device manager reset: %s still has %ld calls in its driver; left loaded\n",
                   host::Narrow(d->device_name).c_str(), d->inside);
      lock.unlock();
      Unlist(d);  // its names and number are free for the next test; the driver keeps its context
      continue;
    }
    lock.unlock();
    Release(d);
  }
}

[[maybe_unused]] const bool kResetHookAdded = (plat::AddResetHook(15, &ResetDeviceManager), true);

}  // namespace
}  // namespace devmgr

using devmgr::Device;

HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD_PTR dwClientInfo) {
  std::u16string device_key;
  if (devmgr::CopyCallerString(lpszDevKey, MAX_PATH - 1, &device_key) != devmgr::Copied::kOk ||
      device_key.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  devmgr::DeviceKey key;
  if (LONG rc = devmgr::ReadDeviceKey(device_key, &key); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::shared_ptr<Device> d;
  if (LONG rc = devmgr::Reserve(device_key, key, dwClientInfo, &d); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (LONG rc = devmgr::WriteActiveKey(*d); rc != ERROR_SUCCESS) {
    devmgr::Abandon(d, static_cast<DWORD>(rc));
    return nullptr;
  }
  // A module the caller has loaded already gets one more reference.
  d->module = LoadLibraryW(key.dll.c_str());
  if (!d->module) {
    devmgr::Abandon(d, GetLastError());
    return nullptr;
  }
  if (LONG rc = devmgr::FindEntryPoints(*d); rc != ERROR_SUCCESS) {
    devmgr::Abandon(d, static_cast<DWORD>(rc));
    return nullptr;
  }
  // Cleared first, so that a refusal without a code of the driver's own still reports one.
  SetLastError(ERROR_SUCCESS);
  const DWORD_PTR context = d->entry.init(d->active_key.c_str(), nullptr);
  if (!context) {
    const DWORD error = GetLastError();
    devmgr::Abandon(d, error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    return nullptr;
  }
  devmgr::Manager& m = devmgr::M();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    d->context = context;
    d->state = devmgr::State::kActive;
    plat::Live().active_devices.fetch_add(1);
  }
  m.changed.notify_all();
  return d->handle;
}

BOOL DeactivateDevice(HANDLE hDevice) {
  bool began = false;
  std::shared_ptr<Device> d = devmgr::BeginRemoval(hDevice, &began);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  devmgr::Manager& m = devmgr::M();
  if (!began) {
    // Returning before the first one has called <Prefix>_Deinit would let a driver free the
    // context that deactivation still uses.
    devmgr::Step(host::devmgr::DeactivationStep::kJoining, hDevice);
    std::unique_lock<std::mutex> lock(m.mu);
    m.changed.wait(lock, [&] { return d->gone; });
    return d->outcome;
  }
  devmgr::CloseOpenHandles(d);
  devmgr::Step(host::devmgr::DeactivationStep::kWaitingForCalls, hDevice);
  {
    std::unique_lock<std::mutex> lock(d->mu);
    d->left.wait(lock, [&] { return d->inside == 0; });
  }
  devmgr::Release(d);
  return TRUE;
}
