// Plug, open, traffic and unplug at random points, over and over, on several adapters at once:
// nothing hangs, nothing crashes, and every handle, thread and allocation is given back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "harness.h"

namespace lyntest {
namespace {

constexpr int kWorkers = 3;
constexpr int kCyclesPerWorker = 100;
constexpr double kStressClockSpeed = 100.0;
// Bounds in platform ms: at the stress clock speed, several real seconds each, for a loaded
// machine under a sanitizer.
constexpr DWORD kBound = 800000;
// The whole run, in real time: well inside ctest's time-out, far beyond a healthy run.
constexpr auto kRunBound = std::chrono::seconds(150);
constexpr int kDataWaiters = 3;

// Ends the process when the stress hangs. A thread stuck inside the driver can be neither
// joined nor undone, and would hold the run until ctest's time-out; this names what each
// worker was waiting for instead, and fails at once.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // What the worker is about to wait for.
  void Note(int worker, std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    doing_[worker] = std::move(what);
  }
  // A bounded wait of the worker ran out: report it and everyone's state, and end the run.
  [[noreturn]] void Hung(int worker, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "stress: worker %d: %s did not happen within its bound\n", worker, what.c_str());
    ReportLocked();
    std::_Exit(EXIT_FAILURE);
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, kRunBound, [&] { return stop_; })) return;
    std::fprintf(stderr, "stress: the run did not end within %lld s\n",
                 static_cast<long long>(kRunBound.count()));
    ReportLocked();
    std::_Exit(EXIT_FAILURE);
  }
  void ReportLocked() {
    for (const auto& [worker, what] : doing_)
      std::fprintf(stderr, "stress:   worker %d was waiting for %s\n", worker, what.c_str());
    std::fflush(stderr);
  }

  std::mutex mu_;  // guards stop_ and doing_
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<int, std::string> doing_;
  std::thread thread_;
};

// What goes on at a bound, open port, as a serial driver would see it: its own workers, which
// the detach stops and joins, and application threads blocked in a comm-event wait, which the
// detach shuts out, wakes by closing the port, and waits for before it returns.
struct Traffic {
  std::atomic<bool> stop{false};
  std::thread thread;  // the "worker" (may be absent)

  std::mutex mu;  // guards closed and inside
  std::condition_variable cv;
  bool closed = false;
  int inside = 0;  // application calls in progress

  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    ++inside;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu);
    --inside;
    cv.notify_all();
  }
  void StopWorker() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void Detach(UsbFps* device) {
    StopWorker();
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    ComClose(device, 0);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside == 0; });
  }
};

struct Shared {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<DWORD, UsbFps*> bound;  // product -> record bound in the current cycle
  std::map<UsbFps*, std::shared_ptr<Traffic>> traffic;
};

void TrafficLoop(UsbFps* device, Traffic* t, unsigned seed) {
  std::mt19937 rng(seed);
  BYTE out[600];
  BYTE in[700];
  for (BYTE& b : out) b = static_cast<BYTE>(rng());
  while (!t->stop.load()) {
    switch (rng() % 5) {
      case 0: WriteUsb(device, out, 1 + rng() % sizeof(out), 0); break;
      case 1: ReadUsb(device, in, 1 + rng() % sizeof(in), 0); break;
      case 2: WaitDataEvent(device, 0, 20); break;
      case 3: LynUsb_Vender(device, kCmdOpen2, 0, 3, 0, nullptr); break;
      case 4: USBPortSatus(device, static_cast<BYTE>(1 + rng() % 4), 0); break;
    }
  }
}

// A port the serial driver keeps open across the removal, with an application thread in each
// call that can block: the comm-event wait, data waits, a write and a device command the
// adapter holds. They must all come back, by the unplug, the close or the release.
class OpenAcrossRemoval {
 public:
  OpenAcrossRemoval(UsbFps* device, host::usb::DeviceId id) {
    Set_MaskEvent(device, 0, EV_BREAK, TRUE);  // nothing on this line raises it
    host::usb::Fault hold;
    hold.kind = host::usb::Fault::kNoCompletion;
    hold.endpoint = sim::kBulkOutEndpoint;
    host::usb::InjectFault(id, hold);
    hold.endpoint = 0;
    host::usb::InjectFault(id, hold);
    const PortHandles port = HandlesOf(device);
    Start("WaitComPortEvent", port.comm, [device] {
      DWORD events = 0;
      WaitComPortEvent(device, 0, &events);
    });
    for (int i = 0; i < kDataWaiters; ++i) {
      Start("WaitDataEvent", port.data, [device] { WaitDataEvent(device, 0, INFINITE); });
    }
    Start("WriteUsb", device->BulkOutEvent, [device] {
      BYTE data[64] = {};
      WriteUsb(device, data, sizeof(data), 0);
    });
    Start("LynUsb_Vender", device->ControlEvent,
          [device] { LynUsb_Vender(device, kCmdOpen, 0x89, 3, 0, nullptr); });
  }

  // True when every call has returned or is blocked inside the driver. Until then a close could
  // release the record under a call that has not entered yet, which no driver survives.
  bool AllInside() {
    std::map<HANDLE, size_t> waiting;  // calls not yet returned, by the event they block on
    for (const Call& c : calls_) waiting[c.event] += c.call->Done() ? 0 : 1;
    for (const auto& [event, n] : waiting) {
      if (n && !host::WaitForWaiters(event, n, 0)) return false;
    }
    return true;
  }

  // The first call that has not returned within its bound, or "" when all have.
  std::string Finish() {
    for (const Call& c : calls_) {
      if (!c.call->Finish(kBound, c.name)) return std::string(c.name) + " after the close and the release";
    }
    return "";
  }

