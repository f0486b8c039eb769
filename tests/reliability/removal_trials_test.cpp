// Removal at a random point of every application call and of attach itself, on up to four
// adapters at once. Each trial plugs its adapters, opens their ports, starts calls on threads and
// unplugs at a random moment: after a random delay, at a random device command or bulk-out chunk
// (the bus removes the adapter as the transfer is issued), or from inside one of the serial
// driver's own calls. Then every call must have returned within a bound, and every handle,
// thread, allocation, key, module and stream handle must be back at the baseline.
//
// LYN_SOAK_TRIALS sets the number of trials (spread over the shards), LYN_SOAK_SEED replays a run;
// a failing trial prints the seed that replays it alone (LYN_SOAK_TRIALS=1).
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "lyncom_fixture.h"
#include "soak.h"

namespace lyncomtest {
namespace {

constexpr double kTrialClockSpeed = 100.0;
// Platform ms at the trial clock that a call may take to return after the removal, and that a
// removal may take: ten real seconds, for a loaded machine under a sanitizer.
constexpr DWORD kCallBound = 1000000;
// A call repeated until its port is gone still ends if it never sees the removal.
constexpr int kMaxRepeats = 300;
constexpr int kShards = 3;
constexpr std::uint64_t kDefaultTrials = 3 * 40;

enum Call : int {
  kAttach,
  kOpen,
  kRead,
  kWrite,
  kWaitEvent,
  kSetState,
  kSetTimeouts,
  kEscSetXoff,
  kEscSetXon,
  kEscSetRts,
  kEscClrRts,
  kEscSetDtr,
  kEscClrDtr,
  kEscSetBreak,
  kEscClrBreak,
  kEscSetIr,
  kEscClrIr,
  kPurge,
  kModemStatus,
  kClearError,
  kSetMask,
  kInterface,
  kClose,
  kCallCount
};
const char* const kCallNames[kCallCount] = {"attach",
                                            "open",
                                            "ReadFile",
                                            "WriteFile",
                                            "WaitCommEvent",
                                            "SetCommState",
                                            "SetCommTimeouts",
                                            "Escape(SETXOFF)",
                                            "Escape(SETXON)",
                                            "Escape(SETRTS)",
                                            "Escape(CLRRTS)",
                                            "Escape(SETDTR)",
                                            "Escape(CLRDTR)",
                                            "Escape(SETBREAK)",
                                            "Escape(CLRBREAK)",
                                            "Escape(SETIR)",
                                            "Escape(CLRIR)",
                                            "PurgeComm",
                                            "GetCommModemStatus",
                                            "ClearCommError",
                                            "SetCommMask",
                                            "IOCTL_LYN_SET_INTERFACE",
                                            "close"};
constexpr DWORD kEscapeOf[] = {SETXOFF, SETXON,   SETRTS,   CLRRTS, SETDTR,
                               CLRDTR,  SETBREAK, CLRBREAK, SETIR,  CLRIR};

// How the removal comes.
enum How : int { kAfterDelay, kAtCommand, kAtBulkOut, kInsideDriver, kHowCount };
const char* const kHowNames[kHowCount] = {"after a delay", "at a device command", "at a bulk-out chunk",
                                          "inside a driver call"};

// The run's figures, over every shard.
struct Figures {
  std::array<std::atomic<long>, kCallCount> targeted{};  // trials aimed at the call
  std::array<std::atomic<long>, kCallCount> hit{};       // calls under way when their adapter left
  std::array<std::atomic<long>, kCallCount> made{};      // calls made
  std::array<std::atomic<long>, kHowCount> how{};
  std::atomic<long> trials{0};
  std::atomic<long> adapters{0};
  std::atomic<long> failures{0};
  std::atomic<ULONGLONG> slowest_return_ms{0};  // platform ms from the last unplug to a call's return
  double real_s = 0;
};
Figures& Totals() {
  static Figures f;
  return f;
}

class FiguresPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    Figures& f = Totals();
    if (f.trials == 0) return;
    std::printf("removal: %ld trials, %ld adapters, %ld failed, seed %llu, %.1f s\n", f.trials.load(),
                f.adapters.load(), f.failures.load(), static_cast<unsigned long long>(soak::RunSeed()),
                f.real_s);
    std::printf("removal: the slowest call returned %llu platform ms after the last unplug (clock x%.0f)\n",
                static_cast<unsigned long long>(f.slowest_return_ms.load()), kTrialClockSpeed);
    std::printf("removal: removal came");
    for (int h = 0; h < kHowCount; ++h) std::printf("%s %s %ld", h ? "," : "", kHowNames[h], f.how[h].load());
    std::printf("\nremoval: %-24s %8s %8s %10s\n", "call", "aimed", "hit", "calls");
    for (int c = 0; c < kCallCount; ++c)
      std::printf("removal: %-24s %8ld %8ld %10ld\n", kCallNames[c], f.targeted[c].load(), f.hit[c].load(),
                  f.made[c].load());
    std::fflush(stdout);
  }
};
[[maybe_unused]] ::testing::Environment* const g_printer =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

