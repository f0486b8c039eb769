// The module loader: LoadLibraryW / FreeLibrary / GetProcAddressW on top of the host's
// dynamic loader, with one reference-counted record per module and DllMain notifications.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/host.h"
#include "internal/plat.h"

#ifndef LYN_DEFAULT_MODULE_DIR
#define LYN_DEFAULT_MODULE_DIR "."
#endif

namespace {

using DllMainProc = BOOL (*)(HMODULE, DWORD, LPVOID);

enum class Phase {
  kAttaching,  // DllMain(DLL_PROCESS_ATTACH) is running on `transit`
  kLoaded,
  kDetaching,  // DllMain(DLL_PROCESS_DETACH) and dlclose are running on `transit`
};

struct Module {
  void* dl = nullptr;  // the dynamic loader's handle; the record owns one reference
  const link_map* map = nullptr;
  std::string path;       // as given to dlopen
  std::string file_name;  // last component of path
  int refs = 0;
  Phase phase = Phase::kAttaching;
  std::thread::id transit;  // the thread running DllMain while attaching or detaching
  bool thread_calls_disabled = false;
};

struct Loader {
  std::mutex mu;  // guards modules, next_id and directory; never held while DllMain or dlopen/dlclose runs
  std::condition_variable settled;           // a record left kAttaching or kDetaching
  std::map<std::uintptr_t, Module> modules;  // by HMODULE value
  std::uintptr_t next_id = 0x4C000000;
  std::string directory = LYN_DEFAULT_MODULE_DIR;
};

// Never destroyed: a module's static destructors may still free libraries at exit.
Loader& L() {
  static Loader* loader = new Loader;
  return *loader;
}

void ResetLoader() {
  Loader& l = L();
  std::lock_guard lock(l.mu);
  l.directory = LYN_DEFAULT_MODULE_DIR;
}

[[maybe_unused]] const bool kResetHookRegistered = (plat::AddResetHook(30, &ResetLoader), true);

HMODULE ToHandle(std::uintptr_t id) {
  return reinterpret_cast<HMODULE>(id);
}
std::uintptr_t ToId(HMODULE h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

Module* Find(Loader& l, HMODULE h) {
  auto it = l.modules.find(ToId(h));
  return it == l.modules.end() ? nullptr : &it->second;
}

// The module's own symbol: dlsym also searches a library's dependencies, but a module's
// exports are only what the module itself defines.
void* OwnSymbol(const Module& m, const char* name) {
  void* sym = dlsym(m.dl, name);
  if (!sym) return nullptr;
  Dl_info info;
  link_map* owner = nullptr;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != m.map)
    return nullptr;
  return sym;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

BOOL CallDllMain(void* entry, HMODULE h, DWORD reason) {
  return reinterpret_cast<DllMainProc>(entry)(h, reason, nullptr);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = host::Narrow(lpLibFileName);
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Loader& l = L();
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    std::lock_guard lock(l.mu);
    path = l.directory + "/" + name;
  }
  // dlopen runs the module's static constructors: never under our lock.
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    // A file that exists but does not load (a missing symbol, say) deserves a word on stderr.
    if (access(path.c_str(), F_OK) == 0) std::fprintf(stderr, "LoadLibraryW: %s\n", dlerror());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }

  std::unique_lock lock(l.mu);
  for (;;) {
    auto it = l.modules.begin();
    while (it != l.modules.end() && it->second.dl != dl) ++it;
    if (it == l.modules.end()) break;
    Module& m = it->second;
    const HMODULE h = ToHandle(it->first);
    const bool own_transit = m.transit == std::this_thread::get_id();
    if (m.phase == Phase::kLoaded || (m.phase == Phase::kAttaching && own_transit)) {
      // Already loaded (or loading itself from its own DllMain): one more reference.
      ++m.refs;
      lock.unlock();
      dlclose(dl);
      return h;
    }
    if (own_transit) {
      // Loading a module from its own detach notification cannot succeed.
      lock.unlock();
      dlclose(dl);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
    // Another thread is attaching or detaching it: wait until that settles, then look again.
    l.settled.wait(lock);
  }

  const std::uintptr_t id = l.next_id;
  l.next_id += 0x10000;
  Module& m = l.modules[id];
  m.dl = dl;
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0) m.map = map;
  m.path = path;
  m.file_name = BaseName(path);
  m.refs = 1;
  m.phase = Phase::kAttaching;
  m.transit = std::this_thread::get_id();
  plat::Live().modules.fetch_add(1);
  void* entry = OwnSymbol(m, "DllMain");
  lock.unlock();

