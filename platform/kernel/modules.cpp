// The module loader: LoadLibraryW / FreeLibrary / GetProcAddressW on top of the host's
// dynamic loader, with one reference-counted record per module and DllMain notifications.
//
// A module that links others (its DT_NEEDED entries that are modules too: libraries in its own
// directory or the module directory, other than the platform itself) holds a reference on
// each, taken before its own attach and given back after its own detach, as the platform's
// loader does for a DLL's imports. The host's dynamic loader maps such a dependency by itself;
// the reference is what runs its DllMain and keeps it attached while the dependent uses it.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  int linked_refs = 0;         // the part of refs that modules linking this one hold
  std::vector<HMODULE> links;  // the modules this one links, in load order; ours to release
  Phase phase = Phase::kAttaching;
  std::thread::id transit;  // the thread running DllMain while attaching or detaching
  bool thread_calls_disabled = false;
};

struct Loader {
  std::mutex mu;  // guards modules, next_id and directory; never held while DllMain or dlopen/dlclose runs
  // Held over each dlopen and dlclose; before mu (a module's static constructors, which dlopen
  // runs, may load modules). The dynamic loader serialises them with a lock of its own, which
  // race detectors do not see: without this one, memory it allocates in one thread's load and
  // frees in another's unload (a library mapped as a dependency, say) looks like a race.
  std::recursive_mutex dl_mu;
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

}  // namespace

namespace plat {
std::recursive_mutex& DynamicLoaderLock() {
  return L().dl_mu;
}
}  // namespace plat

