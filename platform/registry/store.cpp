#include "registry/store.h"

#include <mutex>
#include <utility>

#include "internal/plat.h"
#include "registry/casefold.h"

namespace reg {

size_t FoldHash::operator()(std::u16string_view s) const noexcept {
  // FNV-1a over the folded characters: no copy of the name on the lookup path.
  std::uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) {
    h ^= static_cast<std::uint16_t>(FoldCase(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool FoldEqual::operator()(std::u16string_view a, std::u16string_view b) const noexcept {
  return NamesEqual(a, b);
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find(u'\\', start);
    const std::u16string_view part = path.substr(start, sep == std::u16string_view::npos ? sep : sep - start);
    if (part.empty() || part.size() > kMaxKeyNameChars) return false;
    parts->push_back(part);
    if (sep == std::u16string_view::npos) return true;
    start = sep + 1;
  }
}

bool TooDeep(const Key& from, size_t parts) {
  return parts > kMaxDepth - from.depth;
}

namespace {

constexpr std::uintptr_t kPredefinedFirst = 0x80000000u;
constexpr std::uintptr_t kPredefinedLast = 0x8000000Fu;

void ResetRegistry() {
  Store::Get().Clear();
}

[[maybe_unused]] const bool kResetHookAdded = (plat::AddResetHook(20, &ResetRegistry), true);

}  // namespace

Store& Store::Get() {
  // Never destroyed: other parts of the layer may close keys during their own teardown.
  static Store* s = new Store;
  return *s;
}

Store::Store() : root_(NewKey(u"", 0)) {}

std::shared_ptr<Key> Store::NewKey(std::u16string_view name, size_t depth) {
  auto key = std::make_shared<Key>();
  key->name.assign(name);
  key->depth = depth;
  return key;
}

Key* Store::Resolve(HKEY h) const {
  const auto v = reinterpret_cast<std::uintptr_t>(h);
  if (h == HKEY_LOCAL_MACHINE) return root_.get();
  auto it = handles_.find(v);
  return it == handles_.end() ? nullptr : it->second.get();
}

Key* Store::Walk(Key* from, const std::vector<std::u16string_view>& parts) {
  Key* k = from;
  for (std::u16string_view p : parts) {
    k = k->children.Find(p);
    if (!k) return nullptr;
  }
  return k;
}

Key* Store::WalkCreate(Key* from, const std::vector<std::u16string_view>& parts, bool* created) {
  Key* k = from;
  bool made = false;
  for (std::u16string_view p : parts) {
    Key* next = k->children.Find(p);
    made = next == nullptr;
    if (made) next = k->children.Add(NewKey(p, k->depth + 1));
    k = next;
  }
  if (created) *created = made;
  return k;
}

// A work list instead of recursion, and each key lets go of its children only while the list
// still holds them, so that no destructor frees a whole chain below it either: a tree of any
// depth takes the same stack.
void Store::MarkDeleted(std::shared_ptr<Key> top) {
  std::vector<std::shared_ptr<Key>> pending;
  pending.push_back(std::move(top));
  while (!pending.empty()) {
    std::shared_ptr<Key> key = std::move(pending.back());
    pending.pop_back();
    key->deleted = true;
    pending.insert(pending.end(), key->children.items().begin(), key->children.items().end());
    key->children.Clear();
    key->values.Clear();
  }
}

bool Store::DeleteChild(Key* parent, std::u16string_view name) {
  std::shared_ptr<Key> gone = parent->children.Remove(name);
  if (!gone) return false;
  MarkDeleted(std::move(gone));
  return true;
}

HKEY Store::OpenHandle(Key* key) {
  // Handles are numbers, not node addresses, so a stale or forged value can only miss the
  // table. They are never reused, and skip the predefined keys' range.
  std::uintptr_t v = next_handle_;
  next_handle_ += 4;
  if (v >= kPredefinedFirst && v <= kPredefinedLast) {
    v = kPredefinedLast + 1;
    next_handle_ = v + 4;
  }
  handles_.emplace(v, key->shared_from_this());
  plat::Live().registry_keys.fetch_add(1);
  return reinterpret_cast<HKEY>(v);
}

bool Store::CloseHandle(HKEY h) {
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == handles_.end()) return false;
  handles_.erase(it);
  plat::Live().registry_keys.fetch_sub(1);
  return true;
}

void Store::Clear() {
  MarkDeleted(std::exchange(root_, NewKey(u"", 0)));
}

}  // namespace reg