bool Gone(DWORD error) {
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
}

struct TrialPort {
  std::unique_ptr<sim::Adapter> adapter;
  std::shared_ptr<sim::ScriptedPeer> peer;
  host::usb::DeviceId id = 0;
  std::u16string name;
  std::atomic<HANDLE> handle{INVALID_HANDLE_VALUE};
};

// An application thread: one kind of call, repeated until its port is gone.
class CallThread {
 public:
  CallThread(Call call, TrialPort& port, unsigned seed) : call_(call), port_(port) {
    thread_ = std::thread([this, seed] { Loop(seed); });
  }
  ~CallThread() {
    if (thread_.joinable()) thread_.join();
  }
  Call Kind() const { return call_; }
  // Platform clock when the thread ended (after Done).
  ULONGLONG EndedAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  // Waits (platform ms) for the thread to end.
  bool Done(DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return host::WaitFor(cv_, lock, timeout_ms, [&] { return done_; });
  }

 private:
  bool Present() const { return host::usb::GetPhase(port_.id) == host::usb::Phase::kAttached; }

  // One call; false when it reported its port gone.
  bool Once(std::mt19937& rng, std::vector<BYTE>& buffer) {
    const HANDLE h = port_.handle.load();
    BOOL ok = TRUE;
    DWORD n = 0;
    switch (call_) {
      case kOpen: {
        const HANDLE opened = CreateFileW(port_.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) return false;
        CloseHandle(opened);
        return true;
      }
      case kRead: ok = ReadFile(h, buffer.data(), 1 + rng() % 2000, &n, nullptr); break;
      case kWrite: ok = WriteFile(h, buffer.data(), 1 + rng() % 1500, &n, nullptr); break;
      case kWaitEvent: {
        DWORD events = 0;
        ok = WaitCommEvent(h, &events, nullptr);
        break;
      }
      case kSetState: {
        DCB dcb{};
        ok = GetCommState(h, &dcb);
        if (!ok) break;
        static const DWORD kRates[] = {9600, 115200, 921600, 31250};
        dcb.BaudRate = kRates[rng() % 4];
        dcb.fRtsControl = rng() % 2 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fDtrControl = rng() % 3 ? DTR_CONTROL_ENABLE : DTR_CONTROL_HANDSHAKE;
        dcb.fInX = rng() % 2;
        dcb.fOutX = rng() % 2;
        ok = SetCommState(h, &dcb);
        break;
      }
      case kSetTimeouts: ok = SetTimeouts(h, rng() % 2 ? 0 : MAXDWORD, 0, rng() % 30, 0, rng() % 50); break;
      case kPurge: ok = PurgeComm(h, rng() % 16); break;
      case kModemStatus: ok = GetCommModemStatus(h, &n); break;
      case kClearError: {
        COMSTAT stat{};
        ok = ClearCommError(h, &n, &stat);
        break;
      }
      case kSetMask: ok = SetCommMask(h, rng() % 2 ? EV_RXCHAR | EV_CTS | EV_DSR : EV_ERR | EV_BREAK); break;
      case kInterface: {
        DWORD mode = rng() % 4;
        ok = DeviceIoControl(h, lynex::IOCTL_LYN_SET_INTERFACE, &mode, sizeof mode, nullptr, 0, nullptr,
                             nullptr);
        break;
      }
      case kClose: {
        const HANDLE mine = port_.handle.exchange(INVALID_HANDLE_VALUE);
        if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
        return false;
      }
      default: ok = EscapeCommFunction(h, kEscapeOf[call_ - kEscSetXoff]); break;
    }
    return ok || !Gone(GetLastError());
  }

