// SendMessageW within and across threads, window lookup and the foreground window.
#include <atomic>

#include "ui_fixture.h"

namespace uitest {
namespace {

using MessagesTest = UiTest;

// Messages are sent to dialogs that run on threads of their own, and the answers show who handled
// them: the procedure answers WM_USER + n with ten times n for the small n used here, so WM_USER +
// 3 gives 30. Hooks given to DialogThread run on the dialog's thread before that answer is made,
// and can send further messages or open a box. What they find out goes back to the test through
// atomics. The last tests turn to FindWindowW and the foreground window.
TEST_F(MessagesTest, ASenderOnAnotherThreadWaitsUntilTheDialogsThreadHasHandledIt) {
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SendMessageW(h, WM_USER + 3, 5, 6), 30);
  // No wait is needed: SendMessageW has returned, so the procedure has already recorded the
  // message.
  const Received last = d.Messages().back();
  EXPECT_EQ(last.msg, WM_USER + 3u);
  EXPECT_EQ(last.wparam, 5u);
  EXPECT_EQ(last.lparam, 6);
  // A message the procedure leaves to the dialog manager answers 0.
  EXPECT_EQ(SendMessageW(h, WM_USER + 200, 0, 0), 0);
  EndDialog(h, 0);
  d.Result();
}

TEST_F(MessagesTest, TheDialogsOwnSendsAreCalledDirectly) {
  std::atomic<DWORD> handled_on{0};
  std::atomic<LRESULT> answer{0};
  DialogThread d(module_, u"Counter", nullptr, TRUE, [&](HWND h, UINT msg, WPARAM w, LPARAM) {
    // Sent from inside a handler to the thread's own window. It has to run the procedure at once,
    // as a nested call; put in the queue, it would leave the thread waiting for itself.
    if (msg == WM_COMMAND && LOWORD(w) == kCountButton) answer = SendMessageW(h, WM_USER + 4, 0, 0);
    if (msg == WM_USER + 4) handled_on = GetCurrentThreadId();
    // Returning false keeps the procedure's normal answer, which is how WM_USER + 4 comes to give
    // 40.
    return false;
  });
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(host::ui::Click(h, kCountButton));
  EXPECT_EQ(answer.load(), 40);
  EXPECT_EQ(handled_on.load(), d.ThreadId());
  EndDialog(h, 0);
  d.Result();
}

TEST_F(MessagesTest, ASentMessageIsHandledWhileTheDialogsThreadIsInANestedModalLoop) {
  DialogThread d(module_, u"Counter", nullptr, TRUE, [](HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(w) == kCountButton) MessageBoxW(h, u"nested", u"Box", MB_OK);
    return false;
  });
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // Click comes back although the handler is still inside MessageBoxW, so this same thread can go
  // on to find and answer the box.
  ASSERT_TRUE(host::ui::Click(h, kCountButton));
  HWND box = host::ui::WaitForMessageBox(u"Box", kWait);
  ASSERT_NE(box, nullptr);
  // The box's loop runs on the dialog's thread and takes the message there, while the dialog's own
  // loop is held up further down the stack.
  EXPECT_EQ(SendMessageW(h, WM_USER + 2, 0, 0), 20) << "the disabled owner still takes messages";
  ASSERT_TRUE(host::ui::Answer(box, IDOK));
  // Waits until the dialog is back in its own loop before it is ended.
  EXPECT_TRUE(host::ui::WaitWaiting(h, kWait));
  EndDialog(h, 0);
  d.Result();
}

TEST_F(MessagesTest, AWindowThatIsGoneOrNoneTakesNoMessage) {
  EXPECT_EQ(SendMessageW(nullptr, WM_USER + 1, 0, 0), 0);
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(0x12345678), WM_USER + 1, 0, 0), 0);
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  EndDialog(h, 0);
  d.Result();
  // An answer of 0 is also what an unhandled message gives, so the count of recorded messages
  // shows that the procedure was not called.
  const size_t seen = d.Messages().size();
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 0);
  EXPECT_EQ(d.Messages().size(), seen);
}

