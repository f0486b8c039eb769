// Plug, open, traffic and unplug at random points, over and over, on several adapters at once:
// nothing hangs, nothing crashes, and every handle, thread and allocation is given back.
#include <atomic>
#include <future>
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
  void Detach(UsbFps* device) {
    stop = true;
    if (thread.joinable()) thread.join();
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

class StressTest : public LynusbTest {};

TEST_F(StressTest, PlugTrafficUnplugAtRandomPoints) {
  host::SetClockSpeed(kStressClockSpeed);
  auto shared = std::make_shared<Shared>();
  comfixture::Config config;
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
      if (!adapter.Plug(sim::Mode::kOperating)) {
        ++failures;
        break;
      }
      const int plan = static_cast<int>(rng() % 8);
      if (plan == 0) {
        // Gone again before (or while) the attach runs.
        if (rng() % 2) Sleep(rng() % 1200);
        adapter.Unplug();
      } else {
        if (!adapter.WaitOperating(kBound)) {
          ADD_FAILURE() << "attach did not finish, cycle " << cycle;
          ++failures;
          break;
        }
        UsbFps* device = nullptr;
        {
          std::unique_lock<std::mutex> lock(shared->mu);
          shared->cv.wait_for(lock, std::chrono::seconds(20),
                              [&] { return shared->bound.count(product) > 0; });
          device = shared->bound[product];
        }
        if (!device) {
          ADD_FAILURE() << "port not bound, cycle " << cycle;
          ++failures;
          break;
        }
        std::future<BOOL> waiter;
        if (plan >= 2) {
          ComOpen(device, 0, lynex::kDeviceKey);
          auto t = std::make_shared<Traffic>();
          if (plan >= 3) t->thread = std::thread(TrafficLoop, device, t.get(), static_cast<unsigned>(rng()));
          if (plan >= 5) {
            Set_MaskEvent(device, 0, EV_RXCHAR | EV_CTS, TRUE);
            waiter = std::async(std::launch::async, [device, t] {
              DWORD events = 0;
              while (t->Enter()) {
                BOOL more = WaitComPortEvent(device, 0, &events);
                t->Leave();
                if (!more) break;
              }
              return FALSE;
            });
          }
          {
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->traffic[device] = t;
          }
          if (plan == 6) LynUsb_Vender(device, kCmdHold, kHoldPause, 0, 0, nullptr);
          std::vector<BYTE> bytes(rng() % 3000);
          for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
          peer->Inject(bytes);
          peer->SetLines({rng() % 2 == 0, rng() % 2 == 0, false, rng() % 2 == 0});
        }
        Sleep(rng() % 40);
        adapter.Unplug();
        if (waiter.valid() && waiter.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
          ++failures;
      }
      if (!adapter.WaitGone(kBound)) {
        ADD_FAILURE() << "removal did not finish, cycle " << cycle << " plan " << plan;
        ++failures;
      }
    }
  };

  const ULONGLONG start = host::Now();
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker, i);
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(shared->traffic.empty());
  // The platform clock ran for the whole stress; report it for whoever reads the log.
  std::printf("stress: %d cycles in %llu platform ms\n", kWorkers * kCyclesPerWorker,
              static_cast<unsigned long long>(host::Now() - start));
  comfixture::Configure({});
  host::SetClockSpeed(kTestClockSpeed);  // the baseline check's bound is meant for the test clock
}

}  // namespace
}  // namespace lyntest
