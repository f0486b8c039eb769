// The registry store shared by the Reg* calls and the .reg import and export: a tree of keys
// below HKEY_LOCAL_MACHINE, and the table of open key handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform.h"

namespace reg {

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// Levels below HKEY_LOCAL_MACHINE ("A\\B" is two). The tree is walked, deleted and exported
// without recursion, so the limit is the platform's, not the host stack's.
constexpr size_t kMaxDepth = 512;

// Names compare case-insensitively under Unicode's simple case folding (FoldCase), unit by
// unit: equal names have equal lengths, and the hash folds the same way.
struct FoldHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const noexcept;
};
struct FoldEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
};
bool NamesEqual(std::u16string_view a, std::u16string_view b);

struct Value {
  std::u16string name;  // as first written; "" is the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;  // exactly the bytes given
};

// Children and values keep the order in which they were created (enumeration and export
// follow it); the index makes a lookup by name one hash probe.
template <class T>
class NamedList {
 public:
  T* Find(std::u16string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }
  // The caller has checked that no entry of that name exists.
  T* Add(std::shared_ptr<T> item) {
    T* raw = item.get();
    order_.push_back(std::move(item));
    index_.emplace(raw->name, raw);
    return raw;
  }
  // The removed entry, so that the caller can mark it before it goes (or null).
  std::shared_ptr<T> Remove(std::u16string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    T* raw = it->second;
    index_.erase(it);
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      if (o->get() == raw) {
        std::shared_ptr<T> item = std::move(*o);
        order_.erase(o);
        return item;
      }
    }
    return nullptr;
  }
  void Clear() {
    index_.clear();
    order_.clear();
  }
  size_t size() const { return order_.size(); }
  const std::vector<std::shared_ptr<T>>& items() const { return order_; }

 private:
  std::vector<std::shared_ptr<T>> order_;
  std::unordered_map<std::u16string, T*, FoldHash, FoldEqual> index_;
};

// A key. Open handles hold a shared reference, so a key deleted while open stays valid
// memory and answers ERROR_KEY_DELETED.
struct Key : std::enable_shared_from_this<Key> {
  std::u16string name;  // as first created
  size_t depth = 0;     // levels below HKEY_LOCAL_MACHINE (which is 0); keys never move
  bool deleted = false;
  NamedList<Key> children;
  NamedList<Value> values;
};

// Splits a key path at '\\'. False for an empty component or one longer than a key name may
// be. An empty path gives no components.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts);
// True when `parts` below `from` would lie deeper than kMaxDepth.
bool TooDeep(const Key& from, size_t parts);

class Store {
 public:
  static Store& Get();

  // One reader-writer lock guards the tree, every key and value and the handle table: reads
  // (queries, enumeration, export) share it, every change takes it alone. It is a leaf lock:
  // nothing else is locked or called out to while it is held.
  std::shared_mutex& mutex() { return mutex_; }

  // ---- with the lock held (shared is enough unless said otherwise) ----------------------
  Key* root() const { return root_.get(); }
  // The key an HKEY stands for (HKEY_LOCAL_MACHINE or an open handle); null for an unknown
  // handle. A deleted key is returned too: the caller reports ERROR_KEY_DELETED.
  Key* Resolve(HKEY h) const;
  // The key at path below `from`; null when a component is missing.
  static Key* Walk(Key* from, const std::vector<std::u16string_view>& parts);
  // Exclusive: creates what is missing; *created says whether the last key was new. The
  // caller has checked TooDeep.
  static Key* WalkCreate(Key* from, const std::vector<std::u16string_view>& parts, bool* created);
  // Exclusive: removes `name` below `parent` with every key under it; false when missing.
  static bool DeleteChild(Key* parent, std::u16string_view name);
  // Exclusive: a new handle for key (counted as a live registry key).
  HKEY OpenHandle(Key* key);
  // Exclusive: false for an unknown handle.
  bool CloseHandle(HKEY h);
  // Exclusive: every key is marked deleted and the tree starts empty again. Open handles
  // stay open and refer to deleted keys.
  void Clear();

 private:
  Store();
  static std::shared_ptr<Key> NewKey(std::u16string_view name, size_t depth);
  static void MarkDeleted(std::shared_ptr<Key> top);

  mutable std::shared_mutex mutex_;  // see mutex()
  std::shared_ptr<Key> root_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Key>> handles_;
  std::uintptr_t next_handle_ = 0x1000;
};

}  // namespace reg
