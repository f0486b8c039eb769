// The public face of a simulated adapter: construction, plug and unplug, waits and accessors.
// Test threads call all of it.
#include <pthread.h>

#include <algorithm>

#include "clock.h"
#include "core.h"

namespace sim {

namespace {

using Core = Adapter::Core;

// Runs `read` on the record under its lock and returns what it gives.
template <class F>
auto Locked(Core& c, F read) {
  std::lock_guard<std::mutex> l(c.mu);
  // Plain `auto` drops references, so the caller gets a value of its own, built before `l` is
  // released. No accessor hands out a reference into the guarded record.
  return read(c);
}

}  // namespace

Adapter::Core::Core(WORD product_id, const AdapterOptions& options)
    : product(product_id),
      opt(options),
      image(ModelImage(product_id)),
      fifo(options.rx_fifo, options.tx_fifo),
      status(options.status_queue, kLogLimit) {
  // `opt` is const and keeps the option as given; this is the copy that SetPaced may change later.
  serial.paced = options.paced;
}

Adapter::Adapter(WORD product_id, AdapterOptions options)
    : core_(std::make_shared<Core>(product_id, options)) {
  // The threads start only once the Core is fully built. They can run on a raw pointer because the
  // destructor joins both before `core_` lets go of the record.
  Core* c = core_.get();
  // Named so that a profiler or the benchmark tells the simulated hardware from the stack.
  c->line_thread = std::thread([c] {
    pthread_setname_np(pthread_self(), "sim-line");
    c->LineMain();
  });
  c->worker = std::thread([c] {
    pthread_setname_np(pthread_self(), "sim-worker");
    c->WorkerMain();
  });
}

// The order matters: leave the bus, wait for the removal, stop and join the threads, then drop the
// peer. WaitGone must come before `stopping` is set, because from then on WaitUntil no longer
// sleeps but tests its predicate one last time.
Adapter::~Adapter() {
  core_->Unplug();
  // The result is ignored: after kRemovalWaitMs the teardown goes on even if the removal has not
  // been seen to finish.
  WaitGone(kRemovalWaitMs);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    // Set under mu, so a thread that has just tested `stopping` and is about to sleep cannot miss
    // the notification. All three condition variables are notified, since the line thread, the
    // worker and waiting test threads each sleep on their own.
    core_->stopping = true;
    core_->serial.cv.notify_all();
    core_->restart.cv.notify_all();
    core_->watch.cv.notify_all();
  }
  core_->line_thread.join();
  core_->worker.join();
  std::lock_guard<std::mutex> l(core_->mu);
  // The line thread, the only caller of the peer's line methods, has ended. Another holder of a
  // shared_ptr may keep the Core alive longer, so the peer is released here and not left to the
  // Core's destructor.
  core_->serial.peer.reset();
}

WORD Adapter::ProductId() const {
  return core_->product;
}
bool Adapter::Plug(Mode mode) {
  return core_->Plug(mode);
}
void Adapter::Unplug() {
  core_->Unplug();
}

host::usb::DeviceId Adapter::Device() const {
  return Locked(*core_, [](Core& c) { return c.presence.id; });
}
Mode Adapter::CurrentMode() const {
  return Locked(*core_, [](Core& c) { return c.presence.mode; });
}
DWORD Adapter::Arrivals() const {
  return Locked(*core_, [](Core& c) { return c.presence.arrivals; });
}

// ---- waits ------------------------------------------------------------------------------------

bool Adapter::WaitUntil(const std::function<bool()>& pred, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  Core::Watch& watch = core_->watch;
  std::unique_lock<std::mutex> l(core_->mu);
  for (;;) {
    // Read before `pred` runs, so a change during the unlocked test is not lost. If version is 7
    // here and another thread makes it 8 while `pred` returns false, the wait below finds 8 != 7
    // and returns at once.
    const ULONGLONG v = watch.version;
    l.unlock();
    const bool ok = pred();
    l.lock();
    if (ok) return true;
    // Tested after `pred`, so a time-out of 0 still gives one test, and a change just at the
    // deadline gets a last look.
    if (host::Now() >= deadline) return false;
    // Counted under mu before sleeping: ChangedLocked notifies only when `watchers` is not zero.
    ++watch.watchers;
    WaitUntilPlatform(watch.cv, l, deadline, [&] { return watch.version != v || core_->stopping; });
    --watch.watchers;
    // Without this exit the loop would spin, as `stopping` makes the wait above return immediately
    // every time.
    if (core_->stopping) {
      l.unlock();  // pred may take the lock itself
      return pred();
    }
  }
}

bool Adapter::WaitAttached(Mode mode, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    host::usb::DeviceId dev = 0;
    const bool present = WaitUntil(
        [&] {
          return Locked(*core_, [&](Core& c) {
            dev = c.presence.id;
            return dev != 0 && c.presence.mode == mode;
          });
        },
        MsLeft(deadline));
    if (!present) return false;
    const DWORD left = MsLeft(deadline);
    // The return value is not needed: the phase read next tells success, a device still arriving
    // or unclaimed when the wait ended, and one removed meanwhile apart.
    host::usb::WaitPhase(dev, host::usb::Phase::kAttached, left);
    const host::usb::Phase phase = host::usb::GetPhase(dev);
    if (phase == host::usb::Phase::kAttached) return true;
    if (phase == host::usb::Phase::kUnclaimed || phase == host::usb::Phase::kArriving) return false;
    // Removed meanwhile (a restart): wait for the next enumeration.
    if (!WaitUntil([&] { return Device() != dev; }, left)) return false;
  }
}

