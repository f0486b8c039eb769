// Latency from a byte reaching the adapter's line to ReadFile returning it, an open idle port,
// and the cost of attach and removal.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/placement.h"
#include "host/usb.h"
#include "parts.h"
#include "plot.h"
#include "sim/peer.h"

namespace bench {

namespace {

// The far end of the line: sends one byte when asked, stamping the moment it asked.
class SendingPeer : public sim::Peer {
 public:
  void Bind(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }
  size_t Receive(const BYTE*, size_t count) override { return count; }
  size_t Pending() override {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }
  size_t Transmit(sim::LineChar* out, size_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (; n < max && !queue_.empty(); ++n) {
      out[n].value = queue_.front();
      queue_.pop_front();
    }
    return n;
  }
  sim::PeerLines Lines() override { return {true, true, false, true}; }
  void AdapterLinesChanged(const sim::AdapterLines&) override {}

  void Send(BYTE value) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(value);
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::function<void()> wake_;
  std::deque<BYTE> queue_;
};

struct Percentiles {
  double median = 0, p99 = 0, max = 0;
};

Percentiles Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// `at_once`: time-outs MAXDWORD, 0, 0 (ReadFile returns at once with what is there), so the
// application waits for EV_RXCHAR and then reads; otherwise the port's default time-outs and a
// ReadFile of one byte that waits for it.
void LatencyCase(bool placed, DWORD baud, bool at_once, int samples, bool paced = true) {
  if (!Boot(placed)) return;
  auto peer = std::make_shared<SendingPeer>();
  Rig rig;
  PortSetup setup;
  setup.baud = baud;
  setup.handshake = false;
  setup.set_timeouts = false;
  if (!rig.Up(1, paced, {peer}, setup)) return;
  HANDLE port = rig.ports[0];
  // This thread is the application (Boot gives it every CPU back for the next case).
  host::placement::JoinPort(rig.names[0]);
  COMMTIMEOUTS t{};
  if (at_once) {
    t = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(port, &t);
    SetCommMask(port, EV_RXCHAR);
  }
  GetCommTimeouts(port, &t);
  const double char_s = paced ? 10.0 / rig.adapters[0]->Line().baud_exact : 0;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> phase(0, 1000);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    // Any point of a frame: the byte's arrival is not tied to the last read's return.
    std::this_thread::sleep_for(std::chrono::microseconds(phase(gen)));
    const double sent = Now();
    peer->Send(static_cast<BYTE>(i));
    BYTE b = 0;
    DWORD n = 0;
    if (at_once) {
      // EV_RXCHAR comes from the transport as the byte reaches it, a moment before the serial
      // driver's pump has put it where ReadFile takes it from: read until it is there (each
      // empty ReadFile waits a millisecond for it) instead of waiting for an event again.
      DWORD events = 0;
      if (WaitCommEvent(port, &events, nullptr)) {
        for (int tries = 0; n == 0 && tries < 1000; ++tries)
          if (!ReadFile(port, &b, 1, &n, nullptr)) break;
      }
    } else if (!ReadFile(port, &b, 1, &n, nullptr)) {
      n = 0;
    }
    if (n != 1 || b != static_cast<BYTE>(i)) {
      std::printf("  latency %u: byte %d did not arrive\n", baud, i);
      return;
    }
    // The byte has reached the adapter's line once its stop bit is in.
    ms.push_back((Now() - sent - char_s) * 1000);
  }
  const Percentiles p = Of(ms);
  Collected().latency.push_back({(paced ? std::to_string(baud) + " baud, " +
                                              (at_once ? "return at once + EV_RXCHAR" : "default time-outs")
                                        : "the stack alone, unpaced line, default time-outs") +
                                     ", " + PlacementName(placed),
                                 ms, paced});
  if (!paced) {
    std::printf(
        "  the stack alone (unpaced line: no frames, no character time), %s, %s: median %.3f ms, p99 %.3f "
        "ms, max %.3f ms\n",
        at_once ? "return at once + EV_RXCHAR" : "default time-outs", PlacementName(placed), p.median, p.p99,
        p.max);
    return;
  }
  std::printf("  %6u baud, %s (%u,%u,%u), %s: median %.3f ms, p99 %.3f ms, max %.3f ms: %s\n", baud,
              at_once ? "return at once + EV_RXCHAR" : "default time-outs, 1-byte ReadFile",
              t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
              PlacementName(placed), p.median, p.p99, p.max, Goal(p.p99 <= 1.5, "p99 \u2264 1.5 ms").c_str());
}

}  // namespace

