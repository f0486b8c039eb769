// Programs: a program module's WinMain run as a process of the simulated device.
//
// Each process loads a private copy of the module file, so that two instances of one program
// have globals of their own, as two processes on the device do: the dynamic loader maps a file
// it has already mapped only once, and a copy is another file (in a directory of this host
// process below the temporary directory). A process ends when WinMain returns; its mapping and
// its copy stay until the next host::Reset(), since a thread the program started may still be
// on its way out of the program's code.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "host/host.h"
#include "ui/ui.h"

namespace ui {
namespace {

struct Program {
  DWORD id = 0;
  std::string path;       // the program's module file
  std::string copy_path;  // the private copy that is mapped
  void* dl = nullptr;
  HINSTANCE instance = nullptr;
  WINMAIN_PROC entry = nullptr;
  const RESOURCE_SCRIPT* script = nullptr;
  std::u16string command_line;  // WinMain's (writable) command line
  // Guarded by Programs::mu:
  bool suspended = false;
  bool ended = false;
  int exit_code = 0;
};

struct Programs {
  std::mutex mu;                    // guards map, next_* and each Program's ended/exit_code; a leaf lock
  std::condition_variable changed;  // a process was resumed or ended
  std::map<DWORD, std::shared_ptr<Program>> map;
  DWORD next_id = 0x2A0;
  // Instance handles of their own, never equal to a module handle of the module loader (whose
  // handles are multiples of 0x10000).
  std::uintptr_t next_instance = 0x7A008000;
};

void RemoveCopies();

Programs& P() {
  // Never destroyed: process threads may outlive main. The copies go when the host exits.
  static Programs* p = [] {
    std::atexit(&RemoveCopies);
    return new Programs;
  }();
  return *p;
}

void RemoveCopies() {
  std::lock_guard<std::mutex> lock(P().mu);
  for (const auto& [id, p] : P().map) {
    std::error_code ec;
    std::filesystem::remove(p->copy_path, ec);
    std::filesystem::remove(std::filesystem::path(p->copy_path).parent_path(), ec);
  }
}

std::shared_ptr<Program> ById(DWORD id) {
  std::lock_guard<std::mutex> lock(P().mu);
  auto it = P().map.find(id);
  return it == P().map.end() ? nullptr : it->second;
}

std::shared_ptr<Program> ByInstance(HINSTANCE h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> lock(P().mu);
  for (const auto& [id, p] : P().map)
    if (p->instance == h) return p;
  return nullptr;
}

void RunProgram(Program* program) {
  SetCurrentProcess(program->id);
  {
    std::unique_lock<std::mutex> lock(P().mu);
    P().changed.wait(lock, [&] { return !program->suspended; });
  }
  const int code = program->entry(program->instance, nullptr, program->command_line.data(), SW_SHOW);
  // Once it is marked ended, a reset may free the record: nothing of it is touched after that.
  const auto id = program->id;
  {
    std::lock_guard<std::mutex> lock(P().mu);
    program->ended = true;
    program->exit_code = code;
  }
  P().changed.notify_all();
  // The window system's waits learn of it under their own lock.
  std::lock_guard<std::mutex> lock(S().mu);
  S().ended_processes.push_back(id);
  S().changed.notify_all();
}

// A symbol the module itself defines (dlsym would also search the libraries it links).
void* OwnSymbol(void* dl, const char* name) {
  void* sym = dlsym(dl, name);
  link_map* map = nullptr;
  link_map* owner = nullptr;
  Dl_info info;
  if (!sym || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 ||
      !dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != map)
    return nullptr;
  return sym;
}

void* LoadCopy(const std::string& path, DWORD id, std::string* error, std::string* copy_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("lynprog-" + std::to_string(getpid()));
  fs::create_directories(dir, ec);
  const fs::path copy = dir / (std::to_string(id) + "-" + fs::path(path).filename().string());
  if (!fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec)) {
    *error = "cannot copy " + path + " to " + copy.string() + ": " + ec.message();
    return nullptr;
  }
  void* dl = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(plat::DynamicLoaderLock());
    dl = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) *error = dlerror();
  }
  if (!dl) {
    fs::remove(copy, ec);
    fs::remove(dir, ec);  // only once it is empty
  } else {
    *copy_path = copy.string();
  }
  return dl;
}

// The copy stays on disk while it is mapped, so that debuggers and sanitizers can read its
// symbols.
void Unmap(void* dl, const std::string& copy_path) {
  {
    std::lock_guard<std::recursive_mutex> lock(plat::DynamicLoaderLock());
    dlclose(dl);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(copy_path, ec);
  fs::remove(fs::path(copy_path).parent_path(), ec);  // only once it is empty
}

void ResetPrograms() {
  std::vector<std::shared_ptr<Program>> ended;
  {
    std::lock_guard<std::mutex> lock(P().mu);
    for (auto it = P().map.begin(); it != P().map.end();) {
      if (!it->second->ended) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = P().map.erase(it);
    }
  }
  for (const auto& p : ended) {
    DropResourceSection(p->instance);
    Unmap(p->dl, p->copy_path);
  }
}

[[maybe_unused]] const bool kProgramsResetHookRegistered = (plat::AddResetHook(17, &ResetPrograms), true);

}  // namespace