// An id of 0 is not enough, since it is also 0 while an arrival is being plugged in or a restart
// is between leaving and returning. The predicate therefore rules those out too, and takes
// `last_removed` under the same lock so that both belong to one moment.
bool Adapter::WaitGone(DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  host::usb::DeviceId last = 0;
  const bool off = WaitUntil(
      [&] {
        return Locked(*core_, [&](Core& c) {
          last = c.presence.last_removed;
          return c.presence.id == 0 && !c.presence.plugging && !c.restart.requested && !c.restart.running;
        });
      },
      timeout_ms);
  if (!off) return false;
  // Nothing was ever removed, so there is no device whose kGone phase could be awaited.
  if (last == 0) return true;
  return host::usb::WaitPhase(last, host::usb::Phase::kGone, MsLeft(deadline));
}

bool Adapter::WaitArrivals(DWORD count, DWORD timeout_ms) const {
  // Compares with the running counter, not with arrivals since the call: if 2 have already
  // happened, a count of 2 returns at once.
  return WaitUntil([&] { return Arrivals() >= count; }, timeout_ms);
}
bool Adapter::WaitCommands(size_t count, DWORD timeout_ms) const {
  return WaitUntil([&] { return Locked(*core_, [&](Core& c) { return c.cmd.log.size() >= count; }); },
                   timeout_ms);
}
bool Adapter::WaitDownloads(size_t count, DWORD timeout_ms) const {
  return WaitUntil([&] { return Locked(*core_, [&](Core& c) { return c.boot.reports.size() >= count; }); },
                   timeout_ms);
}

// ---- accessors --------------------------------------------------------------------------------

LineState Adapter::Line() const {
  return Locked(*core_, [](Core& c) { return c.cmd.line; });
}
PortState Adapter::Port() const {
  return Locked(*core_, [](Core& c) { return c.cmd.port; });
}
FifoState Adapter::Fifos() const {
  return Locked(*core_, [](Core& c) {
    // Counters and levels are taken under one lock, so they describe the same moment.
    FifoState f = c.fifo.stats;
    f.rx_level = c.fifo.rx.size();
    f.tx_level = c.fifo.tx.size();
    f.status_level = c.status.size();
    return f;
  });
}
AdapterLines Adapter::OutputLines() const {
  return Locked(*core_, [](Core& c) { return c.serial.out_lines; });
}
PeerLines Adapter::InputLines() const {
  return Locked(*core_, [](Core& c) { return c.serial.in_lines; });
}
std::vector<CommandRecord> Adapter::Commands() const {
  return Locked(*core_, [](Core& c) { return c.cmd.log; });
}
void Adapter::ClearCommands() {
  // WaitCommands looks at the size of this log, so its count starts from zero again after a clear.
  Locked(*core_, [](Core& c) { c.cmd.log.clear(); });
}
std::vector<DownloadReport> Adapter::Downloads() const {
  return Locked(*core_, [](Core& c) { return c.boot.reports; });
}
std::vector<BYTE> Adapter::BulkOut() const {
  return Locked(*core_, [](Core& c) { return c.fifo.out_log; });
}
ULONGLONG Adapter::BulkOutTotal() const {
  return Locked(*core_, [](Core& c) { return c.fifo.out_total; });
}
std::vector<std::array<BYTE, 2>> Adapter::StatusSent() const {
  return Locked(*core_, [](Core& c) { return c.status.Sent(); });
}

// ---- the line ---------------------------------------------------------------------------------

void Adapter::Connect(std::shared_ptr<Peer> peer) {
  if (peer) {
    // The Core owns the peer through `serial.peer`; a shared_ptr in the wake function would close
    // a cycle and keep both alive. Once the Core is gone, a late wake does nothing.
    std::weak_ptr<Core> weak = core_;
    peer->Bind([weak] {
      if (std::shared_ptr<Core> c = weak.lock()) c->Wake();
    });
  }
  // Taken only after Bind: a peer calls Wake, which locks mu, while holding its own lock, so
  // calling into it with mu held could deadlock.
  std::lock_guard<std::mutex> l(core_->mu);
  core_->serial.peer = std::move(peer);
  core_->serial.rx_idle = core_->serial.tx_idle = true;
  core_->WakeLocked();
}

void Adapter::SetPaced(bool paced) {
  // Holds mu to the end of the function, then drops it and calls Ready for the endpoints marked
  // below.
  Core::ReadyScope scope(*core_);
  core_->serial.paced = paced;
  core_->serial.rx_idle = core_->serial.tx_idle = true;
  if (!paced) {
    // Unpaced there are no frames: what waited for one goes now.
    core_->ready.in_due_ns = core_->ready.intr_due_ns = 0;
    // Only an endpoint with something to give is marked; with an empty FIFO a waiting transfer
    // goes on waiting for data.
    if (core_->fifo.rx.size()) core_->MarkReadyLocked(kReadyBulkIn);
    if (core_->status.size()) core_->MarkReadyLocked(kReadyIntr);
  }
  // The line thread may be asleep until a deadline set under the old pacing, so it is woken to
  // work out its next step afresh.
  core_->WakeLocked();
}

}  // namespace sim
