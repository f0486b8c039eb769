// The stand-in serial driver module; see com_fixture.h.
#include "com_fixture.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "host/host.h"

namespace comfixture {
namespace {

struct Binding {
  UsbFps* device = nullptr;
  DWORD port = 0;
};

struct State {
  std::mutex mu;               // guards everything below; never held across a call out
  std::condition_variable cv;  // records changed
  Config config;
  std::vector<AttachCall> attaches;
  std::vector<DetachCall> detaches;
  std::map<DWORD_PTR, Binding> bindings;  // live handles
  // Starts above 0 because 0 means a refused port. Configure does not reset it, so a handle from
  // an earlier configuration is not given out again.
  DWORD_PTR next_handle = 0x1000;
};

State& S() {
  static State* s = new State;  // never destroyed: bus threads may still call in at exit
  return *s;
}

// The predicate runs with the mutex held, so it reads the state directly and must not call
// Attaches or Detaches, which would lock it again.
template <class Pred>
bool WaitUntil(DWORD timeout_ms, Pred pred) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  return host::WaitFor(s.cv, lock, timeout_ms, pred);
}

}  // namespace

void Configure(const Config& config) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config = config;
  s.attaches.clear();
  s.detaches.clear();
  // A port still bound at this point becomes unknown: its later detach is recorded without a
  // device, runs no hook, closes nothing and returns FALSE.
  s.bindings.clear();
}

std::vector<AttachCall> Attaches() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().attaches;
}

std::vector<DetachCall> Detaches() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().detaches;
}

bool WaitAttaches(size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return S().attaches.size() >= count; });
}

bool WaitDetaches(size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return S().detaches.size() >= count; });
}

}  // namespace comfixture

using comfixture::S;

LYN_EXPORT BOOL DllMain(HMODULE Module, DWORD Reason, LPVOID Reserved) {
  return TRUE;
}

LYN_EXPORT DWORD_PTR UsbComAttach(UsbFps* Device, DWORD PortIndex, DWORD ProductId) {
  // Taken before the hook runs, so the recorded time is that of the entry even when the hook
  // blocks for long.
  const ULONGLONG entered = host::Now();
  std::function<void(UsbFps*, DWORD)> hook;
  bool refuse = false;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    hook = S().config.on_attach;
    refuse = S().config.refuse;
  }
  if (hook) hook(Device, PortIndex);
  std::lock_guard<std::mutex> lock(S().mu);
  DWORD_PTR handle = 0;
  if (!refuse) {
    handle = S().next_handle++;
    S().bindings[handle] = {Device, PortIndex};
  }
  // Recorded after the hook, so WaitAttaches does not count a call whose hook is still running. A
  // refused attach is recorded too, with handle 0.
  S().attaches.push_back({Device, PortIndex, ProductId, GetCurrentThreadId(), handle, entered});
  S().cv.notify_all();
  return handle;
}

LYN_EXPORT BOOL UsbComDetach(DWORD_PTR Handle) {
  comfixture::Binding binding;
  bool known = false;
  bool close = false;
  BOOL result = FALSE;
  std::function<void(UsbFps*, DWORD)> hook;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().bindings.find(Handle);
    known = it != S().bindings.end();
    if (known) {
      binding = it->second;
      // Removed before the hook and the close, so a second detach of the same handle finds nothing
      // and cannot close the port twice.
      S().bindings.erase(it);
    }
    close = S().config.close_on_detach;
    result = S().config.detach_result;
    hook = S().config.on_detach;
  }
  if (known) {
    if (hook) hook(binding.device, binding.port);
    if (close) ComClose(binding.device, static_cast<BYTE>(binding.port));
  }
  std::lock_guard<std::mutex> lock(S().mu);
  // Recorded last: once WaitDetaches has counted this call, its hook and its ComClose have
  // returned.
  S().detaches.push_back({Handle, binding.device, binding.port, GetCurrentThreadId()});
  S().cv.notify_all();
  return known ? result : FALSE;
}
