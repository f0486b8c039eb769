#include "harness.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "registry.h"

namespace lyntest {

using host::usb::StepResult;

void RawDevice::SetId(host::usb::DeviceId id) {
  std::lock_guard<std::mutex> lock(mu_);
  id_ = id;
}

void RawDevice::QueueIn(BYTE ep, std::vector<BYTE> chunk) {
  host::usb::DeviceId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_[ep].push_back(std::move(chunk));
    id = id_;
  }
  // Called with mu_ released, since In takes the same mutex and could otherwise deadlock if the
  // bus serves the read from here.
  host::usb::Ready(id, ep);
}

void RawDevice::AnswerWhenIdle(BYTE ep, std::vector<BYTE> chunk) {
  host::usb::DeviceId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The answer stays in place: from now on each read that finds the queue empty gets this chunk
    // again, and no read on the endpoint is left waiting. Queued chunks still go first.
    idle_answers_[ep] = std::move(chunk);
    id = id_;
  }
  host::usb::Ready(id, ep);
}

void RawDevice::GrantOut(BYTE ep, DWORD bytes) {
  host::usb::DeviceId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Credit adds up and is spent by Out, which looks at it only while out_hold_ is set.
    out_credit_[ep] += bytes;
    id = id_;
  }
  host::usb::Ready(id, ep);
}

DWORD RawDevice::OutTaken(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return out_taken_[ep];
}

bool RawDevice::WaitOutTaken(BYTE ep, DWORD bytes, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return out_taken_[ep] >= bytes; });
}

size_t RawDevice::Served(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return served_[ep];
}

bool RawDevice::WaitReadWaiting(BYTE ep, size_t served, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is needed beside the flag: just after QueueIn the flag may still be set from the
  // read that the new chunk is about to answer.
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return waiting_[ep] && served_[ep] >= served; });
}

bool RawDevice::WaitServed(BYTE ep, size_t served, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return served_[ep] >= served; });
}

StepResult RawDevice::Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) {
  return {USB_NO_ERROR, length, false};
}

StepResult RawDevice::Out(BYTE ep, const BYTE* data, DWORD length) {
  std::lock_guard<std::mutex> lock(mu_);
  // A limit of 0 means no limit.
  DWORD taken = out_limit_ && length > out_limit_ ? out_limit_ : length;
  if (out_hold_) {
    if (!out_started_[ep]) {
      out_started_[ep] = true;
      // The first transfer gets its opening share as credit. With a limit of 16 and 64 bytes
      // offered, credit becomes 16, 16 bytes are taken and 0 remains; later calls take nothing
      // until GrantOut adds more.
      out_credit_[ep] += taken;
    }
    taken = length < out_credit_[ep] ? length : out_credit_[ep];
    out_credit_[ep] -= taken;
  }
  out_taken_[ep] += taken;
  cv_.notify_all();
  return {USB_NO_ERROR, taken, out_hold_};
}

StepResult RawDevice::In(BYTE ep, BYTE* data, DWORD length) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = queued_[ep];
  auto idle = idle_answers_.find(ep);
  if (q.empty() && idle == idle_answers_.end()) {
    // Waiters are woken only when the flag changes. Notifying before the flag is set loses
    // nothing, as they cannot look at it until mu_ is released.
    if (!waiting_[ep]) cv_.notify_all();
    waiting_[ep] = true;
    return {USB_NO_ERROR, 0, true};
  }
  std::vector<BYTE> chunk;
  if (q.empty()) {
    chunk = idle->second;
  } else {
    chunk = std::move(q.front());
    q.pop_front();
  }
  // One chunk answers one read. Of a 100-byte chunk, a read of 64 gets the first 64 bytes and the
  // rest is dropped.
  DWORD n = chunk.size() < length ? static_cast<DWORD>(chunk.size()) : length;
  for (DWORD i = 0; i < n; ++i) data[i] = chunk[i];
  ++served_[ep];
  waiting_[ep] = false;
  cv_.notify_all();
  return {USB_NO_ERROR, n, false};
}