  void Loop(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> buffer(2000, 'a');
    // A close comes at a random moment of the trial, not at once.
    if (call_ == kClose) Sleep(rng() % 300);
    for (int i = 0; i < kMaxRepeats; ++i) {
      const bool before = Present();
      const bool more = Once(rng, buffer);
      ++Totals().made[call_];
      if (before && !Present()) ++Totals().hit[call_];
      if (!more) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    ended_ = host::Now();
    cv_.notify_all();
  }

  const Call call_;
  TrialPort& port_;
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  ULONGLONG ended_ = 0;
  std::thread thread_;
};

class RemovalTrials : public LyncomTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    LyncomTest::SetUp();
    host::SetClockSpeed(kTrialClockSpeed);
  }
  void TearDown() override {
    host::SetClockSpeed(lyntest::kTestClockSpeed);
    LyncomTest::TearDown();
  }

  // One trial; false when it failed (reported, with its seed).
  bool RunTrial(std::uint64_t seed);
  bool Fail(std::uint64_t seed, const std::string& what) {
    ADD_FAILURE() << "trial seed " << seed << " (replay: LYN_SOAK_SEED=" << seed
                  << " LYN_SOAK_TRIALS=1 --gtest_filter='*RemovalTrials*/0'): " << what;
    ++Totals().failures;
    return false;
  }
  // A call that never returns holds a thread that nothing can free: report it and end.
  [[noreturn]] static void Hung(std::uint64_t seed, const std::string& what) {
    std::fprintf(stderr, "removal: trial seed %llu: %s did not return within %u platform ms of the removal\n",
                 static_cast<unsigned long long>(seed), what.c_str(), kCallBound);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
};

// The removal that kills adapter 0 in one of the ways of How, armed before the calls start.
void ArmRemoval(How how, TrialPort& first, std::mt19937& rng, unsigned spread = 6) {
  host::usb::Fault fault;
  fault.kind = host::usb::Fault::kRemoveAt;
  switch (how) {
    case kAtCommand:
      fault.endpoint = 0;
      fault.skip = rng() % spread;
      host::usb::InjectFault(first.id, fault);
      break;
    case kAtBulkOut:
      fault.endpoint = sim::kBulkOutEndpoint;
      fault.skip = rng() % (spread / 2);
      host::usb::InjectFault(first.id, fault);
      break;
    case kInsideDriver: {
      static const intercept::Api kApis[] = {intercept::Api::kEnterSection, intercept::Api::kVendor,
                                             intercept::Api::kReadUsb, intercept::Api::kWriteUsb,
                                             intercept::Api::kLocalAlloc};
      // Inside the serial driver's calls, or inside the transport's (its threads included).
      const bool transport = rng() % 3 == 0;
      const intercept::Api api = transport ? kApis[rng() % 2 ? 0 : 4] : kApis[rng() % 5];
      const unsigned number = 1 + rng() % 60;
      sim::Adapter* adapter = first.adapter.get();
      intercept::Arm(transport ? "liblynusb.so" : "liblyncom.so");
      intercept::OnCall(api, [adapter, number](const intercept::CallInfo& info) {
        if (info.number == number) adapter->Unplug();
      });
      break;
    }
    default: break;
  }
}

