// The window system's tests: dialogs of the test program's resources run on threads of the
// test, with a dialog procedure that records every message and does what the test asks.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host/ui.h"
#include "platform.h"
#include "program.h"

namespace uitest {

constexpr DWORD kWait = 10000;  // platform ms for any bounded wait

struct Received {
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};

// A thread that runs one modal call (a dialog box, a message box). Its destructor ends the
// thread's dialogs and boxes until the call has returned, so that a test that failed half-way
// does not leave a thread in a modal loop that nothing will end.
class ModalThread {
 public:
  explicit ModalThread(std::function<int()> call);
  ~ModalThread();
  ModalThread(const ModalThread&) = delete;
  ModalThread& operator=(const ModalThread&) = delete;
  // Waits for the call to return: its result.
  int Result();
  DWORD ThreadId() const;

 private:
  mutable std::mutex mu_;  // guards everything below; a leaf lock
  std::condition_variable done_cv_;
  DWORD thread_id_ = 0;
  bool done_ = false;
  int result_ = 0;
  std::thread thread_;
};

// A modal dialog on a thread of its own. Its procedure records every message, answers
// WM_INITDIALOG with `init_result`, ends the dialog on WM_COMMAND with IDOK or IDCANCEL (with
// that id), answers WM_USER + n with n * 10, and first gives every message to `hook` (which
// runs on the dialog's thread; returning true ends the message's handling with TRUE).
class DialogThread {
 public:
  using Hook = std::function<bool(HWND, UINT, WPARAM, LPARAM)>;
  // WM_INITDIALOG's lParam is the DialogThread itself.
  DialogThread(HMODULE module, LPCWSTR name, HWND owner = nullptr, BOOL init_result = TRUE,
               Hook hook = nullptr);
  ~DialogThread() = default;
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;

  // The dialog once it is shown and waits for the user; NULL when it did not appear in time.
  HWND WaitShown();
  // DialogBoxIndirectParamW's result, once it has returned.
  int Result() { return thread_.Result(); }
  std::vector<Received> Messages() const;
  std::vector<Received> Commands() const;  // WM_COMMAND only
  DWORD ThreadId() const { return thread_.ThreadId(); }
  HWND hwnd() const;

 private:
  static BOOL CALLBACK Proc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
  int Run(HMODULE module, LPCWSTR name, HWND owner);

  BOOL init_result_;
  Hook hook_;
  mutable std::mutex mu_;  // guards messages_ and hwnd_; a leaf lock
  std::vector<Received> messages_;
  HWND hwnd_ = nullptr;
  ModalThread thread_;  // last: it runs the dialog, which uses the members above
};

// MessageBoxW on a thread of its own.
class BoxThread {
 public:
  BoxThread(HWND owner, const char16_t* text, const char16_t* caption, UINT type)
      : thread_([=] { return MessageBoxW(owner, text, caption, type); }) {}
  int Result() { return thread_.Result(); }

 private:
  ModalThread thread_;
};

class UiTest : public lyntest::PlatformTest {
 protected:
  // Fresh platform; the test program's module loaded (for its resources).
  void SetUp() override;
  void TearDown() override;

  HMODULE module_ = nullptr;
};

// The first control with this id in the window's snapshot (fails the test when there is none).
host::ui::ControlInfo ControlOf(HWND window, int id);

}  // namespace uitest