 private:
  struct Call {
    const char* name;
    HANDLE event;  // what it blocks on inside the driver
    std::unique_ptr<Background> call;
  };
  void Start(const char* name, HANDLE event, std::function<void()> body) {
    calls_.push_back({name, event, std::make_unique<Background>(std::move(body))});
  }

  std::vector<Call> calls_;
};

class StressTest : public LynusbTest {};

TEST_F(StressTest, PlugTrafficUnplugAtRandomPoints) {
  host::SetClockSpeed(kStressClockSpeed);
  Watchdog dog;
  auto shared = std::make_shared<Shared>();
  comfixture::Config config;
  config.close_on_detach = false;  // each port's Traffic closes it, or the application does
  config.on_attach = [shared](UsbFps* device, DWORD) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->bound[device->ProductId] = device;
    shared->cv.notify_all();
  };
  config.on_detach = [shared](UsbFps* device, DWORD) {
    std::shared_ptr<Traffic> t;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      auto it = shared->traffic.find(device);
      if (it == shared->traffic.end()) return;
      t = it->second;
      shared->traffic.erase(it);
    }
    t->Detach(device);
  };
  comfixture::Configure(config);

  std::atomic<int> failures{0};
  std::atomic<int> keptOpen{0};  // cycles whose port stayed open across the removal
  auto worker = [&](int index) {
    const WORD product = sim::kProducts[index % 4];
    std::mt19937 rng(1234 + index);
    sim::Adapter adapter(product);
    auto peer = std::make_shared<sim::ScriptedPeer>();
    adapter.Connect(peer);
    for (int cycle = 0; cycle < kCyclesPerWorker && failures == 0; ++cycle) {
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->bound.erase(product);
      }
      const int plan = static_cast<int>(rng() % 9);
      const std::string where = "cycle " + std::to_string(cycle) + " plan " + std::to_string(plan) + ": ";
      dog.Note(index, where + "the plug");
      if (!adapter.Plug(sim::Mode::kOperating)) {
        ADD_FAILURE() << where << "the plug failed";
        ++failures;
        break;
      }
      if (plan == 0) {
        // Gone again before (or while) the attach runs.
        if (rng() % 2) Sleep(rng() % 1200);
        adapter.Unplug();
      } else {
        dog.Note(index, where + "the attach");
        if (!adapter.WaitOperating(kBound)) dog.Hung(index, where + "the attach");
        UsbFps* device = nullptr;
        {
          std::unique_lock<std::mutex> lock(shared->mu);
          shared->cv.wait_for(lock, std::chrono::seconds(20),
                              [&] { return shared->bound.count(product) > 0; });
          device = shared->bound[product];
        }
        if (!device) {
          ADD_FAILURE() << where << "port not bound";
          ++failures;
          break;
        }
        std::unique_ptr<Background> waiter;
        std::unique_ptr<OpenAcrossRemoval> open;
        if (plan >= 2) {
          ComOpen(device, 0, lynex::kDeviceKey);
          auto t = std::make_shared<Traffic>();
          if (plan >= 3) t->thread = std::thread(TrafficLoop, device, t.get(), static_cast<unsigned>(rng()));
          if (plan >= 5 && plan < 8) {
            Set_MaskEvent(device, 0, EV_RXCHAR | EV_CTS, TRUE);
            waiter = std::make_unique<Background>([device, t] {
              DWORD events = 0;
              while (t->Enter()) {
                BOOL more = WaitComPortEvent(device, 0, &events);
                t->Leave();
                if (!more) break;
              }
            });
          }
          if (plan == 6) LynUsb_Vender(device, kCmdHold, kHoldPause, 0, 0, nullptr);
          std::vector<BYTE> bytes(rng() % 3000);
          for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
          peer->Inject(bytes);
          peer->SetLines({rng() % 2 == 0, rng() % 2 == 0, false, rng() % 2 == 0});
          if (plan == 8) {
            // The serial driver keeps this port open across the removal; the application closes it.
            Sleep(rng() % 40);
            t->StopWorker();
            open = std::make_unique<OpenAcrossRemoval>(device, adapter.Device());
            ++keptOpen;
            dog.Note(index, where + "the calls of a port kept open to block");
            if (!WaitCondition([&] { return open->AllInside(); }, kBound))
              dog.Hung(index, where + "the blocked calls");
          } else {
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->traffic[device] = t;
          }
        }
        Sleep(rng() % 40);
        adapter.Unplug();
        if (open) {
          Sleep(rng() % 20);
          ComClose(device, 0);
          dog.Note(index, where + "the calls of the port kept open to return");
          const std::string stuck = open->Finish();
          if (!stuck.empty()) dog.Hung(index, where + stuck);
        }
        if (waiter) {
          dog.Note(index, where + "WaitComPortEvent to end at the detach");
          if (!waiter->Finish(kBound, "WaitComPortEvent"))
            dog.Hung(index, where + "WaitComPortEvent at the detach");
        }
      }
      dog.Note(index, where + "the removal");
      if (!adapter.WaitGone(kBound)) dog.Hung(index, where + "the removal");
    }
    dog.Note(index, "nothing: done");
  };

  const ULONGLONG start = host::Now();
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker, i);
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(shared->traffic.empty());
  // The platform clock ran for the whole stress; report it for whoever reads the log.
  std::printf("stress: %d cycles (%d with a port kept open across the removal) in %llu platform ms\n",
              kWorkers * kCyclesPerWorker, keptOpen.load(),
              static_cast<unsigned long long>(host::Now() - start));
  comfixture::Configure({});
  host::SetClockSpeed(kTestClockSpeed);  // the baseline check's bound is meant for the test clock
}

}  // namespace
}  // namespace lyntest