// In boot mode only the bulk OUT endpoint can appear, whatever bulk_in and intr_in say.
host::usb::DeviceSpec AdapterSpec(WORD product, bool boot, bool bulk_in, bool intr_in, bool bulk_out) {
  host::usb::DeviceSpec desc;
  desc.vendor = sim::kVendorId;
  desc.product = product;
  desc.name = "raw adapter";
  host::usb::ConfigSpec config;
  config.value = boot ? sim::kBootConfigValue : sim::kOperatingConfigValue;
  host::usb::InterfaceSpec itf;
  if (!boot && bulk_in) itf.endpoints.push_back({sim::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  if (bulk_out) itf.endpoints.push_back({sim::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  if (!boot && intr_in)
    itf.endpoints.push_back({sim::kInterruptInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 2, 1});
  config.interfaces.push_back(itf);
  desc.configs.push_back(config);
  return desc;
}

void LynusbTest::SetUp() {
  PlatformTest::SetUp();
  // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure()) return;
  comfixture::Configure({});
  SetDll(comfixture::kModuleFile);
  ASSERT_TRUE(host::usb::InstallClientDriver(kLynusbFile));
}

void LynusbTest::TearDown() {
  for (host::usb::DeviceId id : plugged_) host::usb::Unplug(id);
  // Waits in a second loop, so that all removals are already under way. No device may still be
  // attached when the base class tears the platform down.
  for (host::usb::DeviceId id : plugged_)
    EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kGone, 20000));
  plugged_.clear();
  PlatformTest::TearDown();
}

void LynusbTest::SetDll(const std::u16string& name) {
  WriteSz(lynex::kDeviceKey, lynex::kValueDll, name);
}

void LynusbTest::SetInterface(const DWORD* value) {
  if (value) {
    WriteDword(lynex::kDeviceKey, lynex::kValueInterface, *value);
  } else {
    DeleteValue(lynex::kDeviceKey, lynex::kValueInterface);
  }
}

host::usb::DeviceId LynusbTest::PlugRaw(std::shared_ptr<RawDevice> device,
                                        const host::usb::DeviceSpec& desc) {
  // The device must know its id before the attach can issue a read; the bus serves it only
  // after Plug returns, and Ready for an unknown id is harmless.
  host::usb::DeviceId id = host::usb::Plug(device, desc);
  device->SetId(id);
  plugged_.push_back(id);
  EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kAttached, 20000));
  return id;
}

void LynusbTest::UnplugAndWait(host::usb::DeviceId id) {
  host::usb::Unplug(id);
  EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kGone, 20000));
}

void LynusbTest::UseBusShim(const busshim::Config& config) {
  // Configured before the shim is installed, so the first attach already sees the fault. lynusb is
  // uninstalled first because the shim registers under the same client ID.
  busshim::Configure(config);
  ASSERT_TRUE(host::usb::UninstallClientDriver(kLynusbFile));
  ASSERT_TRUE(host::usb::InstallClientDriver(busshim::kModuleFile));
}

UsbFps* LynusbTest::Bound() {
  auto calls = comfixture::Attaches();
  // The latest recorded attach, refused or not, so a test with several devices must ask right
  // after plugging the one it wants.
  return calls.empty() ? nullptr : calls.back().device;
}

size_t LynusbTest::Count(std::u16string_view text) {
  size_t n = 0;
  for (const auto& m : host::DebugMessages()) n += m == text;
  return n;
}

int LynusbTest::Find(std::u16string_view text, size_t from) {
  auto messages = host::DebugMessages();
  for (size_t i = from; i < messages.size(); ++i) {
    if (messages[i] == text) return static_cast<int>(i);
  }
  return -1;
}