namespace {

void* DlOpen(const std::string& path) {
  std::lock_guard lock(L().dl_mu);
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void DlClose(void* dl) {
  std::lock_guard lock(L().dl_mu);
  dlclose(dl);
}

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

// The DT_NEEDED names of the ELF file at `path`, read from the file itself: the dynamic
// loader's own records of a library are written by whichever thread mapped it, under a lock
// that no race detector sees.
std::vector<std::string> NeededNames(const std::string& path) {
  std::vector<std::string> names;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  auto read_at = [fd](void* out, size_t n, ElfW(Off) at) {
    return pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  ElfW(Ehdr) eh;
  std::vector<ElfW(Phdr)> ph;
  std::vector<ElfW(Dyn)> dyn;
  bool ok = read_at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
            eh.e_phentsize == sizeof(ElfW(Phdr));
  if (ok) {
    ph.resize(eh.e_phnum);
    ok = read_at(ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff);
  }
  for (const auto& p : ph) {
    if (!ok || p.p_type != PT_DYNAMIC) continue;
    dyn.resize(p.p_filesz / sizeof(ElfW(Dyn)));
    ok = read_at(dyn.data(), dyn.size() * sizeof(ElfW(Dyn)), p.p_offset);
  }
  ElfW(Addr) strtab = 0;
  ElfW(Xword) strsz = 0;
  for (const auto& d : dyn) {
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  std::string strings;
  for (const auto& p : ph) {
    // The string table's address is a virtual one: find the file bytes that are mapped there.
    if (!ok || p.p_type != PT_LOAD || strtab < p.p_vaddr || strtab + strsz > p.p_vaddr + p.p_filesz) continue;
    strings.resize(strsz);
    ok = read_at(strings.data(), strsz, p.p_offset + (strtab - p.p_vaddr));
    break;
  }
  close(fd);
  for (const auto& d : dyn) {
    if (ok && d.d_tag == DT_NEEDED && d.d_un.d_val < strings.size())
      names.emplace_back(strings.c_str() + d.d_un.d_val);
  }
  return names;
}

const std::string& PlatformPath() {
  static const std::string path = [] {
    // A function of this file that nothing can interpose, so its address lies in the platform.
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&ResetLoader), &info) && info.dli_fname
               ? std::string(info.dli_fname)
               : std::string();
  }();
  return path;
}

// The paths of the modules that the module at `path` links, in the order of its DT_NEEDED
// entries: those found in its own directory or the module directory, the platform aside.
std::vector<std::string> LinkedModules(const std::string& path, const std::string& directory) {
  std::vector<std::string> out;
  const std::filesystem::path own_dir = std::filesystem::path(path).parent_path();
  for (const std::string& name : NeededNames(path)) {
    if (name.find('/') != std::string::npos) continue;
    for (const std::filesystem::path& dir : {own_dir, std::filesystem::path(directory)}) {
      const std::filesystem::path candidate = dir / name;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;
      if (!std::filesystem::equivalent(candidate, PlatformPath(), ec)) out.push_back(candidate.string());
      break;
    }
  }
  return out;
}

BOOL Release(HMODULE hLibModule, bool linked);

// Takes a reference on each module that the module `id` links; false (and every reference
// taken given back) when one of them does not load.
bool LoadLinks(Loader& l, std::uintptr_t id, const std::vector<std::string>& paths) {
  std::vector<HMODULE> links;
  for (const std::string& dep : paths) {
    HMODULE h = LoadLibraryW(host::Widen(dep).c_str());
    if (!h) {
      for (auto it = links.rbegin(); it != links.rend(); ++it) Release(*it, true);
      return false;
    }
    std::lock_guard lock(l.mu);
    if (Module* m = Find(l, h)) ++m->linked_refs;
    links.push_back(h);
  }
  std::lock_guard lock(l.mu);
  l.modules.at(id).links = std::move(links);
  return true;
}

void ReleaseLinks(std::vector<HMODULE>& links) {
  for (auto it = links.rbegin(); it != links.rend(); ++it) Release(*it, true);
  links.clear();
}

// Ends the record of a module whose DllMain has had its last word, then unmaps it and gives
// back what it linked. Called with `lock` (on l.mu) held; returns with it released.
void Unload(Loader& l, std::unique_lock<std::mutex>& lock, std::uintptr_t id, void* dl) {
  // The record goes before dlclose: a reload that follows the unload then finds the record
  // gone through our lock, which orders its attach after this detach (the dynamic loader's
  // own lock would too, but no race detector sees that one).
  auto it = l.modules.find(id);
  std::vector<HMODULE> links = std::move(it->second.links);
  l.modules.erase(it);
  plat::Live().modules.fetch_sub(1);
  lock.unlock();
  l.settled.notify_all();
  DlClose(dl);
  // Detached before the modules it links, which it may have used until then.
  ReleaseLinks(links);
}

// Gives back one reference: a caller's (linked false), or a dependent's on a module it links.
BOOL Release(HMODULE hLibModule, bool linked) {
  Loader& l = L();
  std::unique_lock lock(l.mu);
  Module* m = Find(l, hLibModule);
  // A module attaching or detaching has no reference to give back except its own DllMain's
  // extra loads; and the references its dependents hold are theirs, not a caller's.
  if (!m || m->refs <= 0 || (m->phase != Phase::kLoaded && m->refs <= 1) ||
      (!linked && m->refs <= m->linked_refs)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (linked) --m->linked_refs;
  if (--m->refs > 0) return TRUE;

  m->phase = Phase::kDetaching;
  m->transit = std::this_thread::get_id();
  void* entry = OwnSymbol(*m, "DllMain");
  void* dl = m->dl;
  lock.unlock();

  if (entry) CallDllMain(entry, hLibModule, DLL_PROCESS_DETACH);

  lock.lock();
  Unload(l, lock, ToId(hLibModule), dl);
  return TRUE;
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
  std::string directory;
  {
    std::lock_guard lock(l.mu);
    directory = l.directory;
  }
  if (name.find('/') == std::string::npos) path = directory + "/" + name;
  // dlopen runs the module's static constructors: never under our lock.
  void* dl = DlOpen(path);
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
      DlClose(dl);
      return h;
    }
    if (own_transit) {
      // Loading a module from its own detach notification cannot succeed.
      lock.unlock();
      DlClose(dl);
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

  // The modules it links attach first, so that its DllMain may already call them.
  bool ok = LoadLinks(l, id, LinkedModules(path, directory));
  if (ok) {
    ok = entry ? CallDllMain(entry, ToHandle(id), DLL_PROCESS_ATTACH) : TRUE;
    // As on the platform, a refused attach is followed by a detach, so that the module can
    // undo what it did before it refused.
    if (!ok) CallDllMain(entry, ToHandle(id), DLL_PROCESS_DETACH);
  }

  lock.lock();
  auto it = l.modules.find(id);
  if (ok) {
    it->second.phase = Phase::kLoaded;
    it->second.transit = {};
    lock.unlock();
    l.settled.notify_all();
    return ToHandle(id);
  }
  Unload(l, lock, id, dl);
  SetLastError(ERROR_DLL_INIT_FAILED);
  return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  return Release(hLibModule, false);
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
  if (plat::ProgramFileName(hModule, &path)) return CopyOut(path, lpFilename, nSize);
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
