// The public face of a simulated adapter: construction, plug and unplug, waits and accessors.
#include <algorithm>

#include "clock.h"
#include "core.h"

namespace sim {

// ---- Adapter ------------------------------------------------------------------------------

Adapter::Adapter(WORD product_id, AdapterOptions options)
    : core_(std::make_shared<Core>(product_id, options)) {
  Core* c = core_.get();
  c->line_thread = std::thread([c] { c->LineMain(); });
  c->worker = std::thread([c] { c->WorkerMain(); });
}

Adapter::~Adapter() {
  core_->Unplug();
  WaitGone(kRemovalWaitMs);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->stopping = true;
    core_->line_cv.notify_all();
    core_->worker_cv.notify_all();
    core_->changed.notify_all();
  }
  core_->line_thread.join();
  core_->worker.join();
  std::lock_guard<std::mutex> l(core_->mu);
  core_->peer.reset();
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
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->id;
}
Mode Adapter::CurrentMode() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->mode;
}
DWORD Adapter::Arrivals() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->arrivals;
}

bool Adapter::WaitUntil(const std::function<bool()>& pred, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  std::unique_lock<std::mutex> l(core_->mu);
  for (;;) {
    const ULONGLONG v = core_->version;
    l.unlock();
    const bool ok = pred();
    l.lock();
    if (ok) return true;
    if (host::Now() >= deadline) return false;
    ++core_->watchers;
    WaitUntilPlatform(core_->changed, l, deadline, [&] { return core_->version != v || core_->stopping; });
    --core_->watchers;
    if (core_->stopping) return pred();
  }
}

bool Adapter::WaitAttached(Mode mode, DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    host::usb::DeviceId dev = 0;
    const bool present = WaitUntil(
        [&] {
          std::lock_guard<std::mutex> l(core_->mu);
          dev = core_->id;
          return dev != 0 && core_->mode == mode;
        },
        deadline > host::Now() ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - host::Now(), 0xFFFFFFF0u))
                               : 0);
    if (!present) return false;
    const ULONGLONG now = host::Now();
    const DWORD left =
        now < deadline ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFF0u)) : 0;
    host::usb::WaitPhase(dev, host::usb::Phase::kAttached, left);
    const host::usb::Phase phase = host::usb::GetPhase(dev);
    if (phase == host::usb::Phase::kAttached) return true;
    if (phase == host::usb::Phase::kUnclaimed || phase == host::usb::Phase::kArriving) return false;
    // Removed meanwhile (a restart): wait for the next enumeration.
    if (!WaitUntil([&] { return Device() != dev; }, left)) return false;
  }
}

bool Adapter::WaitGone(DWORD timeout_ms) const {
  const ULONGLONG deadline = DeadlineAfter(timeout_ms);
  host::usb::DeviceId last = 0;
  const bool off = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        last = core_->last_removed;
        return core_->id == 0 && !core_->plugging && !core_->restart_requested && !core_->restarting;
      },
      timeout_ms);
  if (!off) return false;
  if (last == 0) return true;
  const ULONGLONG now = host::Now();
  return host::usb::WaitPhase(
      last, host::usb::Phase::kGone,
      now < deadline ? static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFF0u)) : 0);
}

bool Adapter::WaitArrivals(DWORD count, DWORD timeout_ms) const {
  return WaitUntil([&] { return Arrivals() >= count; }, timeout_ms);
}
bool Adapter::WaitCommands(size_t count, DWORD timeout_ms) const {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        return core_->commands.size() >= count;
      },
      timeout_ms);
}
bool Adapter::WaitDownloads(size_t count, DWORD timeout_ms) const {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(core_->mu);
        return core_->downloads.size() >= count;
      },
      timeout_ms);
}

LineState Adapter::Line() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->line;
}
PortState Adapter::Port() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->port;
}
FifoState Adapter::Fifos() const {
  std::lock_guard<std::mutex> l(core_->mu);
  FifoState f = core_->fifo;
  f.rx_level = core_->rx.size();
  f.tx_level = core_->tx.size();
  f.status_level = core_->status.size();
  return f;
}
AdapterLines Adapter::OutputLines() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_lines;
}
PeerLines Adapter::InputLines() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->in_lines;
}
std::vector<CommandRecord> Adapter::Commands() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->commands;
}
void Adapter::ClearCommands() {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->commands.clear();
}
std::vector<DownloadReport> Adapter::Downloads() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->downloads;
}
std::vector<BYTE> Adapter::BulkOut() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_log;
}
ULONGLONG Adapter::BulkOutTotal() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->out_total;
}
std::vector<std::array<BYTE, 2>> Adapter::StatusSent() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->status_log;
}

void Adapter::Connect(std::shared_ptr<Peer> peer) {
  if (peer) {
    std::weak_ptr<Core> weak = core_;
    peer->Bind([weak] {
      if (std::shared_ptr<Core> c = weak.lock()) c->Wake();
    });
  }
  std::lock_guard<std::mutex> l(core_->mu);
  core_->peer = std::move(peer);
  core_->rx_idle = core_->tx_idle = true;
  core_->WakeLocked();
}

void Adapter::SetPaced(bool paced) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->paced = paced;
  core_->rx_idle = core_->tx_idle = true;
  core_->WakeLocked();
}

}  // namespace sim
