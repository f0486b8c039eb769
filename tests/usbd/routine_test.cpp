// Where notify routines run: on the thread that completes their transfer (the issuing thread, or
// a device model's thread in ReadyHere) when they are the device's next routine, otherwise on
// the completion thread; one at a time, in completion order, never one inside another. And what
// CloseTransfer, cancellation and removal do against a routine running on such a thread.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using host::usb::Phase;

constexpr DWORD kIn = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

// The order in which routines began, by the numbers the test gave them.
struct Order {
  void Add(int n) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(n);
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::mutex mu;  // guards seen
  std::vector<int> seen;
};

struct Step {
  Order* order = nullptr;
  int n = 0;
  Signal done;
};

DWORD StepRoutine(LPVOID p) {
  auto* s = static_cast<Step*>(p);
  s->order->Add(s->n);
  return SignalRoutine(&s->done);
}

// A routine that says it has begun and returns only when the test lets it: for that long it
// holds the device's one routine slot.
struct Gate {
  Order* order = nullptr;
  int n = 0;
  Signal entered, release;
  std::atomic<DWORD> thread{0};
  std::atomic<bool> returned{false};
};

DWORD GateRoutine(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  if (g->order) g->order->Add(g->n);
  g->thread = GetCurrentThreadId();
  SetEvent(g->entered.event);
  EXPECT_TRUE(g->release.Wait(10 * kWait));
  g->returned = true;
  return 0;
}

class RoutineTest : public UsbdTest {
 protected:
  void Start(const usbclient::Config& config = usbclient::Config()) {
    Install(config);
    PlugAndAttach();
  }
  void TearDown() override {
    if (id_) UnplugAndWait(id_);
    UsbdTest::TearDown();
  }
  // A NAKed read with a routine: the transfer waits on the device until the test pushes data.
  USB_TRANSFER WaitingRead(LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter) {
    USB_TRANSFER t =
        funcs_->lpIssueBulkTransfer(in_, routine, parameter, kIn, sizeof(read_buf_), read_buf_, 0);
    EXPECT_NE(t, nullptr);
    EXPECT_FALSE(funcs_->lpIsTransferComplete(t));
    return t;
  }
  BYTE read_buf_[8] = {};
};