const RESOURCE_SCRIPT* ProgramScript(HINSTANCE h) {
  std::shared_ptr<Program> p = ByInstance(h);
  return p ? p->script : nullptr;
}

HINSTANCE CurrentProgramInstance() {
  std::shared_ptr<Program> p = ById(CurrentProcess());
  return p ? p->instance : nullptr;
}

}  // namespace ui

namespace plat {

bool ProgramFileName(HMODULE module, std::string* path) {
  std::shared_ptr<ui::Program> p = module ? ui::ByInstance(module) : ui::ById(ui::CurrentProcess());
  if (!p) return false;
  *path = p->path;
  return true;
}

}  // namespace plat

BOOL CeHandleAppNotifications(LPCWSTR pwszAppName) {
  std::u16string name;
  if (!ui::ReadCallerString(pwszAppName, MAX_PATH, &name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ui::System& s = ui::S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.notification_calls.push_back(std::move(name));
  s.changed.notify_all();
  return TRUE;
}

namespace host::ui {

DWORD StartProgram(std::u16string_view file, std::u16string_view command_line, std::string* error,
                   bool suspended) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  std::string path = Narrow(file);
  if (path.find('/') == std::string::npos) path = ModuleDirectory() + "/" + path;
  if (access(path.c_str(), R_OK) != 0) {
    why = "no program " + path;
    return 0;
  }
  auto program = std::make_shared<::ui::Program>();
  program->path = path;
  program->command_line = std::u16string(command_line);
  program->suspended = suspended;
  {
    std::lock_guard<std::mutex> lock(::ui::P().mu);
    program->id = ::ui::P().next_id++;
    program->instance = reinterpret_cast<HINSTANCE>(::ui::P().next_instance);
    ::ui::P().next_instance += 0x10000;
  }
  program->dl = ::ui::LoadCopy(path, program->id, &why, &program->copy_path);
  if (!program->dl) return 0;
  program->entry = reinterpret_cast<WINMAIN_PROC>(::ui::OwnSymbol(program->dl, "WinMain"));
  program->script = static_cast<const RESOURCE_SCRIPT*>(::ui::OwnSymbol(program->dl, "ResourceScript"));
  if (!program->entry) {
    why = path + " exports no WinMain";
    ::ui::Unmap(program->dl, program->copy_path);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(::ui::P().mu);
    ::ui::P().map[program->id] = program;
  }
  // The process's own thread is the platform's, not one the program created: it is not
  // counted among the threads of CreateThread.
  try {
    std::thread(&::ui::RunProgram, program.get()).detach();
  } catch (const std::exception&) {
    why = "the process's thread could not be created";
    {
      std::lock_guard<std::mutex> lock(::ui::P().mu);
      ::ui::P().map.erase(program->id);
    }
    ::ui::Unmap(program->dl, program->copy_path);
    return 0;
  }
  return program->id;
}

bool ResumeProgram(DWORD process) {
  std::shared_ptr<::ui::Program> p = ::ui::ById(process);
  if (!p) return false;
  {
    std::lock_guard<std::mutex> lock(::ui::P().mu);
    p->suspended = false;
  }
  ::ui::P().changed.notify_all();
  return true;
}

bool WaitProgramExit(DWORD process, DWORD timeout_ms, int* exit_code) {
  std::shared_ptr<::ui::Program> p = ::ui::ById(process);
  if (!p) return false;
  std::unique_lock<std::mutex> lock(::ui::P().mu);
  if (!plat::WaitFor(::ui::P().changed, lock, timeout_ms, [&] { return p->ended; })) return false;
  if (exit_code) *exit_code = p->exit_code;
  return true;
}

bool ProgramRunning(DWORD process) {
  std::shared_ptr<::ui::Program> p = ::ui::ById(process);
  if (!p) return false;
  std::lock_guard<std::mutex> lock(::ui::P().mu);
  return !p->ended;
}

long WindowsCreatedBy(DWORD process) {
  std::lock_guard<std::mutex> lock(::ui::S().mu);
  auto it = ::ui::S().windows_created.find(process);
  return it == ::ui::S().windows_created.end() ? 0 : it->second;
}

HINSTANCE ProgramInstance(DWORD process) {
  std::shared_ptr<::ui::Program> p = ::ui::ById(process);
  return p ? p->instance : nullptr;
}

std::u16string ProgramPath(DWORD process) {
  std::shared_ptr<::ui::Program> p = ::ui::ById(process);
  return p ? Widen(p->path) : std::u16string();
}

}  // namespace host::ui
