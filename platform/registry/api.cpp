// The platform's registry calls over the store. Sizes are honoured exactly: a read that does
// not fit writes nothing and says how much it needs.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "registry/store.h"

namespace {

using reg::Key;
using reg::Store;
using SharedLock = std::shared_lock<std::shared_mutex>;
using ExclusiveLock = std::unique_lock<std::shared_mutex>;

// Turns a handle into a live key. Callers already hold the store's mutex and keep it for as long
// as they use the pointer. A handle can still resolve after its key was deleted, hence the
// separate ERROR_KEY_DELETED; *out is written only on success.
LONG KeyFor(const Store& s, HKEY h, Key** out) {
  Key* k = s.Resolve(h);
  if (!k) return ERROR_INVALID_HANDLE;
  if (k->deleted) return ERROR_KEY_DELETED;
  *out = k;
  return ERROR_SUCCESS;
}

// NULL and "" both name the key's default value.
bool ValueName(LPCWSTR name, std::u16string_view* out) {
  if (!name) {
    *out = {};
    return true;
  }
  // Looks at most one character past the limit, so an overlong name is detected without scanning
  // to its end.
  const size_t n = wcsnlen(name, reg::kMaxValueNameChars + 1);
  if (n > reg::kMaxValueNameChars) return false;
  *out = std::u16string_view(name, n);
  // The view borrows the caller's buffer, so whoever stores the name must copy it, as
  // RegSetValueExW does.
  return true;
}

// The parts are views into sub, which must outlive them. NULL gives an empty list, meaning the key
// behind the handle itself; false means SplitPath refused the path.
bool SubKeyParts(LPCWSTR sub, std::vector<std::u16string_view>* parts) {
  if (!sub) {
    parts->clear();
    return true;
  }
  return reg::SplitPath(std::u16string_view(sub, wcslen(sub)), parts);
}

// Copies name and its terminator into buf of *cch characters; the count stored excludes the
// terminator. Nothing is written when it does not fit.
bool CopyName(const std::u16string& name, LPWSTR buf, LPDWORD cch) {
  // *cch is the capacity on entry and the length on return: "Run" needs at least 4 and leaves 3.
  // On failure it keeps the caller's value.
  if (name.size() + 1 > *cch) return false;
  std::memcpy(buf, name.data(), name.size() * sizeof(WCHAR));
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return true;
}

// Keys carry no class: an empty one is reported where a caller asks for it.
void NoClass(LPWSTR cls, LPDWORD cch) {
  // The terminator is written only where the caller left room for it, and *cch must be read before
  // it is zeroed.
  if (cls && cch && *cch > 0) cls[0] = 0;
  if (cch) *cch = 0;
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, DWORD samDesired, PHKEY phkResult) {
  // Options are reserved and access rights are not enforced on the platform; both accepted.
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::u16string_view> parts;
  if (!SubKeyParts(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  // Exclusive, unlike the query and enumeration calls, because a successful open issues a handle
  // from the store.
  ExclusiveLock lock(s.mutex());
  Key* from = nullptr;
  if (LONG rc = KeyFor(s, hKey, &from); rc != ERROR_SUCCESS) return rc;
  if (reg::TooDeep(*from, parts.size())) return ERROR_INVALID_PARAMETER;
  Key* k = Store::Walk(from, parts);
  if (!k) return ERROR_FILE_NOT_FOUND;
  *phkResult = s.OpenHandle(k);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     DWORD samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  // The result handle is cleared before any other check, so every later failure leaves the caller
  // with a null handle.
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::u16string_view> parts;
  if (!SubKeyParts(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  ExclusiveLock lock(s.mutex());
  Key* from = nullptr;
  if (LONG rc = KeyFor(s, hKey, &from); rc != ERROR_SUCCESS) return rc;
  // Has to come before WalkCreate, so that a path refused for its depth leaves no partly created
  // keys behind.
  if (reg::TooDeep(*from, parts.size())) return ERROR_INVALID_PARAMETER;
  bool created = false;
  Key* k = Store::WalkCreate(from, parts, &created);
  *phkResult = s.OpenHandle(k);
  // The disposition is written only on success; created tells a new key from one that was already
  // there.
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  // A data buffer without a size is refused because its capacity would be unknown.
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::u16string_view name;
  if (!ValueName(lpValueName, &name)) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  // Held until return, since v points into the store and its bytes are copied out below.
  SharedLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  const reg::Value* v = k->values.Find(name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  const auto size = static_cast<DWORD>(v->data.size());
  // The type is reported even when the data then turns out not to fit.
  if (lpType) *lpType = v->type;
  // Without lpData the call is a size query. With a 4-byte buffer and a 10-byte value it returns
  // ERROR_MORE_DATA and sets *lpcbData to 10, so the caller can allocate and retry. The value may
  // change between the two calls.
  if (lpData) {
    if (size > *lpcbData) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (size) std::memcpy(lpData, v->data.data(), size);
  }
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  std::u16string_view name;
  if (!ValueName(lpValueName, &name)) return ERROR_INVALID_PARAMETER;
  // NULL with a count of zero is allowed and stores an empty value.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  // The caller's bytes are taken before the lock, through the copy that survives a bad
  // buffer, as the device's kernel validates what a caller hands it.
  std::vector<BYTE> data(cbData);
  if (cbData && !CeSafeCopyMemory(data.data(), lpData, cbData)) return ERROR_NOACCESS;
  Store& s = Store::Get();
  ExclusiveLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  // An existing value is changed in place, so it keeps its stored name and its enumeration index;
  // only type and data are replaced.
  if (reg::Value* v = k->values.Find(name)) {
    v->type = dwType;
    v->data = std::move(data);
    return ERROR_SUCCESS;
  }
  auto v = std::make_shared<reg::Value>();
  // Copies the characters, because name still points into the caller's buffer.
  v->name.assign(name);
  v->type = dwType;
  v->data = std::move(data);
  k->values.Add(std::move(v));
  return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::u16string_view name;
  if (!ValueName(lpValueName, &name)) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  ExclusiveLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  // Removing a value that does not exist is reported as an error, not as success.
  return k->values.Remove(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Deletes the key with everything below it, as the device's registry does. The key itself
// cannot be deleted through an empty sub key.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  std::vector<std::u16string_view> parts;
  if (!SubKeyParts(lpSubKey, &parts) || parts.empty()) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  ExclusiveLock lock(s.mutex());
  Key* from = nullptr;
  if (LONG rc = KeyFor(s, hKey, &from); rc != ERROR_SUCCESS) return rc;
  if (reg::TooDeep(*from, parts.size())) return ERROR_INVALID_PARAMETER;
  // This view stays usable after pop_back because its characters belong to lpSubKey, not to the
  // vector.
  const std::u16string_view last = parts.back();
  parts.pop_back();
  Key* parent = Store::Walk(from, parts);
  // A missing parent and a missing last component give the same error.
  if (!parent || !Store::DeleteChild(parent, last)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  const auto v = reinterpret_cast<ULONG_PTR>(hKey);
  // Answered before the lock and the handle lookup, so closing a predefined key any number of
  // times succeeds.
  if (v >= 0x80000000u && v <= 0x80000005u) return ERROR_SUCCESS;  // predefined keys stay open
  Store& s = Store::Get();
  ExclusiveLock lock(s.mutex());
  return s.CloseHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime) {
  if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  SharedLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  // Callers count up from 0 until ERROR_NO_MORE_ITEMS. Each call locks separately, so keys added
  // or deleted between calls can make a walk skip or repeat entries.
  if (dwIndex >= k->children.size()) return ERROR_NO_MORE_ITEMS;
  // The needed length is not reported here; RegQueryInfoKeyW gives the longest name, to which the
  // caller adds one for the terminator.
  if (!CopyName(k->children.items()[dwIndex]->name, lpName, lpcchName)) return ERROR_MORE_DATA;
  NoClass(lpClass, lpcchClass);
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  SharedLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const reg::Value& v = *k->values.items()[dwIndex];
  const auto size = static_cast<DWORD>(v.data.size());
  // Both must fit before anything is written, so a retry with larger buffers starts clean.
  const bool name_fits = v.name.size() + 1 <= *lpcchValueName;
  // NULL lpData means the data is not wanted, so its size cannot make the call fail.
  const bool data_fits = !lpData || size <= *lpcbData;
  if (!name_fits || !data_fits) {
    // Only the data size is reported on failure; *lpcchValueName stays as the caller set it.
    if (lpcbData) *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  // The result can be ignored: name_fits tested the same condition under the same lock.
  CopyName(v.name, lpValueName, lpcchValueName);
  if (lpType) *lpType = v.type;
  if (lpData && size) std::memcpy(lpData, v.data.data(), size);
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

// Every output pointer is optional. The counts and maxima are gathered by one scan under a shared
// lock, so they agree with each other, but another thread may change the key before the caller
// uses them.
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      void* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  Store& s = Store::Get();
  SharedLock lock(s.mutex());
  Key* k = nullptr;
  if (LONG rc = KeyFor(s, hKey, &k); rc != ERROR_SUCCESS) return rc;
  // Name lengths are in characters without the terminator, data lengths in bytes.
  size_t max_sub = 0, max_name = 0, max_data = 0;
  // The maxima start at 0, which is what a key without sub keys or values reports.
  for (const auto& c : k->children.items()) max_sub = std::max(max_sub, c->name.size());
  for (const auto& v : k->values.items()) {
    max_name = std::max(max_name, v->name.size());
    max_data = std::max(max_data, v->data.size());
  }
  NoClass(lpClass, lpcchClass);
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k->children.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(max_sub);
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = static_cast<DWORD>(k->values.size());
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(max_name);
  if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(max_data);
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  return ERROR_SUCCESS;
}
