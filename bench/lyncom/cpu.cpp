/*
 * Measures CPU time and switches per thread by reading /proc/self/task, and turns two such
 * readings into a figure per role. TakeSnapshot is called before and after the work of interest,
 * and Between subtracts the two readings thread by thread. A thread's role comes from its name, or
 * from its id for the main thread, so threads have to be named before they are sampled. The second
 * half times a chain of threads that wake each other once a millisecond, sampled with the same
 * TakeSnapshot, as the cost of bare hand-offs.
 */
#include "cpu.h"

#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "platform.h"

namespace bench {

namespace {

// A file that cannot be opened gives an empty string; TakeSnapshot relies on this to notice a
// thread that has ended.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Finds the first occurrence of the key, and "voluntary_ctxt_switches:" is also the tail of
// "nonvoluntary_ctxt_switches:". The right count comes back because the kernel prints the
// voluntary line first. A missing key counts as 0.
long StatusField(const std::string& status, const char* key) {
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The main thread's name, which the threads it starts inherit: the bus's and the host layer's own.
constexpr char kMainName[] = "host";

// The id is tested first because the main thread carries kMainName too and would otherwise count
// as the bus. A name that fits no test falls to the drivers, so a new helper thread without one of
// these prefixes raises the drivers' figure.
Role RoleOf(const ThreadSample& t) {
  if (t.tid == getpid() || StartsWith(t.name, "floor-")) return Role::kBench;
  if (StartsWith(t.name, "sim-")) return Role::kSimulated;
  if (StartsWith(t.name, "app-")) return Role::kApplication;
  if (t.name == kMainName) return Role::kBus;
  return Role::kDriver;
}

std::uint64_t ProcessNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

const char* RoleName(Role role) {
  switch (role) {
    case Role::kDriver: return "drivers";
    case Role::kApplication: return "application";
    case Role::kBus: return "bus and platform";
    case Role::kSimulated: return "simulated hardware";
    case Role::kBench: return "benchmark";
    // Only the size of the per-role arrays, not a role; listing it keeps the switch complete.
    case Role::kCount: break;
  }
  return "?";
}

void NameMainThread() {
  NameThisThread(kMainName);
}

void NameThisThread(const char* name) {
  // Linux limits a thread name to 16 bytes with its terminator, and pthread_setname_np refuses a
  // longer one outright, leaving the old name in place. Cutting it here keeps the prefix that
  // RoleOf looks at.
  char text[16];
  std::snprintf(text, sizeof text, "%s", name);
  pthread_setname_np(pthread_self(), text);
}

// The threads are read one after another while they go on running, so a snapshot is not a single
// instant; the process clock is read last.
Snapshot TakeSnapshot() {
  Snapshot s;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name + "/";
      ThreadSample t;
      t.tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      t.name = ReadFileText(base + "comm");
      // The kernel ends comm with a newline, which would defeat the exact comparison with
      // kMainName in RoleOf.
      if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
      const std::string sched = ReadFileText(base + "schedstat");
      if (sched.empty()) continue;  // ended while we looked
      // The first of the numbers in schedstat is the time on a CPU in nanoseconds; the parse stops
      // at the space after it.
      t.cpu_ns = std::strtoull(sched.c_str(), nullptr, 10);
      const std::string status = ReadFileText(base + "status");
      t.voluntary = StatusField(status, "voluntary_ctxt_switches:");
      t.involuntary = StatusField(status, "nonvoluntary_ctxt_switches:");
      if (const size_t at = status.find("Cpus_allowed_list:"); at != std::string::npos) {
        const size_t from = status.find_first_not_of(" \t", at + std::strlen("Cpus_allowed_list:"));
        t.cpus = status.substr(from, status.find('\n', from) - from);
      }
      s.threads.push_back(std::move(t));
    }
    closedir(dir);
  }
  s.process_ns = ProcessNs();
  return s;
}

double Split::Device() const {
  return cpu_s[static_cast<int>(Role::kDriver)] + cpu_s[static_cast<int>(Role::kApplication)] +
         cpu_s[static_cast<int>(Role::kBus)];
}

long Split::DeviceWakeups() const {
  return voluntary[static_cast<int>(Role::kDriver)] + voluntary[static_cast<int>(Role::kApplication)] +
         voluntary[static_cast<int>(Role::kBus)];
}

Split Between(const Snapshot& before, const Snapshot& after) {
  Split out;
  std::map<pid_t, const ThreadSample*> earlier;
  // The map points into `before`, which has to stay unchanged until the loop below is done.
  for (const ThreadSample& t : before.threads) earlier[t.tid] = &t;
  double attributed = 0;
  for (const ThreadSample& t : after.threads) {
    // A thread born inside the window counts from its start.
    const auto it = earlier.find(t.tid);
    const ThreadSample* b = it == earlier.end() ? nullptr : it->second;
    const int r = static_cast<int>(RoleOf(t));
    // The counters are subtracted as integers and only then converted, so that no nanoseconds are
    // lost in large totals.
    const double cpu = static_cast<double>(t.cpu_ns - (b ? b->cpu_ns : 0)) / 1e9;
    out.cpu_s[r] += cpu;
    out.voluntary[r] += t.voluntary - (b ? b->voluntary : 0);
    ++out.threads[r];
    attributed += cpu;
    if (std::getenv("LYN_BENCH_THREADS"))
      std::printf("      thread %d %-16s %-18s %8.2f ms, %ld wake-ups, CPUs %s\n", t.tid, t.name.c_str(),
                  RoleName(RoleOf(t)), cpu * 1000, t.voluntary - (b ? b->voluntary : 0), t.cpus.c_str());
  }
  out.process_s = static_cast<double>(after.process_ns - before.process_ns) / 1e9;
  // With 1.00 s for the process and 0.95 s found in live threads, 0.05 s went to threads that
  // ended. The clocks are read at slightly different moments, so the difference can come out just
  // below zero and is held at 0.
  out.ended_s = std::max(0.0, out.process_s - attributed);
  return out;
}

namespace {

// One link's wait and signal, on the platform's events or on a bare futex word.
struct Link {
  virtual ~Link() = default;
  virtual void Wait() = 0;
  virtual void Signal() = 0;
};

struct EventLink : Link {
  // Auto-reset and initially unset: each wait that returns consumes the signal, as the exchange in
  // FutexLink does.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~EventLink() override { CloseHandle(event); }
  void Wait() override { WaitForSingleObject(event, INFINITE); }
  void Signal() override { SetEvent(event); }
};

struct FutexLink : Link {
  std::atomic<int> word{0};
  void Wait() override {
    // The exchange takes the signal and clears it in one step. If Signal stores 1 between the
    // exchange and the system call, the kernel finds the word is no longer 0 and returns at once,
    // so the wake-up is not lost. The loop also absorbs wake-ups without a signal.
    while (word.exchange(0) == 0)
      syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Signal() override {
    // The word is set before the wake: a waiter woken first could find 0 and go back to sleep.
    word.store(1);
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

constexpr int kLinks = 4;

void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Microseconds of CPU per hand-off, and voluntary switches per link per frame. The timer and the
// links run on the CPUs `cpus` in turn: one CPU for all, or two, so that every hand-off crosses.
std::pair<double, double> Chain(bool futexes, const std::vector<int>& cpus, double seconds) {
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kLinks; ++i)
    links.push_back(futexes ? std::unique_ptr<Link>(std::make_unique<FutexLink>())
                            : std::unique_ptr<Link>(std::make_unique<EventLink>()));
  std::atomic<bool> stop{false};
  std::atomic<long> frames{0};  // wake-ups of the first link
  std::vector<std::thread> threads;
  for (int i = 0; i < kLinks; ++i)
    threads.emplace_back([&, i] {
      NameThisThread("floor-link");
      // With CPUs 8 and 9 the links run on 8, 9, 8, 9 and the timer on 9, so the timer's signal to
      // the first link crosses as well.
      PinThisThread(cpus[static_cast<size_t>(i) % cpus.size()]);
      while (true) {
        links[i]->Wait();
        // Checked after each wait, so a link needs one more signal once `stop` is set in order to
        // leave.
        if (stop) break;
        if (i == 0) frames.fetch_add(1);
        if (i + 1 < kLinks) links[i + 1]->Signal();
      }
    });
  std::thread timer([&] {
    NameThisThread("floor-timer");
    PinThisThread(cpus.back());
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop) {
      // Each deadline is the last one plus 1 ms, not the present time plus 1 ms, so late wake-ups
      // do not add up and the rate stays at 1000 frames a second.
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      links[0]->Signal();
    }
  });
  // Leaves the start of the threads, their naming and pinning out of the measured window.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long f0 = frames.load();
  const Snapshot s0 = TakeSnapshot();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Snapshot s1 = TakeSnapshot();
  const long f1 = frames.load();
  // The order matters: `stop` is set first, so that every link woken afterwards sees it, and the
  // signals to all links then release those still blocked in Wait, which would otherwise never be
  // joined.
  stop = true;
  timer.join();
  for (auto& l : links) l->Signal();
  for (auto& t : threads) t.join();
  // The links alone: the timer stands for the hardware's frame, as the adapter model does.
  std::map<pid_t, const ThreadSample*> earlier;
  for (const ThreadSample& t : s0.threads) earlier[t.tid] = &t;
  double cpu_ns = 0, wakes = 0;
  for (const ThreadSample& t : s1.threads) {
    const auto it = earlier.find(t.tid);
    if (t.name != "floor-link" || it == earlier.end()) continue;
    cpu_ns += static_cast<double>(t.cpu_ns - it->second->cpu_ns);
    wakes += static_cast<double>(t.voluntary - it->second->voluntary);
  }
  // Each frame passes through all four links: 1000 frames are 4000 hand-offs, and 20 ms of CPU
  // over them gives 5 microseconds each.
  const double handoffs = static_cast<double>(f1 - f0) * kLinks;
  if (handoffs <= 0) return {0, 0};
  return {cpu_ns / 1e3 / handoffs, wakes / handoffs};
}

}  // namespace

// Runs the chains one after the other, each for `seconds` plus its warm-up, on the first one or
// two CPUs the process may use. When no CPU can be determined the figures stay 0.
Floor MeasureFloor(double seconds) {
  Floor f;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.empty()) return f;
  std::tie(f.one_cpu.events_us, f.one_cpu.events_wakeups) = Chain(false, {cpus[0]}, seconds);
  std::tie(f.one_cpu.futexes_us, f.one_cpu.futexes_wakeups) = Chain(true, {cpus[0]}, seconds);
  if (cpus.size() > 1) {
    f.two_cpus = true;
    std::tie(f.across.events_us, f.across.events_wakeups) = Chain(false, cpus, seconds);
    std::tie(f.across.futexes_us, f.across.futexes_wakeups) = Chain(true, cpus, seconds);
  }
  return f;
}

}  // namespace bench
