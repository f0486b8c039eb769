// FindFirstDevice / FindNextDevice / FindClose. A search takes its matches when it starts;
// a device activated later is not reported, one removed later is reported as it was.
#include <algorithm>
#include <cstring>

#include "devmgr/devmgr.h"
#include "kernel/kernel_handles.h"

namespace devmgr {
namespace {

// Longest pattern looked at: longer than any device name.
constexpr size_t kMaxPattern = MAX_PATH;

// A copy of one device's names, so a search needs no lock on the device list after it has started.
// The handle is a plain value here and may belong to a device that has since been removed.
struct Found {
  HANDLE handle;
  std::u16string legacy_name;
  std::u16string device_key;
  std::u16string device_name;
};

// Threads may share one search handle: found is const and can be read without the lock, while mu
// makes each step of next hand an entry to one caller.
struct Search : kern::Object {
  explicit Search(std::vector<Found> f) : Object(kern::Kind::kDeviceSearch, true), found(std::move(f)) {}
  std::mutex mu;  // guards next; a leaf lock
  const std::vector<Found> found;
  size_t next = 0;
};

// '*' matches any run of characters, '?' any one; letters match in either case.
bool Matches(std::u16string_view pattern, std::u16string_view text) {
  // Only the latest '*' is remembered. On a mismatch it takes in one more character and matching
  // restarts behind it. "*1:" against "COM11:" first pairs '1' at t = 3, fails on the second '1',
  // goes back to t = 4 and matches to the end.
  size_t p = 0, t = 0;
  size_t star = std::u16string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || EqualNoCase(pattern.substr(p, 1), text.substr(t, 1)))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The text is used up, so what is left of the pattern may only have been '*'. An empty pattern
  // therefore matches only an empty text.
  return p == pattern.size();
}

// The caller's record must be writable and say its own size.
bool CheckRecord(PDEVMGR_DEVICE_INFORMATION pdi) {
  DWORD size = 0;
  // The size is read through the guarded copy into a local and must be exact; a larger record is
  // refused like a smaller one. The last error is set here, so callers can simply return.
  if (!pdi || IsBadWritePtr(pdi, sizeof *pdi) || !CeSafeCopyMemory(&size, &pdi->dwSize, sizeof size) ||
      size != sizeof(DEVMGR_DEVICE_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

template <size_t N>
void CopyName(WCHAR (&to)[N], const std::u16string& from) {
  // One element stays free for the terminator, and a longer name is cut: an array of 6 holds
  // "COM3:" whole.
  const size_t n = std::min(from.size(), N - 1);
  std::copy_n(from.begin(), n, to);
  to[n] = 0;
}

void Fill(PDEVMGR_DEVICE_INFORMATION pdi, const Found& f) {
  DEVMGR_DEVICE_INFORMATION info;
  // Clears the unused array tails and any padding as well, since the record is copied out as a
  // whole.
  std::memset(&info, 0, sizeof info);
  info.dwSize = sizeof info;
  info.hDevice = f.handle;
  CopyName(info.szLegacyName, f.legacy_name);
  CopyName(info.szDeviceKey, f.device_key);
  CopyName(info.szDeviceName, f.device_name);
  CeSafeCopyMemory(pdi, &info, sizeof info);
}

// For a device-name search "$device\COM*" loses its first 8 characters and becomes "COM*", which
// is compared with names cut the same way. The result keeps activation order.
std::vector<Found> Collect(DeviceSearchType type, std::u16string_view pattern) {
  // A pattern written with the namespace matches the same names.
  if (type == DeviceSearchByDeviceName && pattern.size() >= kNamespace.size() &&
      EqualNoCase(pattern.substr(0, kNamespace.size()), kNamespace))
    pattern.remove_prefix(kNamespace.size());
  std::vector<Found> found;
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  for (const auto& d : m.devices) {
    if (d->state != State::kActive) continue;
    // substr throws when the name is shorter than the namespace, so this relies on every active
    // device's name starting with it.
    const std::u16string_view name = type == DeviceSearchByDeviceName
                                         ? std::u16string_view(d->device_name).substr(kNamespace.size())
                                         : std::u16string_view(d->legacy_name);
    // A device without a legacy name stays out of a legacy search, even for "*". An empty pattern
    // finds nothing.
    if (name.empty() || !Matches(pattern, name)) continue;
    found.push_back({d->handle, d->legacy_name, d->device_key, d->device_name});
  }
  return found;
}

}  // namespace
}  // namespace devmgr

HANDLE FindFirstDevice(DeviceSearchType searchType, LPCVOID pvSearchParam, PDEVMGR_DEVICE_INFORMATION pdi) {
  if (searchType != DeviceSearchByDeviceName && searchType != DeviceSearchByLegacyName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string pattern;
  // An unreadable pattern, one that is too long and a bad record all end in the same error, before
  // the device list is touched.
  if (devmgr::CopyCallerString(static_cast<LPCWSTR>(pvSearchParam), devmgr::kMaxPattern, &pattern) !=
          devmgr::Copied::kOk ||
      !devmgr::CheckRecord(pdi)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<devmgr::Found> found = devmgr::Collect(searchType, pattern);
  if (found.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return INVALID_HANDLE_VALUE;
  }
  // Must come before the move below, which empties found.
  devmgr::Fill(pdi, found.front());
  auto search = std::make_shared<devmgr::Search>(std::move(found));
  // Entry 0 has just been reported. No lock is needed, because no other thread can reach the
  // search until its handle exists. With a single match the next call already finds the end.
  search->next = 1;
  return kern::InsertHandle(std::move(search));
}

BOOL FindNextDevice(HANDLE h, PDEVMGR_DEVICE_INFORMATION pdi) {
  auto search = kern::LookupAs<devmgr::Search>(h, kern::Kind::kDeviceSearch);
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Checked before next moves, so a call with a bad record skips no device and can be repeated.
  if (!devmgr::CheckRecord(pdi)) return FALSE;
  std::lock_guard<std::mutex> lock(search->mu);
  if (search->next >= search->found.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  devmgr::Fill(pdi, search->found[search->next++]);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // The kind is checked first so that another object's handle, such as an open device's, is
  // refused here and not closed.
  if (!kern::LookupAs<devmgr::Search>(hFindFile, kern::Kind::kDeviceSearch)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(hFindFile);
}