TEST_F(MessagesTest, ASenderWaitingForADialogThatEndsGetsZero) {
  // The dialog's thread is in a handler when the message is sent, and the handler ends the
  // dialog: its loop never takes the message.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DialogThread d(module_, u"Counter", nullptr, TRUE, [&](HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(w) == kCountButton) {
      WaitForSingleObject(go, kWait);
      EndDialog(h, 8);
    }
    return false;
  });
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // The handler blocks until go is set, and this thread sets it, so the click needs a thread of
  // its own.
  std::thread clicker([&] { host::ui::Click(h, kCountButton); });
  // From here the dialog's thread is known to sit in the handler and cannot take a message from
  // its queue.
  ASSERT_TRUE(host::WaitForWaiters(go, 1, kWait));
  // Starts at -1, so that a 0 must have come from SendMessageW.
  std::atomic<LRESULT> sent{-1};
  std::thread sender([&] { sent = SendMessageW(h, WM_USER + 5, 0, 0); });
  // The message must be queued before go is set. Otherwise the send might come after the window
  // has gone and test the case above instead.
  ASSERT_TRUE(host::ui::WaitQueued(h, 1, kWait));
  SetEvent(go);
  sender.join();
  clicker.join();
  EXPECT_EQ(d.Result(), 8);
  EXPECT_EQ(sent.load(), 0);
  // Had the procedure handled it, the answer would have been 50.
  for (const Received& r : d.Messages()) EXPECT_NE(r.msg, WM_USER + 5u);
  CloseHandle(go);
}

TEST_F(MessagesTest, TwoThreadsThatSendToEachOtherBothGetTheirAnswers) {
  // A, asked by the test, asks B; B, while A waits for it, asks A back.
  std::atomic<HWND> a{nullptr}, b{nullptr};
  // Declared before the dialog threads, whose hooks refer to these variables: locals are destroyed
  // in reverse order, so the threads go first.
  std::atomic<LRESULT> a_got{0}, b_got{0};
  DialogThread da(module_, u"Counter", nullptr, TRUE, [&](HWND, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_USER + 9) a_got = SendMessageW(b.load(), WM_USER + 8, 0, 0);
    return false;
  });
  a = da.WaitShown();
  DialogThread db(module_, u"Counter", nullptr, TRUE, [&](HWND, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_USER + 8) b_got = SendMessageW(a.load(), WM_USER + 7, 0, 0);
    return false;
  });
  b = db.WaitShown();
  ASSERT_NE(a.load(), nullptr);
  ASSERT_NE(b.load(), nullptr);
  // WM_USER + 9 makes A send WM_USER + 8 to B, and B send WM_USER + 7 back to A. A must handle
  // that one inside its own waiting SendMessageW. The answers then unwind as 70 to B, 80 to A and
  // 90 here; if a waiting sender took no messages, both threads would stand still.
  EXPECT_EQ(SendMessageW(a, WM_USER + 9, 0, 0), 90);
  EXPECT_EQ(a_got.load(), 80);
  EXPECT_EQ(b_got.load(), 70);
  EndDialog(a, 0);
  EndDialog(b, 0);
  da.Result();
  db.Result();
}

TEST_F(MessagesTest, AHostWindowRecordsWhatItReceivesAndFromWhom) {
  // 77 is what this window answers to a message sent to it.
  host::ui::HostWindow other(u"Other", u"HostWindow", 77);
  std::atomic<LRESULT> from_host{0};
  DialogThread d(module_, u"Counter", nullptr, TRUE, [&](HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_USER + 9) from_host = SendMessageW(other.hwnd(), WM_USER + 1, 2, 3);
    return false;
  });
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SendMessageW(h, WM_USER + 9, 0, 0), 90);
  EXPECT_EQ(from_host.load(), 77);
  const std::vector<host::ui::Message> received = other.Messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, WM_USER + 1);
  EXPECT_EQ(received[0].wparam, 2u);
  EXPECT_EQ(received[0].lparam, 3);
  EXPECT_EQ(received[0].sender_thread, d.ThreadId());
  EndDialog(h, 0);
  d.Result();
}