void Latency(const Options& o) {
  const int samples = static_cast<int>(o.Pick(400, 4000));
  std::printf(
      "latency, a byte's stop bit at the adapter to ReadFile returning it, paced line, %d samples each:\n",
      samples);
  for (bool placed : o.PlacementsOr({true})) {
    for (DWORD baud : {921600u, 9600u})
      for (bool at_once : {false, true}) LatencyCase(placed, baud, at_once, samples);
    // What the chain of threads from the bus to ReadFile adds by itself, frames aside.
    LatencyCase(placed, 921600, false, samples, false);
  }
}

namespace {

void IdleCase(const Options& o, bool placed) {
  const double seconds = o.Pick(10.0, 30.0);
  if (!Boot(placed)) return;
  Rig rig;
  if (!rig.Up(1, true, {std::make_shared<sim::Loopback>()}, PortSetup{921600, true, {0, 0, 0, 0, 0}})) return;
  // Wait for the open's status traffic to end before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = CpuSeconds(), t0 = Now();
  const long all0 = ProcessSwitches(), own0 = ThreadSwitches();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = CpuSeconds() - cpu0, real = Now() - t0;
  // The process's switches but this thread's own sleep.
  const long wakes = (ProcessSwitches() - all0) - (ThreadSwitches() - own0);
  const double pct = 100 * cpu / real;
  std::printf("open idle port (paced, 921600 RTS/CTS, nothing sent), %s, over %.1f s:\n",
              PlacementName(placed), real);
  std::printf("  CPU %.4f%% of one core: %s\n", pct, Goal(pct < 0.1, "< 0.1 %").c_str());
  std::printf("  wake-ups (context switches of every other thread) %.2f per second: %s\n", wakes / real,
              Goal(wakes == 0, "0").c_str());
}

void AttachCase(const Options& o, bool placed) {
  const int trials = static_cast<int>(o.Pick(10, 50));
  if (!Boot(placed)) return;
  const host::Counters base = host::GetCounters();
  std::vector<double> attach_ms, accepted_ms, removal_ms;
  bool released = true;
  for (int i = 0; i < trials; ++i) {
    sim::Adapter a(0x0760);
    a.Connect(std::make_shared<sim::Loopback>());
    const double t0 = Now();
    if (!a.Plug(sim::Mode::kOperating) || !host::devmgr::WaitForPort(u"COM1:", kBoundMs)) {
      std::printf("  attach: the port did not come up\n");
      return;
    }
    const double t1 = Now();
    // The attach goes on after the port is named (the serial driver's pause after activation):
    // a removal measured from there would include the rest of it.
    a.WaitOperating(kBoundMs);
    const double t2 = Now();
    a.Unplug();
    a.WaitGone(kBoundMs);
    const double t3 = Now();
    released = released && host::GetCounters() == base;
    attach_ms.push_back((t1 - t0) * 1000);
    accepted_ms.push_back((t2 - t0) * 1000);
    removal_ms.push_back((t3 - t2) * 1000);
  }
  const Percentiles at = Of(attach_ms), ac = Of(accepted_ms), rm = Of(removal_ms);
  std::printf(
      "attach (operating mode) to \"port ready\" (COM1: active), %s, %d trials: median %.2f ms, max %.2f "
      "ms;\n"
      "  to USBDeviceAttach returning: median %.2f ms, max %.2f ms\n",
      PlacementName(placed), trials, at.median, at.max, ac.median, ac.max);
  std::printf(
      "removal to all released (removal finished, every counter at its baseline: %s): median %.2f ms, max "
      "%.2f ms\n",
      released ? "yes" : "NO", rm.median, rm.max);
}

}  // namespace

void IdlePort(const Options& o) {
  for (bool placed : o.PlacementsOr({true})) IdleCase(o, placed);
}

void AttachAndRemoval(const Options& o) {
  for (bool placed : o.PlacementsOr({true})) AttachCase(o, placed);
}

}  // namespace bench