bool LynusbTest::WaitRing(UsbFps* device, DWORD count, DWORD timeout_ms) {
  const ULONGLONG deadline = host::Now() + timeout_ms;
  for (;;) {
    // The count is checked before the clock, so even a timeout of 0 gets one look. The data event
    // is only a hint; the loop decides by the count.
    if (USBPortSatus(device, PORT_STATUS_RXCOUNT, 0) >= count) return true;
    ULONGLONG now = host::Now();
    if (now >= deadline) return false;
    WaitDataEvent(device, 0, static_cast<DWORD>(deadline - now));
  }
}

DWORD LynusbTest::Head(UsbFps* device) {
  EnterCriticalSection(&device->Ports[0].RxLock);
  DWORD v = device->Ports[0].RxHead;
  LeaveCriticalSection(&device->Ports[0].RxLock);
  return v;
}

DWORD LynusbTest::Tail(UsbFps* device) {
  EnterCriticalSection(&device->Ports[0].RxLock);
  DWORD v = device->Ports[0].RxTail;
  LeaveCriticalSection(&device->Ports[0].RxLock);
  return v;
}

PortView ViewPort(UsbFps* device) {
  UsbFpsPort& port = device->Ports[0];
  // The event character is a plain byte read under the device lock. The other fields are separate
  // atomic reads, so the view is not one single moment of a running port.
  EnterCriticalSection(&device->DeviceLock);
  BYTE eventChar = port.EventChar;
  LeaveCriticalSection(&device->DeviceLock);
  return {AtomicRead(&port.EventFlags),
          AtomicRead(&port.EventPending),
          AtomicRead(&port.ErrorFlags),
          AtomicRead(&port.HoldFlags),
          AtomicRead(&port.ModemStatus),
          AtomicRead(&port.RxHold),
          eventChar};
}

PortHandles HandlesOf(UsbFps* device) {
  UsbFpsPort& port = device->Ports[0];
  EnterCriticalSection(&device->DeviceLock);
  HANDLE closeEvent = port.CloseEvent;
  LeaveCriticalSection(&device->DeviceLock);
  return {port.DataEvent, port.CommEvent, port.ResumeEvent, closeEvent};
}

std::vector<BYTE> RingBytes(UsbFps* device, DWORD at, DWORD count) {
  UsbFpsPort& port = device->Ports[0];
  EnterCriticalSection(&port.RxLock);
  // Copies straight from the buffer without wrapping: at 10 with count 4 gives offsets 10 to 13.
  // The range must lie inside the ring.
  std::vector<BYTE> bytes(port.RxBuffer + at, port.RxBuffer + at + count);
  LeaveCriticalSection(&port.RxLock);
  return bytes;
}