  const BOOL ok = entry ? CallDllMain(entry, ToHandle(id), DLL_PROCESS_ATTACH) : TRUE;
  // As on the platform, a refused attach is followed by a detach, so that the module can undo
  // what it did before it refused.
  if (!ok) CallDllMain(entry, ToHandle(id), DLL_PROCESS_DETACH);

  lock.lock();
  auto it = l.modules.find(id);
  if (ok) {
    it->second.phase = Phase::kLoaded;
    it->second.transit = {};
    lock.unlock();
    l.settled.notify_all();
    return ToHandle(id);
  }
  l.modules.erase(it);
  plat::Live().modules.fetch_sub(1);
  lock.unlock();
  l.settled.notify_all();
  dlclose(dl);
  SetLastError(ERROR_DLL_INIT_FAILED);
  return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  Loader& l = L();
  std::unique_lock lock(l.mu);
  Module* m = Find(l, hLibModule);
  // A module attaching or detaching has no reference to give back except its own
  // DllMain's extra loads.
  if (!m || m->refs <= 0 || (m->phase != Phase::kLoaded && m->refs <= 1)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--m->refs > 0) return TRUE;

  m->phase = Phase::kDetaching;
  m->transit = std::this_thread::get_id();
  void* entry = OwnSymbol(*m, "DllMain");
  void* dl = m->dl;
  lock.unlock();

  if (entry) CallDllMain(entry, hLibModule, DLL_PROCESS_DETACH);

  // The record goes before dlclose: a reload that follows the unload then finds the record
  // gone through our lock, which orders its attach after this detach (the dynamic loader's
  // own lock would too, but no race detector sees that one).
  lock.lock();
  l.modules.erase(ToId(hLibModule));
  plat::Live().modules.fetch_sub(1);
  lock.unlock();
  l.settled.notify_all();
  dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
  Loader& l = L();
  std::lock_guard lock(l.mu);
  Module* m = Find(l, hModule);
  if (!m || m->phase == Phase::kDetaching) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Values below 64K are ordinals, which no module of this host exports.
  if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = OwnSymbol(*m, host::Narrow(lpProcName).c_str());
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
  Loader& l = L();
  std::lock_guard lock(l.mu);
  Module* m = Find(l, hLibModule);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  m->thread_calls_disabled = true;
  return TRUE;
}

namespace {

DWORD CopyOut(const std::string& path, LPWSTR out, DWORD size) {
  const std::u16string wide = host::Widen(path);
  if (size == 0 || !out) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() < size) {
    wide.copy(out, wide.size());
    out[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
  }
  // Cut to the capacity and terminated, as the platform does.
  wide.copy(out, size - 1);
  out[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!hModule) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    path.assign(buf, static_cast<size_t>(n));
  } else {
    Loader& l = L();
    std::lock_guard lock(l.mu);
    Module* m = Find(l, hModule);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    path = m->path;
  }
  return CopyOut(path, lpFilename, nSize);
}

namespace host {

void SetModuleDirectory(const std::string& dir) {
  Loader& l = L();
  std::lock_guard lock(l.mu);
  l.directory = dir;
}

std::string ModuleDirectory() {
  Loader& l = L();
  std::lock_guard lock(l.mu);
  return l.directory;
}

int ModuleRefCount(std::u16string_view file_name) {
  const std::string name = Narrow(file_name);
  Loader& l = L();
  std::lock_guard lock(l.mu);
  int refs = 0;
  for (const auto& [id, m] : l.modules) {
    if (m.file_name == name || m.path == name) refs += m.refs;
  }
  return refs;
}

}  // namespace host
