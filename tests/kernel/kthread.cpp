#include "kthread.h"

namespace ktest {
namespace {
DWORD Trampoline(LPVOID p) {
  return (*static_cast<std::function<DWORD()>*>(p))();
}
}  // namespace

KThread::KThread(std::function<DWORD()> fn) : fn_(std::make_unique<std::function<DWORD()>>(std::move(fn))) {
  handle_ = CreateThread(nullptr, 0, Trampoline, fn_.get(), 0, &id_);
}

KThread::~KThread() {
  Join();
}

bool KThread::Join(DWORD timeout_ms) {
  if (!handle_) return true;
  if (WaitForSingleObject(handle_, timeout_ms) != WAIT_OBJECT_0) {
    // Still running: its callable must outlive it, so it is left behind on purpose.
    (void)fn_.release();
    return false;
  }
  CloseHandle(handle_);
  handle_ = nullptr;
  return true;
}

}  // namespace ktest