TEST_F(MessagesTest, FindWindowMatchesTopLevelTitlesAndClassesInAnyCase) {
  host::ui::HostWindow a(u"L7x0", u"Relay");
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  struct Case {
    const char16_t* cls;
    const char16_t* title;
    HWND found;
  };
  // A null class or title matches anything, and when both are given both must fit. "L7x" and
  // "Count" show that the start of a title is not enough, and "clicks: 0" that a control's text is
  // not searched.
  const Case cases[] = {
      {nullptr, u"L7x0", a.hwnd()},  {nullptr, u"l7X0", a.hwnd()}, {u"relay", u"L7x0", a.hwnd()},
      {u"Dialog", u"L7x0", nullptr}, {nullptr, u"Counter", h},     {u"DIALOG", nullptr, h},
      {nullptr, u"L7x", nullptr},    {nullptr, u"Count", nullptr}, {nullptr, u"clicks: 0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Narrow(c.title ? c.title : u"(any)"));
    EXPECT_EQ(FindWindowW(c.cls, c.title), c.found);
  }
  {
    // The inner scope ends this window's life, so the same search finds the older one again
    // afterwards.
    host::ui::HostWindow newer(u"L7x0");
    EXPECT_EQ(FindWindowW(nullptr, u"L7x0"), newer.hwnd()) << "the newest first";
  }
  EXPECT_EQ(FindWindowW(nullptr, u"L7x0"), a.hwnd());
  EndDialog(h, 0);
  d.Result();
}

TEST_F(MessagesTest, SetForegroundWindowWithTheLowBitBringsTheActivePopUpToTheFront) {
  host::ui::HostWindow elsewhere(u"Elsewhere");
  DialogThread d(module_, u"Counter", nullptr, TRUE, [](HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(w) == kCountButton) MessageBoxW(h, u"popup", u"Box", MB_OK);
    return false;
  });
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // Handles leave the lowest bit free, so it can carry the request for the pop-up. The bit is part
  // of the argument, not of the window's handle.
  const auto low_bit = [](HWND w) { return reinterpret_cast<HWND>(reinterpret_cast<DWORD_PTR>(w) | 1); };

  EXPECT_TRUE(SetForegroundWindow(elsewhere.hwnd()));
  EXPECT_EQ(GetForegroundWindow(), elsewhere.hwnd());
  EXPECT_TRUE(SetForegroundWindow(low_bit(h)));
  EXPECT_EQ(GetForegroundWindow(), h) << "no pop-up: the dialog itself";

  ASSERT_TRUE(host::ui::Click(h, kCountButton));
  HWND box = host::ui::WaitForMessageBox(u"Box", kWait);
  ASSERT_NE(box, nullptr);
  // Another window is put in front first, so that the next call has something to change. Without
  // the bit the dialog itself comes forward, even with its box open; with the bit the box does.
  EXPECT_TRUE(SetForegroundWindow(elsewhere.hwnd()));
  EXPECT_TRUE(SetForegroundWindow(h));
  EXPECT_EQ(GetForegroundWindow(), h);
  EXPECT_TRUE(SetForegroundWindow(low_bit(h)));
  EXPECT_EQ(GetForegroundWindow(), box);
  EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(0x4441)));

  const std::vector<host::ui::ForegroundCall> calls = host::ui::ForegroundCalls();
  // The six calls in order: elsewhere, h with the bit, elsewhere, h, h with the bit, and the
  // handle of no window. The record keeps the argument as passed beside the window it led to, null
  // for the failed call.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].requested, low_bit(h));
  EXPECT_EQ(calls[1].result, h);
  EXPECT_EQ(calls[4].requested, low_bit(h));
  EXPECT_EQ(calls[4].result, box);
  EXPECT_EQ(calls[5].result, nullptr);
  ASSERT_TRUE(host::ui::Answer(box, IDOK));
  EndDialog(h, 0);
  d.Result();
}

}  // namespace
}  // namespace uitest
