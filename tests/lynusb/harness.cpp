#include "harness.h"

#include <chrono>
#include <thread>

namespace lyntest {

using host::usb::StepResult;

void RawDevice::SetId(host::usb::DeviceId id) {
  std::lock_guard<std::mutex> lock(mu_);
  id_ = id;
}

// The id is copied under the lock and Ready is called after its release, because In takes the same
// mutex and could not enter while it is held. An empty chunk is valid: it completes a read with 0
// bytes and still counts as served.
void RawDevice::QueueIn(BYTE ep, std::vector<BYTE> chunk) {
  host::usb::DeviceId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_[ep].push_back(std::move(chunk));
    id = id_;
  }
  host::usb::Ready(id, ep);
}

size_t RawDevice::InOffers(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return offers_[ep];
}

bool RawDevice::WaitReadWaiting(BYTE ep, size_t offers, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  double speed = host::ClockSpeed();
  auto real = std::chrono::duration<double, std::milli>(timeout_ms / (speed > 0 ? speed : 1.0));
  return cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(real),
                      [&] { return waiting_[ep] && offers_[ep] >= offers; });
}

// Accepts any request and reports its full length as moved, leaving the data buffer untouched.
StepResult RawDevice::Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) {
  return {USB_NO_ERROR, length, false};
}

StepResult RawDevice::Out(BYTE ep, const BYTE* data, DWORD length) {
  DWORD taken = out_limit_ && length > out_limit_ ? out_limit_ : length;
  if (!out_hold_) return {USB_NO_ERROR, taken, false};
  std::lock_guard<std::mutex> lock(mu_);
  if (out_held_[ep]) return {USB_NO_ERROR, 0, true};
  out_held_[ep] = true;
  return {USB_NO_ERROR, taken, true};
}

StepResult RawDevice::In(BYTE ep, BYTE* data, DWORD length) {
  std::lock_guard<std::mutex> lock(mu_);
  ++offers_[ep];
  auto& q = queued_[ep];
  if (q.empty()) {
    waiting_[ep] = true;
    cv_.notify_all();
    return {USB_NO_ERROR, 0, true};
  }
  std::vector<BYTE> chunk = std::move(q.front());
  q.pop_front();
  DWORD n = chunk.size() < length ? static_cast<DWORD>(chunk.size()) : length;
  for (DWORD i = 0; i < n; ++i) data[i] = chunk[i];
  waiting_[ep] = false;
  cv_.notify_all();
  return {USB_NO_ERROR, n, false};
}

// Boot mode leaves out both IN endpoints whatever bulk_in and intr_in say; bulk_out applies in
// both modes.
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
  // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
  // here before going on.
  if (HasFatalFailure()) return;
  comfixture::Configure({});
  SetDll(comfixture::kModuleFile);
  ASSERT_TRUE(host::usb::InstallClientDriver(kLynusbFile));
}

void LynusbTest::TearDown() {
  // All devices are unplugged before the first wait, so their removals can overlap, and the
  // platform goes down only after the waits. UnplugAndWait leaves its id in the list, so a device
  // it removed gets a second Unplug here.
  for (host::usb::DeviceId id : plugged_) host::usb::Unplug(id);
  for (host::usb::DeviceId id : plugged_)
    EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kGone, 20000));
  plugged_.clear();
  PlatformTest::TearDown();
}

void LynusbTest::SetDll(const std::u16string& name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, lynex::kDeviceKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value includes the terminating zero, hence the + 1: a name of 4
  // characters is stored as 5.
  RegSetValueExW(key, lynex::kValueDll, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

void LynusbTest::SetInterface(const DWORD* value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, lynex::kDeviceKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    RegSetValueExW(key, lynex::kValueInterface, 0, REG_DWORD, reinterpret_cast<const BYTE*>(value),
                   sizeof(DWORD));
  } else {
    // The result is ignored, since a value that is already absent is the wanted state.
    RegDeleteValueW(key, lynex::kValueInterface);
  }
  RegCloseKey(key);
}

host::usb::DeviceId LynusbTest::PlugRaw(std::shared_ptr<RawDevice> device,
                                        const host::usb::DeviceSpec& desc) {
  // The device must know its id before the attach can issue a read; the bus serves it only
  // after Plug returns, and Ready for an unknown id is harmless.
  host::usb::DeviceId id = host::usb::Plug(device, desc);
  device->SetId(id);
  plugged_.push_back(id);
  // Not fatal, so the id is returned even when the attach has not finished; a test that needs the
  // device record checks Bound() for null.
  EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kAttached, 20000));
  return id;
}

void LynusbTest::UnplugAndWait(host::usb::DeviceId id) {
  host::usb::Unplug(id);
  EXPECT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kGone, 20000));
}

// A refused attach is recorded too, so its device is returned here although its handle is 0.
UsbFps* LynusbTest::Bound() {
  auto calls = comfixture::Attaches();
  return calls.empty() ? nullptr : calls.back().device;
}

// Compares whole messages, so the text must include the trailing newline if the driver prints one.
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

// The count is checked before each wait, so bytes already in the ring succeed even with a timeout
// of 0. A wake-up proves nothing about the count, hence the loop. The deadline is fixed once: with
// 500 ms, a wake-up after 200 leaves 300 for the next wait.
bool LynusbTest::WaitRing(UsbFps* device, DWORD count, DWORD timeout_ms) {
  const ULONGLONG deadline = host::Now() + timeout_ms;
  for (;;) {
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

// Ends at the first read that returns 0, so bytes that arrive while it loops are returned as well.
std::vector<BYTE> LynusbTest::Drain(UsbFps* device) {
  std::vector<BYTE> out;
  BYTE buffer[4096];
  for (;;) {
    DWORD n = ReadUsb(device, buffer, sizeof(buffer), 0);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

bool WaitBulkInPending(host::usb::DeviceId id, DWORD timeout_ms) {
  return WaitCondition(
      [&] {
        for (const auto& e : host::usb::Trace(id)) {
          if (e.endpoint == sim::kBulkInEndpoint && !e.completed && !e.cancelled) return true;
        }
        return false;
      },
      timeout_ms);
}

bool WaitCondition(const std::function<bool()>& pred, DWORD timeout_ms) {
  const ULONGLONG deadline = host::Now() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (host::Now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RawPortTest::SetUp() {
  LynusbTest::SetUp();
  if (HasFatalFailure()) return;
  raw_ = std::make_shared<RawDevice>();
  id_ = PlugRaw(raw_, AdapterSpec(lynex::kLynex760));
  device_ = Bound();
  ASSERT_NE(device_, nullptr);
  ComOpen(device_, 0, lynex::kDeviceKey);
  ASSERT_TRUE(raw_->WaitReadWaiting(ep_, 1, 20000));
}

void RawPortTest::Deliver(std::vector<BYTE> data) {
  const size_t offers = raw_->InOffers(ep_);
  raw_->QueueIn(ep_, std::move(data));
  ASSERT_TRUE(raw_->WaitReadWaiting(ep_, offers + 2, 20000));
}

}  // namespace lyntest
