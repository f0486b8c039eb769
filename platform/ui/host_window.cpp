// Host windows: a top-level window on a thread of its own that records what it receives.
#include <thread>

#include "ui/ui.h"

namespace host::ui {

// Shared by the HostWindow object and its thread. The fields above the mutex note are set before
// the thread starts, so the thread can read them without locking. A non-null `hwnd` also tells the
// constructor that the window exists.
struct HostWindow::State {
  std::u16string title;
  std::u16string class_name;
  LRESULT result = 0;
  std::thread thread;
  // Guarded by ::ui::S().mu:
  HWND hwnd = nullptr;
  bool stop = false;
  std::vector<Message> messages;
};

namespace {

void RunHostWindow(const std::shared_ptr<HostWindow::State>& st) {
  std::shared_ptr<::ui::Thread> me = ::ui::Me();
  ::ui::System& s = ::ui::S();
  std::unique_lock<std::mutex> lock(s.mu);
  auto w = std::make_shared<::ui::Window>();
  w->handle = ::ui::NewHandleLocked();
  w->kind = ::ui::Kind::kHost;
  w->thread = me->id;
  w->class_name = st->class_name;
  w->text = st->title;
  w->style = WS_POPUP | WS_VISIBLE;
  // The window's procedure holds a weak reference, so a window left in the table doesn't keep the
  // state alive.
  std::weak_ptr<HostWindow::State> weak = st;
  w->host_proc = [weak](UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
    auto state = weak.lock();
    if (!state) return 0;
    // Takes the mutex itself, so it has to be called without it.
    std::lock_guard<std::mutex> inner(::ui::S().mu);
    state->messages.push_back({msg, wparam, lparam, ::ui::CurrentSender()});
    ::ui::S().changed.notify_all();
    return state->result;
  };
  st->hwnd = w->handle;
  ::ui::AddWindowLocked(std::move(w));
  // RunLoop locks the same mutex, so it must be free here. It is taken again afterwards for
  // DestroyLocked.
  lock.unlock();
  ::ui::RunLoop([&] { return st->stop; });
  lock.lock();
  ::ui::DestroyLocked(st->hwnd);
}

}  // namespace

HostWindow::HostWindow(std::u16string_view title, std::u16string_view class_name, LRESULT result)
    : state_(std::make_shared<State>()) {
  state_->title = title;
  state_->class_name = class_name;
  state_->result = result;
  // Started last, and then waited for, so that hwnd() is valid as soon as the constructor returns.
  state_->thread = std::thread(RunHostWindow, state_);
  std::unique_lock<std::mutex> lock(::ui::S().mu);
  ::ui::S().changed.wait(lock, [&] { return state_->hwnd != nullptr; });
}

HostWindow::~HostWindow() {
  {
    std::lock_guard<std::mutex> lock(::ui::S().mu);
    // Set under the mutex: the loop tests `stop` and goes to sleep without letting go in between,
    // so the wake-up can't be lost.
    state_->stop = true;
    auto t = ::ui::S().threads.end();
    if (::ui::Window* w = ::ui::FindLocked(state_->hwnd)) t = ::ui::S().threads.find(w->thread);
    if (t != ::ui::S().threads.end()) t->second->cv.notify_all();
  }
  // Joined with the mutex free, because the thread needs it to leave its loop and destroy the
  // window.
  state_->thread.join();
}

HWND HostWindow::hwnd() const {
  std::lock_guard<std::mutex> lock(::ui::S().mu);
  return state_->hwnd;
}

std::vector<Message> HostWindow::Messages() const {
  std::lock_guard<std::mutex> lock(::ui::S().mu);
  return state_->messages;
}

// Counts all messages of this kind since the window was created, including those that arrived
// before the call.
bool HostWindow::WaitMessages(UINT msg, size_t count, DWORD timeout_ms) const {
  std::unique_lock<std::mutex> lock(::ui::S().mu);
  return plat::WaitFor(::ui::S().changed, lock, timeout_ms, [&] {
    return static_cast<size_t>(std::count_if(state_->messages.begin(), state_->messages.end(),
                                             [&](const Message& m) { return m.msg == msg; })) >= count;
  });
}

}  // namespace host::ui
