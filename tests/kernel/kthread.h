// A platform thread running a C++ callable, for tests; joined (bounded) on destruction.
#pragma once

#include <functional>
#include <memory>

#include "platform.h"

namespace ktest {

// Generous bound for anything a test waits for (platform ms, clock at test speed).
constexpr DWORD kBound = 20000;

class KThread {
 public:
  explicit KThread(std::function<DWORD()> fn);
  ~KThread();
  KThread(const KThread&) = delete;
  KThread& operator=(const KThread&) = delete;

  HANDLE handle() const { return handle_; }
  DWORD id() const { return id_; }
  // Waits for the routine to return and closes the handle; true when it did within the bound.
  bool Join(DWORD timeout_ms = kBound);

 private:
  std::unique_ptr<std::function<DWORD()>> fn_;
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
};

}  // namespace ktest