bool RemovalTrials::RunTrial(std::uint64_t seed) {
  std::mt19937 rng(static_cast<unsigned>(soak::Mix(seed)));
  const Call target = static_cast<Call>(seed % kCallCount);
  const int count = 1 + static_cast<int>(rng() % 4);
  ++Totals().trials;
  ++Totals().targeted[target];
  Totals().adapters += count;
  host::ClearDebugMessages();

  std::vector<std::unique_ptr<TrialPort>> ports;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_unique<TrialPort>();
    sim::AdapterOptions options;
    options.paced = rng() % 2;
    p->adapter = std::make_unique<sim::Adapter>(sim::kProducts[rng() % 4], options);
    p->peer = LivePeer();
    p->adapter->Connect(p->peer);
    ports.push_back(std::move(p));
  }

  bool ok = true;
  if (target == kAttach) {
    // An adapter still in its boot code takes the firmware download first, then leaves the bus
    // and arrives again in operating mode: a longer attach, with bulk-out chunks of its own.
    const bool boot = rng() % 3 == 0;
    const How how = static_cast<How>(rng() % (boot ? 3 : 2));
    ++Totals().how[how];
    for (auto& p : ports) {
      if (!p->adapter->Plug(boot ? sim::Mode::kBoot : sim::Mode::kOperating))
        return Fail(seed, "an adapter did not plug");
      p->id = p->adapter->Device();
    }
    if (how != kAfterDelay && ports[0]->id) ArmRemoval(how, *ports[0], rng, boot ? 40 : 6);
    for (auto& p : ports) {
      Sleep(rng() % (boot ? 1500 : 150));
      if (!p->adapter->WaitAttached(sim::Mode::kOperating, 0)) ++Totals().hit[kAttach];
      p->adapter->Unplug();
    }
  } else {
    // Plugged one after another, so that each new port is the adapter's own.
    for (auto& p : ports) {
      const auto before = host::devmgr::Devices();
      if (!p->adapter->Plug(sim::Mode::kOperating) || !p->adapter->WaitOperating(kCallBound))
        return Fail(seed, "an adapter was not accepted");
      p->id = p->adapter->Device();
      for (const host::devmgr::Device& d : host::devmgr::Devices()) {
        bool old = false;
        for (const host::devmgr::Device& b : before) old = old || b.legacy_name == d.legacy_name;
        if (!old) p->name = d.legacy_name;
      }
      if (p->name.empty()) return Fail(seed, "no port came of an adapter");
    }
    for (auto& p : ports) {
      if (target == kOpen && p == ports[0]) continue;
      const HANDLE h = Open(p->name);
      if (h == INVALID_HANDLE_VALUE)
        return Fail(seed, "a port did not open: " + std::to_string(GetLastError()));
      p->handle = h;
      DCB dcb{};
      GetCommState(h, &dcb);
      static const DWORD kRates[] = {9600, 115200, 921600};
      dcb.BaudRate = kRates[rng() % 3];
      const unsigned flow = rng() % 4;
      dcb.fRtsControl = flow == 1 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
      dcb.fOutxCtsFlow = flow == 1;
      dcb.fInX = flow == 2;
      dcb.fOutX = flow == 2;
      dcb.fDtrControl = flow == 3 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
      SetCommState(h, &dcb);
      static const COMMTIMEOUTS kTimeouts[] = {
          {0, 0, 0, 0, 0}, {MAXDWORD, 0, 0, 0, 0}, {0, 0, 50, 0, 80}, {MAXDWORD, MAXDWORD, 100, 1, 20}};
      COMMTIMEOUTS t = kTimeouts[rng() % 4];
      SetCommTimeouts(h, &t);
      SetCommMask(h, EV_RXCHAR | EV_ERR | EV_BREAK | EV_CTS | EV_DSR);
      // Now and then more than the port's ring takes, so that flow control holds the sender
      // (or the driver drops what does not fit) when the adapter goes.
      const size_t incoming = rng() % 3 == 0 ? 12000 + rng() % 10000 : rng() % 6000;
      p->peer->Inject(Pattern(incoming, static_cast<unsigned>(rng())));
      // Now and then the peer holds the adapter's transmitter, so that writes wait.
      if (rng() % 3 == 0) p->peer->SetLines({false, true, false, true});
    }
    const How how = static_cast<How>(rng() % kHowCount);
    ++Totals().how[how];
    ArmRemoval(how, *ports[0], rng);

    std::vector<std::unique_ptr<CallThread>> calls;
    for (auto& p : ports) {
      const Call main =
          p == ports[0] || rng() % 2 ? target : static_cast<Call>(kRead + rng() % (kClose - kRead));
      calls.push_back(std::make_unique<CallThread>(main, *p, static_cast<unsigned>(rng())));
      if (main == kOpen) continue;  // an open's port has no handle of the trial's
      for (unsigned extra = rng() % 3; extra > 0; --extra) {
        const Call other = static_cast<Call>(kRead + rng() % (kClose + 1 - kRead));
        calls.push_back(std::make_unique<CallThread>(other, *p, static_cast<unsigned>(rng())));
      }
    }
    // The removal: adapter 0 by the way armed (or after a delay when that never came), then the
    // others one by one.
    Sleep(rng() % (how == kAfterDelay ? 120 : 400));
    for (auto& p : ports) {
      p->adapter->Unplug();
      if (rng() % 2) Sleep(rng() % 30);
    }
    const ULONGLONG unplugged = host::Now();
    for (auto& c : calls) {
      if (!c->Done(kCallBound)) Hung(seed, std::string(kCallNames[c->Kind()]) + " (" + kHowNames[how] + ")");
      const ULONGLONG ended = c->EndedAt();
      if (ended > unplugged && ended - unplugged > Totals().slowest_return_ms)
        Totals().slowest_return_ms = ended - unplugged;
    }
    calls.clear();
    for (auto& p : ports) {
      const HANDLE h = p->handle.exchange(INVALID_HANDLE_VALUE);
      if (h != INVALID_HANDLE_VALUE) {
        AppCall close([h] { return static_cast<DWORD>(CloseHandle(h)); });
        if (!close.Done(kCallBound)) Hung(seed, "the close after the removal");
      }
    }
  }
  for (auto& p : ports) {
    if (!p->adapter->WaitGone(kCallBound)) {
      intercept::Disarm();
      Hung(seed, "the adapter's removal");
    }
  }
  intercept::Disarm();
  if (!WaitForBaseline(kCallBound)) {
    ok = Fail(seed, "live resources after the trial: baseline " + host::ToString(baseline_) + ", now " +
                        host::ToString(host::GetCounters()));
  }
  if (!host::devmgr::Devices().empty()) ok = Fail(seed, "a port outlived its adapter");
  return ok;
}

TEST_P(RemovalTrials, EveryCallAndAttach) {
  const std::uint64_t trials = soak::Setting("LYN_SOAK_TRIALS", kDefaultTrials);
  const std::uint64_t base = soak::RunSeed();
  const int shard = GetParam();
  std::printf("removal: shard %d, run seed %llu\n", shard, static_cast<unsigned long long>(base));
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (std::uint64_t i = static_cast<std::uint64_t>(shard); i < trials && failed < 3; i += kShards) {
    if (!RunTrial(base + i)) {
      ++failed;
      // What the failed trial left behind would fail every later one.
      if (!WaitForBaseline(kCallBound)) break;
    }
  }
  Totals().real_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

INSTANTIATE_TEST_SUITE_P(Shards, RemovalTrials, ::testing::Range(0, kShards));

}  // namespace
}  // namespace lyncomtest
