/*
 * Runs modal calls on threads of their own, so that a test can watch and drive a dialog while the
 * call that shows it is still blocked. A ModalThread publishes its thread id, makes the call and
 * then stores the result under its mutex. A DialogThread builds on it: the dialog gets the
 * object's address with WM_INITDIALOG, and a global map from window to object lets the static
 * procedure find it again for later messages. Each lock is held only for a short copy or update,
 * never across the modal call or a test's hook. UiTest loads the module whose resources the
 * dialogs come from.
 */
#include "ui_fixture.h"

#include <chrono>
#include <map>

namespace uitest {
namespace {

std::mutex g_map_mu;  // guards g_dialogs
std::map<HWND, DialogThread*> g_dialogs;

}  // namespace

// The id is stored before the call starts, because the destructor needs it to pick out this
// thread's windows while the call is still blocked. The call itself runs without the lock, so
// ThreadId() answers meanwhile.
ModalThread::ModalThread(std::function<int()> call)
    : thread_([this, call = std::move(call)] {
        {
          std::lock_guard<std::mutex> lock(mu_);
          thread_id_ = GetCurrentThreadId();
        }
        const int result = call();
        std::lock_guard<std::mutex> lock(mu_);
        result_ = result;
        done_ = true;
        done_cv_.notify_all();
      }) {}

// Tries for about ten seconds: 100 rounds, each waiting up to 100 ms for the call to return and
// then ending the windows its thread has open. It repeats because the call may open a window after
// a round has looked. The join at the end waits without a limit.
ModalThread::~ModalThread() {
  for (int round = 0; round < 100; ++round) {
    {
      // This scope must close before the loop below, since ThreadId() locks the same mutex, which
      // is not recursive.
      std::unique_lock<std::mutex> lock(mu_);
      if (done_ || done_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; })) break;
    }
    for (const host::ui::WindowInfo& w : host::ui::TopLevelWindows())
      if (w.thread == ThreadId() && w.kind != host::ui::WindowKind::kHost) EndDialog(w.hwnd, 0);
  }
  if (thread_.joinable()) thread_.join();
}

int ModalThread::Result() {
  // A thread can be joined only once; the check lets Result() be called again and lets the
  // destructor follow it.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

DWORD ModalThread::ThreadId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_id_;
}

DialogThread::DialogThread(HMODULE module, LPCWSTR name, HWND owner, BOOL init_result, Hook hook)
    : init_result_(init_result),
      hook_(std::move(hook)),
      thread_([=, this] { return Run(module, name, owner); }) {}

int DialogThread::Run(HMODULE module, LPCWSTR name, HWND owner) {
  HRSRC found = FindResourceW(module, name, RT_DIALOG);
  HGLOBAL data = found ? LoadResource(module, found) : nullptr;
  return DialogBoxIndirectParamW(module, static_cast<LPCDLGTEMPLATE>(LockResource(data)), owner, &Proc,
                                 reinterpret_cast<LPARAM>(this));
}

// Runs on the dialog's thread. A message that arrives before WM_INITDIALOG finds no entry in the
// map and is answered FALSE, unrecorded.
BOOL CALLBACK DialogThread::Proc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  DialogThread* self = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_map_mu);
    if (msg == WM_INITDIALOG) g_dialogs[hDlg] = reinterpret_cast<DialogThread*>(lParam);
    auto it = g_dialogs.find(hDlg);
    if (it != g_dialogs.end()) self = it->second;
  }
  if (!self) return FALSE;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->messages_.push_back({msg, wParam, lParam});
    if (msg == WM_INITDIALOG) self->hwnd_ = hDlg;
  }
  // Called with no lock held, so a hook may use Messages() or hwnd(), or send a message that
  // re-enters this procedure.
  if (self->hook_ && self->hook_(hDlg, msg, wParam, lParam)) return TRUE;
  if (msg == WM_INITDIALOG) return self->init_result_;
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hDlg, LOWORD(wParam));
    return TRUE;
  }
  // WM_USER + 7, for example, gives 70. WM_USER itself and anything from WM_USER + 100 up fall
  // through to FALSE.
  if (msg > WM_USER && msg < WM_USER + 100) {
    // A dialog procedure's answer to a message is its BOOL: these answers are what it returns.
    return static_cast<BOOL>((msg - WM_USER) * 10);
  }
  return FALSE;
}

HWND DialogThread::WaitShown() {
  // Until WM_INITDIALOG has stored the handle, hwnd_ is null and matches no window, so waiting may
  // begin before the dialog exists.
  HWND shown = host::ui::WaitForWindow(
      [&](const host::ui::WindowInfo& w) {
        std::lock_guard<std::mutex> lock(mu_);
        return w.hwnd == hwnd_;
      },
      kWait);
  EXPECT_NE(shown, nullptr) << "the dialog did not appear";
  return shown;
}

std::vector<Received> DialogThread::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<Received> DialogThread::Commands() const {
  std::vector<Received> out;
  for (const Received& r : Messages())
    if (r.msg == WM_COMMAND) out.push_back(r);
  return out;
}

HWND DialogThread::hwnd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hwnd_;
}

void UiTest::SetUp() {
  PlatformTest::SetUp();
  module_ = LoadLibraryW(kProgramFile);
  ASSERT_NE(module_, nullptr) << "LoadLibraryW(uiprogram.exe): " << GetLastError();
  // Taken after the load, so whatever the load itself adds to the counters belongs to the
  // baseline.
  baseline_ = host::GetCounters();
}

void UiTest::TearDown() {
  PlatformTest::TearDown();
  // TearDown also runs when SetUp stopped at a fatal failure, in which case module_ may still be
  // null.
  if (module_) FreeLibrary(module_);
}

host::ui::ControlInfo ControlOf(HWND window, int id) {
  host::ui::WindowInfo info;
  EXPECT_TRUE(host::ui::GetWindowInfo(window, &info));
  const host::ui::ControlInfo* c = info.Control(id);
  EXPECT_NE(c, nullptr) << "no control " << id;
  // Returned by value because info, which holds the control, ends with this function. A missing
  // control gives an empty one, so the caller's checks fail instead of following null.
  return c ? *c : host::ui::ControlInfo{};
}

}  // namespace uitest