TEST_F(RoutineTest, ARoutineRunsOnTheThreadThatCompletesItsTransfer) {
  Start();
  {
    SCOPED_TRACE("ReadyHere on a thread of the device model");
    Signal s;
    USB_TRANSFER t = WaitingRead(SignalRoutine, &s);
    fn_->PushIn(kBulkIn, {1});
    DWORD model = 0;
    bool ran_before_return = false;
    std::thread([&] {
      model = GetCurrentThreadId();
      host::usb::ReadyHere(id_, kBulkIn);
      ran_before_return = s.IsSet();
    }).join();
    EXPECT_TRUE(ran_before_return);
    EXPECT_EQ(s.thread.load(), model);
    EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  }
  {
    SCOPED_TRACE("Ready, which may come with the model's locks held: a bus thread serves it");
    Signal s;
    USB_TRANSFER t = WaitingRead(SignalRoutine, &s);
    fn_->PushIn(kBulkIn, {2});
    host::usb::Ready(id_, kBulkIn);
    ASSERT_TRUE(s.Wait(kWait));
    EXPECT_NE(s.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  }
  {
    SCOPED_TRACE("issued from inside a Function call: no client code inside the model's call");
    Signal s;
    fn_->PushIn(kBulkIn, {3});
    std::atomic<USB_TRANSFER> inner{nullptr};
    std::atomic<int> hook_calls{0};
    fn_->SetHook([&](BYTE ep) {
      if (ep != kBulkOut || hook_calls++) return;
      inner = funcs_->lpIssueBulkTransfer(in_, SignalRoutine, &s, kIn, sizeof(read_buf_), read_buf_, 0);
    });
    BYTE byte = 0;
    EXPECT_EQ(Finish(funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 1, &byte, 0)).second,
              USB_NO_ERROR);
    fn_->SetHook(nullptr);
    ASSERT_NE(inner.load(), nullptr);
    ASSERT_TRUE(s.Wait(kWait));
    EXPECT_NE(s.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(Finish(inner.load()), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  }
}

// A reader that issues its next read from its routine, on a device that always has data: every
// read completes at once on the thread that issues it. The routines must neither nest (a stack
// that grows with the stream) nor deadlock nor change their order.
struct Chain;
struct Link {
  Chain* chain = nullptr;
  int n = 0;
  BYTE buf[4] = {};
  USB_TRANSFER handle = nullptr;  // written by whoever issued it, before the next routine runs
};
struct Chain {
  LPCUSB_FUNCS funcs = nullptr;
  USB_PIPE in = nullptr;
  std::vector<Link> links;
  Order order;  // the data each routine found, in the order the routines ran
  std::atomic<int> depth{0}, deepest{0};
  std::atomic<DWORD> first_thread{0};
  Signal done;
};

DWORD ChainRoutine(LPVOID p);

USB_TRANSFER IssueLink(Chain& c, int n) {
  Link& l = c.links[static_cast<size_t>(n)];
  return c.funcs->lpIssueBulkTransfer(c.in, ChainRoutine, &l, kIn, sizeof(l.buf), l.buf, 0);
}

DWORD ChainRoutine(LPVOID p) {
  auto* l = static_cast<Link*>(p);
  Chain& c = *l->chain;
  const int depth = ++c.depth;
  int deepest = c.deepest.load();
  while (depth > deepest && !c.deepest.compare_exchange_weak(deepest, depth)) {
  }
  if (l->n == 0) c.first_thread = GetCurrentThreadId();
  c.order.Add(l->buf[0]);
  const int next = l->n + 1;
  if (next < static_cast<int>(c.links.size())) {
    c.links[static_cast<size_t>(next)].handle = IssueLink(c, next);
  } else {
    SetEvent(c.done.event);
  }
  --c.depth;
  return 0;
}

TEST_F(RoutineTest, ARoutineThatIssuesItsNextTransferNeitherNestsNorReorders) {
  Start();
  constexpr int kLinks = 200;
  Chain c;
  c.funcs = funcs_;
  c.in = in_;
  c.links.resize(kLinks);
  std::vector<int> expected;
  for (int i = 0; i < kLinks; ++i) {
    c.links[static_cast<size_t>(i)].chain = &c;
    c.links[static_cast<size_t>(i)].n = i;
    fn_->PushIn(kBulkIn, {static_cast<BYTE>(i)});
    expected.push_back(static_cast<BYTE>(i));
  }
  c.links[0].handle = IssueLink(c, 0);
  ASSERT_NE(c.links[0].handle, nullptr);
  ASSERT_TRUE(c.done.Wait(kWait));
  EXPECT_EQ(c.first_thread.load(), GetCurrentThreadId());  // the first one ran inside its issue
  EXPECT_EQ(c.deepest.load(), 1);
  EXPECT_EQ(c.order.Seen(), expected);
  for (Link& l : c.links) {
    ASSERT_NE(l.handle, nullptr);
    EXPECT_EQ(Finish(l.handle), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  }
}

// While a routine runs on the thread that completed its transfer, later completions of the
// device (on its endpoint or another) wait for it, then run in completion order.
TEST_F(RoutineTest, ATransferThatCompletesWhileARoutineRunsWaitsItsTurn) {
  Start();
  Order order;
  Gate first;
  first.order = &order;
  first.n = 1;
  BYTE byte = 1;
  std::atomic<USB_TRANSFER> first_t{nullptr};
  std::atomic<DWORD> issuer_thread{0};
  std::thread issuer([&] {
    issuer_thread = GetCurrentThreadId();
    first_t = funcs_->lpIssueBulkTransfer(out_, GateRoutine, &first, 0, 1, &byte, 0);
  });
  ASSERT_TRUE(first.entered.Wait(kWait));
  EXPECT_EQ(first.thread.load(), issuer_thread.load());  // inside the issue, on the issuer's thread

  Step second, third;
  second.order = third.order = &order;
  second.n = 2;
  third.n = 3;
  BYTE more = 2;
  USB_TRANSFER t2 = funcs_->lpIssueBulkTransfer(out_, StepRoutine, &second, 0, 1, &more, 0);
  fn_->PushIn(kBulkIn, {3});
  BYTE buf[4];
  USB_TRANSFER t3 = funcs_->lpIssueBulkTransfer(in_, StepRoutine, &third, kIn, sizeof(buf), buf, 0);
  ASSERT_NE(t2, nullptr);
  ASSERT_NE(t3, nullptr);
  // Both were served at once on this thread, and their routines are waiting.
  EXPECT_TRUE(funcs_->lpIsTransferComplete(t2));
  EXPECT_TRUE(funcs_->lpIsTransferComplete(t3));
  EXPECT_FALSE(second.done.IsSet());
  EXPECT_FALSE(third.done.IsSet());
  EXPECT_EQ(order.Seen(), std::vector<int>{1});

  SetEvent(first.release.event);
  issuer.join();
  ASSERT_TRUE(second.done.Wait(kWait));
  ASSERT_TRUE(third.done.Wait(kWait));
  EXPECT_EQ(order.Seen(), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(second.done.thread.load(), GetCurrentThreadId());
  EXPECT_EQ(Finish(first_t.load()), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(Finish(t2), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(Finish(t3), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));
  EXPECT_EQ(fn_->OutData(kBulkOut), (std::vector<BYTE>{1, 2}));
}

TEST_F(RoutineTest, CloseTransferWaitsForARoutineRunningOnTheModelsThread) {
  Start();
  Gate gate;
  USB_TRANSFER t = WaitingRead(GateRoutine, &gate);
  fn_->PushIn(kBulkIn, {1});
  std::thread model([&] { host::usb::ReadyHere(id_, kBulkIn); });
  ASSERT_TRUE(gate.entered.Wait(kWait));

  const long live = host::GetCounters().usb_transfers;
  std::atomic<bool> closed{false};
  bool returned_first = false;
  std::thread closer([&] {
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    returned_first = gate.returned;
    closed = true;
  });
  // The handle is released first; then the closer waits for the routine.
  ASSERT_TRUE(lyntest::WaitCondition([&] { return host::GetCounters().usb_transfers == live - 1; }, kWait));
  EXPECT_FALSE(closed.load());
  SetEvent(gate.release.event);
  closer.join();
  model.join();
  EXPECT_TRUE(returned_first);
}

// The client frees a routine's parameter as soon as CloseTransfer returns, whether it closes
// right after the routine woke it (the routine is still on its way out), races the device's
// completion with the close, or cancels first. The routine touches its parameter after waking
// the client: once the close has returned it must not run or touch anything (ASan and TSan
// watch the freed parameter).
struct Touch {
  Signal woken;
  std::atomic<int>* runs = nullptr;
  int after = 0;  // written after the wake-up
};

DWORD TouchRoutine(LPVOID p) {
  auto* t = static_cast<Touch*>(p);
  ++*t->runs;
  SetEvent(t->woken.event);
  t->after = 1;
  return 0;
}

TEST_F(RoutineTest, NoRoutineRunsOrTouchesItsParameterOnceCloseTransferHasReturned) {
  Start();
  enum How { kAfterTheWake, kAtOnce, kAbortThenClose };
  std::atomic<int> runs{0};
  for (int round = 0; round < 300; ++round) {
    const How how = static_cast<How>(round % 3);
    SCOPED_TRACE(round);
    auto touch = std::make_unique<Touch>();
    touch->runs = &runs;
    // A packet a lost race left behind completes this read at once, inside the issue: that too
    // is a routine the close must find returned.
    USB_TRANSFER t =
        funcs_->lpIssueBulkTransfer(in_, TouchRoutine, touch.get(), kIn, sizeof(read_buf_), read_buf_, 0);
    ASSERT_NE(t, nullptr);
    fn_->PushIn(kBulkIn, {static_cast<BYTE>(round)});
    const int before = runs.load();
    std::thread model([&] { host::usb::ReadyHere(id_, kBulkIn); });
    if (how == kAfterTheWake) {
      EXPECT_TRUE(touch->woken.Wait(kWait));
    }
    if (how == kAbortThenClose) {
      EXPECT_TRUE(funcs_->lpAbortTransfer(t, 0));
    }
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    const int ran = runs.load() - before;
    EXPECT_LE(ran, 1);
    if (ran) {
      EXPECT_EQ(touch->after, 1);
    }
    touch.reset();
    model.join();
    EXPECT_EQ(runs.load() - before, ran);
  }
}

TEST_F(RoutineTest, RemovalWaitsForARoutineRunningOnTheModelsThread) {
  Gate gate;
  std::atomic<int> returned_at_notify{-1};
  usbclient::Config config;
  config.on_notify = [&](USB_HANDLE, DWORD code) {
    if (code == USB_CLOSE_DEVICE) returned_at_notify = gate.returned ? 1 : 0;
  };
  Start(config);
  USB_TRANSFER t = WaitingRead(GateRoutine, &gate);
  fn_->PushIn(kBulkIn, {1});
  std::thread model([&] { host::usb::ReadyHere(id_, kBulkIn); });
  ASSERT_TRUE(gate.entered.Wait(kWait));

  host::usb::Unplug(id_);
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kRemoving, kWait));
  BYTE byte = 0;
  SetLastError(0);
  EXPECT_EQ(funcs_->lpIssueBulkTransfer(out_, nullptr, nullptr, 0, 1, &byte, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // Neither the client nor the model hears of the removal while its routine runs.
  EXPECT_TRUE(usbclient::Notifications().empty());
  EXPECT_EQ(fn_->Detaches(), 0);
  EXPECT_EQ(host::usb::GetPhase(id_), Phase::kRemoving);

  SetEvent(gate.release.event);
  model.join();
  ASSERT_TRUE(host::usb::WaitPhase(id_, Phase::kGone, kWait));
  EXPECT_EQ(returned_at_notify.load(), 1);
  EXPECT_EQ(fn_->Detaches(), 1);
  EXPECT_EQ(Finish(t), std::make_pair(DWORD{1}, DWORD{USB_NO_ERROR}));  // completed before the removal
}

}  // namespace
}  // namespace usbdtest