std::vector<BYTE> LynusbTest::Drain(UsbFps* device) {
  std::vector<BYTE> out;
  BYTE buffer[4096];
  for (;;) {
    DWORD n = ReadUsb(device, buffer, sizeof(buffer), 0);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Background::Background(std::function<void()> body) : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, so it can still report its end after a
  // Background that gave up on it is gone.
  thread_ = std::thread([state = state_, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

Background::~Background() {
  if (Done()) {
    thread_.join();
  } else {
    thread_.detach();  // still inside: reported by Finish, left to the process
  }
}

bool Background::Done() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

bool Background::Finish(DWORD timeout_ms, const std::string& what) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (host::WaitFor(state_->cv, lock, timeout_ms, [&] { return state_->done; })) return true;
  ADD_FAILURE() << what << " has not returned within " << timeout_ms << " platform ms";
  return false;
}

namespace {

template <class Texts>
void ExpectTextsInOrder(const Texts& texts) {
  size_t from = 0;
  for (std::u16string_view t : texts) {
    int at = LynusbTest::Find(t, from);
    ASSERT_GE(at, 0) << "missing, or out of order: " << host::Narrow(t);
    // The search goes on behind the match, so a text listed twice needs two messages. For messages
    // A, X, B and texts A, B it matches at 0, continues from 1 and matches at 2; the X between is
    // allowed.
    from = static_cast<size_t>(at) + 1;
  }
}

}  // namespace

void ExpectInOrder(std::initializer_list<std::u16string_view> texts) {
  ExpectTextsInOrder(texts);
}

void ExpectInOrder(const Messages& texts) {
  std::vector<std::u16string_view> present;
  for (const char16_t* t : texts) {
    // Null entries are skipped, so a caller can leave out a message that does not apply.
    if (t) present.emplace_back(t);
  }
  ExpectTextsInOrder(present);
}

std::u16string Hex(WCHAR c) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(c));
  return host::Widen(buf);
}

bool WaitBulkInPending(host::usb::DeviceId id, DWORD timeout_ms) {
  return host::usb::WaitTrace(
      id,
      [](const std::vector<host::usb::TraceEntry>& trace) {
        for (const auto& e : trace) {
          if (e.endpoint == sim::kBulkInEndpoint && !e.completed && !e.cancelled) return true;
        }
        return false;
      },
      timeout_ms);
}

long HostThreadId() {
  // The kernel's thread number, which names the thread's directory under /proc/self/task.
  return static_cast<long>(syscall(SYS_gettid));
}

// The host lock behind a critical section lives in the block its Impl points at; a thread
// asleep in futex(2) on an address inside that block is waiting to enter.
bool WaitBlockedOnLock(long host_thread_id, const CRITICAL_SECTION* cs, DWORD timeout_ms) {
  constexpr long kFutex = SYS_futex;
  constexpr std::uintptr_t kLockBlockBytes = 256;
  const auto lock = reinterpret_cast<std::uintptr_t>(cs->Impl);
  const std::string path = "/proc/self/task/" + std::to_string(host_thread_id) + "/syscall";
  return WaitCondition(
      [&] {
        std::ifstream file(path);
        long number = -1;
        std::uintptr_t address = 0;
        if (!(file >> number >> std::hex >> address)) return false;  // "running", or gone
        // The first argument of futex is the address slept on. With the block at 0x1000, addresses
        // 0x1000 to 0x10ff count and 0x1100 does not.
        return number == kFutex && address >= lock && address < lock + kLockBlockBytes;
      },
      timeout_ms);
}

HeldWrite::HeldWrite(UsbFps* device, host::usb::DeviceId id, DWORD length) : id_(id) {
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  hold.endpoint = sim::kBulkOutEndpoint;
  // The fault must be in place before the writer starts, or the write could complete normally. The
  // thread captures copies and not this object.
  host::usb::InjectFault(id, hold);
  writer_ = std::make_unique<Background>([device, length, sent = sent_] {
    std::vector<BYTE> data(length);
    *sent = WriteUsb(device, data.data(), length, 0);
  });
}

bool HeldWrite::WaitHeld(DWORD timeout_ms) {
  return host::usb::WaitHeld(id_, sim::kBulkOutEndpoint, 1, timeout_ms);
}

void RawPortTest::SetUp() {
  LynusbTest::SetUp();
  // With ep_ at 0 the port is left closed, and the test calls Open itself.
  if (!HasFatalFailure() && ep_) Open(ep_);
}

void RawPortTest::Open(BYTE ep) {
  ep_ = ep;
  raw_ = std::make_shared<RawDevice>();
  id_ = PlugRaw(raw_, AdapterSpec(lynex::kLynex760));
  device_ = Bound();
  ASSERT_NE(device_, nullptr);
  ComOpen(device_, 0, lynex::kDeviceKey);
  // Returns with the driver's first read parked, which gives Deliver a known starting point.
  ASSERT_TRUE(raw_->WaitReadWaiting(ep_, 0, 20000));
}

void RawPortTest::Deliver(std::vector<BYTE> data) {
  // Taken before queueing: if 3 reads were served, the wait needs 4 and a further read waiting, so
  // the chunk has been taken and the driver has come back for more.
  const size_t served = raw_->Served(ep_);
  raw_->QueueIn(ep_, std::move(data));
  ASSERT_TRUE(raw_->WaitReadWaiting(ep_, served + 1, 20000));
}

}  // namespace lyntest
