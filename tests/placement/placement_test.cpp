// Where threads run: the placement of each device's threads on one CPU (host/placement.h), read
// back from the kernel (the threads' affinity) with the whole stack up: the bus's threads, the
// drivers' threads they create, the adapter model's, and an application's beside its port.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host/devmgr.h"
#include "host/placement.h"
#include "host/usb.h"
#include "lynex.h"
#include "platform.h"
#include "sim/adapter.h"
#include "sim/peer.h"

namespace {

constexpr DWORD kBoundMs = 20000;
using Cpus = std::set<int>;

Cpus CpusOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cpus out;
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.insert(cpu);
  return out;
}

struct ThreadInfo {
  std::string name;
  Cpus cpus;
  int policy = -1;  // SCHED_OTHER unplaced, SCHED_BATCH placed
};
// Every thread of the process by its id, with its name, the CPUs it may run on and its policy.
std::map<pid_t, ThreadInfo> Threads() {
  std::map<pid_t, ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    ThreadInfo t;
    std::getline(comm, t.name);
    t.cpus = CpusOf(tid);
    t.policy = sched_getscheduler(tid);
    if (!t.cpus.empty()) out[tid] = t;
  }
  closedir(dir);
  return out;
}

// The threads of `after` that `before` did not have.
std::map<pid_t, ThreadInfo> NewThreads(const std::map<pid_t, ThreadInfo>& before,
                                       const std::map<pid_t, ThreadInfo>& after) {
  std::map<pid_t, ThreadInfo> out;
  for (const auto& [tid, t] : after)
    if (!before.count(tid)) out[tid] = t;
  return out;
}

size_t Named(const std::map<pid_t, ThreadInfo>& threads, const std::string& name) {
  size_t n = 0;
  for (const auto& [tid, t] : threads) n += t.name == name;
  return n;
}

class PlacementTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof own_, &own_), 0);
    ASSERT_TRUE(host::usb::InstallClientDriver(u"liblynusb.so"));
  }
  void TearDown() override {
    for (auto& a : adapters_) {
      a->Unplug();
      EXPECT_TRUE(a->WaitGone(kBoundMs));
    }
    adapters_.clear();
    host::usb::UninstallClientDriver(u"liblynusb.so");
    // The test's own thread back on the CPUs it had: the next test starts where this one did.
    pthread_setaffinity_np(pthread_self(), sizeof own_, &own_);
    PlatformTest::TearDown();
  }

  // Plugs one more Lynex 760 with a loopback plug and waits for its port `name`; returns the
  // threads that came with it (the adapter model's, the bus's and the drivers').
  std::map<pid_t, ThreadInfo> PlugAdapter(const char16_t* name) {
    const auto before = Threads();
    adapters_.push_back(std::make_unique<sim::Adapter>(lynex::kLynex760));
    adapters_.back()->Connect(std::make_shared<sim::Loopback>());
    EXPECT_TRUE(adapters_.back()->Plug(sim::Mode::kOperating));
    EXPECT_TRUE(adapters_.back()->WaitOperating(kBoundMs));
    EXPECT_TRUE(host::devmgr::WaitForPort(name, kBoundMs));
    return DriverThreadsSince(before);
  }

  // The threads that came since `before`, once the drivers' four among them have their names:
  // they exist when the attach has returned, but each takes its module's name as it starts.
  static std::map<pid_t, ThreadInfo> DriverThreadsSince(const std::map<pid_t, ThreadInfo>& before) {
    std::map<pid_t, ThreadInfo> came;
    EXPECT_TRUE(lyntest::WaitCondition(
        [&] {
          came = NewThreads(before, Threads());
          return Named(came, "lynusb") >= 2 && Named(came, "lyncom") >= 2;
        },
        kBoundMs));
    return came;
  }

  int PortCpu(const char16_t* name) {
    host::devmgr::Device d;
    EXPECT_TRUE(host::devmgr::FindDevice(name, &d));
    return d.cpu;
  }

  cpu_set_t own_;
  std::vector<std::unique_ptr<sim::Adapter>> adapters_;
};

// What an application on a thread of its own finds: where it runs after JoinPort, where a thread it
// creates through CreateThread starts, and whether its bytes come back through the loopback plug.
struct AppResult {
  bool joined = false;
  int cpu = -1;
  Cpus cpus;
  int policy = -1;
  int child_cpu = -1;
  Cpus child_cpus;
  int child_policy = -1;
  bool echoed = false;
};

struct Child {
  int cpu = -1;
  Cpus cpus;
  int policy = -1;
};

