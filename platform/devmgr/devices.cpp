// The device list, the call gate and the name lookup shared by the device manager's parts.
#include <algorithm>
#include <cstdint>

#include "devmgr/devmgr.h"

namespace devmgr {

Manager& M() {
  static Manager* m = new Manager;  // never destroyed: detached threads may still close handles at exit
  return *m;
}

Call::Call(Device& d, const bool* closed) : d_(d) {
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.removed) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return;
  }
  if (closed && *closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return;
  }
  ++d.inside;
  entered_ = true;
}

Call::~Call() {
  if (entered_) LeaveDriver(d_);
}

void LeaveDriver(Device& d) {
  std::lock_guard<std::mutex> lock(d.mu);
  if (--d.inside == 0 && d.removed) d.left.notify_all();
}

bool AddOpen(Device& d, const std::shared_ptr<OwedClose>& open) {
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.removed) return false;
  d.opens.push_back(open);
  return true;
}

bool TakeClose(Device& d, OwedClose& open) {
  std::lock_guard<std::mutex> lock(d.mu);
  if (!open.owed) return false;
  open.owed = false;
  d.opens.erase(std::find_if(d.opens.begin(), d.opens.end(),
                             [&](const std::shared_ptr<OwedClose>& o) { return o.get() == &open; }));
  ++d.inside;
  return true;
}

std::vector<std::shared_ptr<OwedClose>> TakeAllCloses(Device& d) {
  std::lock_guard<std::mutex> lock(d.mu);
  for (const auto& o : d.opens) o->owed = false;
  return std::move(d.opens);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](WCHAR x, WCHAR y) { return towlower(x) == towlower(y); });
}

bool Names(std::u16string_view legacy_name, std::u16string_view device_name, std::u16string_view name) {
  // Both separators of the device path: the platform's own and the one its utilities use.
  const size_t sep = kNamespace.size() - 1;
  const bool path = name.size() > kNamespace.size() &&
                    EqualNoCase(name.substr(0, sep), kNamespace.substr(0, sep)) &&
                    (name[sep] == u'\\' || name[sep] == u'/');
  if (!path) return !legacy_name.empty() && EqualNoCase(legacy_name, name);
  return EqualNoCase(device_name.substr(kNamespace.size()), name.substr(kNamespace.size()));
}

std::shared_ptr<Device> FindActive(std::u16string_view name) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  for (const auto& d : m.devices) {
    if (d->state == State::kActive && Names(d->legacy_name, d->device_name, name)) return d;
  }
  return nullptr;
}

Copied CopyCallerString(LPCWSTR s, size_t max_chars, std::u16string* out) {
  out->clear();
  auto at = reinterpret_cast<std::uintptr_t>(s);
  if (!s || at % sizeof(WCHAR) != 0) return Copied::kUnreadable;
  // In pieces that never cross a 4 KB boundary, so a piece is either all readable or not.
  constexpr std::uintptr_t kBlock = 4096;
  WCHAR piece[kBlock / sizeof(WCHAR)];
  for (;;) {
    const auto bytes = static_cast<DWORD>(kBlock - at % kBlock);
    if (!CeSafeCopyMemory(piece, reinterpret_cast<const void*>(at), bytes)) return Copied::kUnreadable;
    const size_t chars = bytes / sizeof(WCHAR);
    const WCHAR* end = std::find(piece, piece + chars, u'\0');
    out->append(piece, static_cast<size_t>(end - piece));
    if (out->size() > max_chars) return Copied::kTooLong;
    if (end != piece + chars) return Copied::kOk;
    at += bytes;
  }
}

}  // namespace devmgr