DWORD ChildMain(LPVOID parameter) {
  auto* c = static_cast<Child*>(parameter);
  c->cpu = host::placement::ThisThreadCpu();
  c->cpus = CpusOf(0);
  c->policy = sched_getscheduler(0);
  return 0;
}

bool Echo(const char16_t* name) {
  HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return false;
  COMMTIMEOUTS timeouts = {0, 0, 5000, 0, 5000};
  std::vector<BYTE> text(2000), back(text.size());
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<BYTE>(i * 13);
  DWORD wrote = 0, read = 0;
  const bool ok = SetCommTimeouts(port, &timeouts) &&
                  WriteFile(port, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
                  ReadFile(port, back.data(), static_cast<DWORD>(back.size()), &read, nullptr) &&
                  wrote == text.size() && read == back.size() && back == text;
  CloseHandle(port);
  return ok;
}

AppResult RunApp(const char16_t* name) {
  AppResult r;
  std::thread app([&] {
    r.joined = host::placement::JoinPort(name);
    r.cpu = host::placement::ThisThreadCpu();
    r.cpus = CpusOf(0);
    r.policy = sched_getscheduler(0);
    Child child;
    HANDLE t = CreateThread(nullptr, 0, ChildMain, &child, 0, nullptr);
    if (t) {
      WaitForSingleObject(t, kBoundMs);
      CloseHandle(t);
    }
    r.child_cpu = child.cpu;
    r.child_cpus = child.cpus;
    r.child_policy = child.policy;
    r.echoed = Echo(name);
  });
  app.join();
  return r;
}

TEST_F(PlacementTest, IsOffUnlessAskedAndThenPlacesNothing) {
  EXPECT_FALSE(host::placement::Enabled());
  EXPECT_TRUE(host::placement::Cpus().empty());
  const Cpus mine = CpusOf(0);
  const auto threads = PlugAdapter(u"COM1:");
  EXPECT_EQ(host::placement::DeviceCpu(adapters_[0]->Device()), -1);
  EXPECT_EQ(PortCpu(u"COM1:"), -1);
  ASSERT_GE(Named(threads, "lynusb"), 2u);
  ASSERT_GE(Named(threads, "lyncom"), 2u);
  for (const auto& [tid, t] : threads) {
    EXPECT_EQ(t.cpus, mine) << t.name << " " << tid;
    EXPECT_EQ(t.policy, SCHED_OTHER) << t.name << " " << tid;
  }
  const AppResult app = RunApp(u"COM1:");
  EXPECT_FALSE(app.joined);
  EXPECT_EQ(app.cpu, -1);
  EXPECT_EQ(app.cpus, mine);
  EXPECT_EQ(app.policy, SCHED_OTHER);
  EXPECT_EQ(app.child_cpu, -1);
  EXPECT_TRUE(app.echoed);
}

TEST_F(PlacementTest, ResetTurnsItOff) {
  ASSERT_TRUE(host::placement::Enable(true));
  EXPECT_TRUE(host::placement::Enabled());
  EXPECT_FALSE(host::placement::Cpus().empty());
  host::Reset();
  EXPECT_FALSE(host::placement::Enabled());
  EXPECT_TRUE(host::placement::Cpus().empty());
  ASSERT_TRUE(host::ImportRegFile(lyntest::PlatformRegPath()));
  ASSERT_TRUE(host::usb::InstallClientDriver(u"liblynusb.so"));
}

// Each device's threads and everything they start on one CPU, the next device on the next CPU, an
// application beside the port it joins, and what that application creates beside it too.
TEST_F(PlacementTest, EachDeviceTakesTheNextCpuWithItsDriversAdapterAndApplication) {
  const Cpus mine = CpusOf(0);
  if (mine.size() < 2) GTEST_SKIP() << "the process may use one CPU only";
  ASSERT_TRUE(host::placement::Enable(true));
  const std::vector<int> cpus = host::placement::Cpus();
  ASSERT_EQ(Cpus(cpus.begin(), cpus.end()), mine);
  const char16_t* names[] = {u"COM1:", u"COM2:", u"COM3:"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto threads = PlugAdapter(names[i]);
    const int cpu = cpus[i % cpus.size()];
    EXPECT_EQ(host::placement::DeviceCpu(adapters_[i]->Device()), cpu);
    EXPECT_EQ(PortCpu(names[i]), cpu);
    // The bus's three, the transport's reader and status threads, the serial driver's two workers,
    // the adapter model's line and restart threads.
    EXPECT_EQ(Named(threads, "lynusb"), 2u);
    EXPECT_EQ(Named(threads, "lyncom"), 2u);
    EXPECT_EQ(Named(threads, "sim-line") + Named(threads, "sim-worker"), 2u);
    EXPECT_GE(threads.size(), 9u);
    // Scheduled as on the device's one processor too: a thread they wake waits for them to block.
    for (const auto& [tid, t] : threads) {
      EXPECT_EQ(t.cpus, Cpus{cpu}) << t.name << " " << tid;
      EXPECT_EQ(t.policy, SCHED_BATCH) << t.name << " " << tid;
    }
  }
  EXPECT_EQ(CpusOf(0), mine) << "the plugging thread stays where it was";
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "and as it was scheduled";
  const AppResult app = RunApp(u"COM2:");
  EXPECT_TRUE(app.joined);
  EXPECT_EQ(app.cpu, cpus[1]);
  EXPECT_EQ(app.cpus, Cpus{cpus[1]});
  EXPECT_EQ(app.policy, SCHED_BATCH);
  EXPECT_EQ(app.child_cpu, cpus[1]);
  EXPECT_EQ(app.child_cpus, Cpus{cpus[1]});
  EXPECT_EQ(app.child_policy, SCHED_BATCH);
  EXPECT_TRUE(app.echoed);
  EXPECT_FALSE(host::placement::JoinPort(u"COM9:")) << "no such port";
}

// A removal forgets the device's CPU; the adapter arriving again is a new device and takes the next
// CPU in turn, its own threads moving with it, and its port works there.
TEST_F(PlacementTest, ARePlugTakesTheNextCpuAndTheAdapterMovesWithIt) {
  ASSERT_TRUE(host::placement::Enable(true));
  const std::vector<int> cpus = host::placement::Cpus();
  PlugAdapter(u"COM1:");
  sim::Adapter& a = *adapters_[0];
  const host::usb::DeviceId first = a.Device();
  EXPECT_EQ(host::placement::DeviceCpu(first), cpus[0]);
  a.Unplug();
  ASSERT_TRUE(a.WaitGone(kBoundMs));
  EXPECT_EQ(host::placement::DeviceCpu(first), -1);
  const auto before = Threads();
  ASSERT_TRUE(a.Plug(sim::Mode::kOperating));
  ASSERT_TRUE(a.WaitOperating(kBoundMs));
  ASSERT_TRUE(host::devmgr::WaitForPort(u"COM1:", kBoundMs));
  const int next = cpus[1 % cpus.size()];
  EXPECT_EQ(host::placement::DeviceCpu(a.Device()), next);
  EXPECT_EQ(PortCpu(u"COM1:"), next);
  const auto came = DriverThreadsSince(before);
  EXPECT_EQ(Named(came, "lynusb"), 2u);
  EXPECT_EQ(Named(came, "lyncom"), 2u);
  for (const auto& [tid, t] : came) EXPECT_EQ(t.cpus, Cpus{next}) << t.name << " " << tid;
  // The adapter's own threads are the ones it had: they moved with it.
  const auto threads = Threads();
  for (const char* name : {"sim-line", "sim-worker"}) {
    EXPECT_EQ(Named(threads, name), 1u) << name;
    for (const auto& [tid, t] : threads) {
      if (t.name != name) continue;
      EXPECT_EQ(t.cpus, Cpus{next}) << name << " " << tid;
      EXPECT_EQ(t.policy, SCHED_BATCH) << name << " " << tid;
    }
  }
  const AppResult app = RunApp(u"COM1:");
  EXPECT_EQ(app.cpu, next);
  EXPECT_TRUE(app.echoed);
}

// With one CPU to take, every device goes there, and the stack runs as on a single-core device.
TEST_F(PlacementTest, AProcessOnOneCpuPutsEveryDeviceThereAndWorks) {
  const int only = *CpusOf(0).begin();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(only, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  ASSERT_TRUE(host::placement::Enable(true));
  EXPECT_EQ(host::placement::Cpus(), std::vector<int>{only});
  for (const char16_t* name : {u"COM1:", u"COM2:"}) {
    const auto threads = PlugAdapter(name);
    EXPECT_EQ(PortCpu(name), only);
    for (const auto& [tid, t] : threads) EXPECT_EQ(t.cpus, Cpus{only}) << t.name << " " << tid;
  }
  for (const char16_t* name : {u"COM1:", u"COM2:"}) {
    const AppResult app = RunApp(name);
    EXPECT_TRUE(app.joined);
    EXPECT_EQ(app.cpus, Cpus{only});
    EXPECT_TRUE(app.echoed);
  }
}

}  // namespace
