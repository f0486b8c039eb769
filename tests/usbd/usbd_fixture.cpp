/*
 * Models a scripted USB device and drives it through the bus for the tests. A test queues packets,
 * room, answers or stalls on the model, plugs it through the fixture, then reads back what the bus
 * calls left behind. The bus side and the test side meet under the model's one mutex, and its
 * condition variable wakes the test's waits. PlugAndAttach passes only once a client reports an
 * attach, so a client driver has to be installed first; pipes are closed through the function
 * table that attach supplied.
 */
#include "usbd_fixture.h"

#include <algorithm>
#include <chrono>

namespace usbdtest {

host::usb::DeviceSpec StandardSpec() {
  host::usb::DeviceSpec s;
  s.vendor = kVendor;
  s.product = kProduct;
  s.release = 0x0102;
  s.name = "standard";
  host::usb::ConfigSpec boot;
  boot.value = 1;
  // Endpoint 0x01 is absent from the second configuration, so the endpoints alone tell which
  // configuration is in force.
  boot.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x01, USB_ENDPOINT_TYPE_BULK, 64, 0}}});
  host::usb::ConfigSpec op;
  op.value = 2;
  op.interfaces.push_back({0,
                           0,
                           0xFF,
                           1,
                           2,
                           {{kBulkIn, USB_ENDPOINT_TYPE_BULK, 64, 0},
                            {kBulkOut, USB_ENDPOINT_TYPE_BULK, 64, 0},
                            {kIntrIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10}}});
  op.interfaces.push_back({0, 1, 0xFF, 1, 2, {}});
  op.interfaces.push_back({1, 0, 0x0A, 0, 0, {}});
  s.configs = {boot, op};
  // An index into configs, not a configuration value: 1 picks `op`, whose value is 2 and which has
  // the endpoints PlugAndAttach opens.
  s.active_config = 1;
  return s;
}

// ---- FakeFunction -------------------------------------------------------------------------
// Runs the hook and counts the call as in progress on its endpoint for as long as it lasts.
class FakeFunction::Call {
 public:
  Call(FakeFunction& f, BYTE ep) : f_(f), ep_(ep) {
    std::function<void(BYTE)> hook;
    {
      std::lock_guard<std::mutex> lock(f_.mu_);
      // If two threads are inside calls on one endpoint, the second sees active = 2 and the
      // maximum stays 2 after both have left.
      const int active = ++f_.active_[ep];
      f_.max_overlap_[ep] = std::max(f_.max_overlap_[ep], active);
      ++f_.calls_[ep];
      f_.threads_.push_back(GetCurrentThreadId());
      f_.times_[ep].push_back(host::Now());
      // Copied under the lock and run after it is released, so a hook may call the model's own
      // methods, and SetHook may replace it while the old one is still running.
      hook = f_.hook_;
    }
    if (hook) hook(ep);
  }
  ~Call() {
    std::lock_guard<std::mutex> lock(f_.mu_);
    --f_.active_[ep_];
    f_.cv_.notify_all();
  }
  // A stall the test asked for, taken by this call.
  bool TakeStall() {
    // Each stalled call uses up one: after StallNext(ep, 2) the next two calls fail and the third
    // goes through.
    std::lock_guard<std::mutex> lock(f_.mu_);
    if (!f_.stall_[ep_]) return false;
    --f_.stall_[ep_];
    return true;
  }

 private:
  FakeFunction& f_;
  BYTE ep_;
};

host::usb::StepResult FakeFunction::Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) {
  // Declared before the lock so that it is destroyed after it: both its constructor and its
  // destructor take mu_, which is not recursive, so the opposite order would deadlock. Out and In
  // keep the same order.
  Call call(*this, 0);
  std::lock_guard<std::mutex> lock(mu_);
  // A NAKed request is counted as a call but not added to setups_, so polling does not fill that
  // list with repeats.
  if (control_nak_) return {USB_NO_ERROR, 0, true};
  setups_.push_back(setup);
  auto it = answers_.find(setup.bRequest);
  if (it == answers_.end()) return {USB_STALL_ERROR, 0, false};
  // Bit 7 of bmRequestType set means device to host. An answer of 18 bytes to a request for 8
  // delivers 8.
  if (setup.bmRequestType & 0x80) {
    DWORD n = std::min<DWORD>(length, static_cast<DWORD>(it->second.data.size()));
    std::copy_n(it->second.data.begin(), n, data);
    return {it->second.status, n, false};
  }
  control_data_.emplace_back(data, data + length);
  return {it->second.status, length, false};
}

// With room 100, a 64-byte call takes 64; the next takes 36 and reports a NAK with it; a third
// takes 0 and NAKs. A zero-length call never NAKs, as 0 < 0 is false.
host::usb::StepResult FakeFunction::Out(BYTE ep, const BYTE* data, DWORD length) {
  Call call(*this, ep);
  if (call.TakeStall()) return {USB_STALL_ERROR, 0, false};
  std::lock_guard<std::mutex> lock(mu_);
  DWORD take = length;
  auto room = room_.find(ep);
  if (room != room_.end()) take = std::min(take, room->second);
  if (room != room_.end()) room->second -= take;
  out_[ep].insert(out_[ep].end(), data, data + take);
  return {USB_NO_ERROR, take, take < length};
}

host::usb::StepResult FakeFunction::In(BYTE ep, BYTE* data, DWORD length) {
  Call call(*this, ep);
  if (call.TakeStall()) return {USB_STALL_ERROR, 0, false};
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = in_[ep];
  // Only an empty queue NAKs. A queued empty packet goes on to return 0 bytes without a NAK, as a
  // zero-length packet.
  if (q.empty()) return {USB_NO_ERROR, 0, true};
  std::vector<BYTE> packet = std::move(q.front());
  q.pop_front();
  // The packet has already left the queue, so whatever exceeds `length` is not delivered by a
  // later call.
  DWORD n = std::min<DWORD>(length, static_cast<DWORD>(packet.size()));
  std::copy_n(packet.begin(), n, data);
  return {USB_NO_ERROR, n, false};
}

void FakeFunction::Detached() {
  std::lock_guard<std::mutex> lock(mu_);
  ++detaches_;
  threads_.push_back(GetCurrentThreadId());
  cv_.notify_all();
}

void FakeFunction::PushIn(BYTE ep, std::vector<BYTE> packet) {
  std::lock_guard<std::mutex> lock(mu_);
  in_[ep].push_back(std::move(packet));
}
void FakeFunction::SetOutRoom(BYTE ep, DWORD room) {
  std::lock_guard<std::mutex> lock(mu_);
  room_[ep] = room;
}
void FakeFunction::AddRoom(BYTE ep, DWORD room) {
  std::lock_guard<std::mutex> lock(mu_);
  // An endpoint without an entry starts from 0 here, so adding 64 to an unlimited endpoint limits
  // it to 64 bytes.
  room_[ep] += room;
}
void FakeFunction::Answer(BYTE request, ControlAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[request] = std::move(answer);
}
void FakeFunction::SetControlNak(bool nak) {
  std::lock_guard<std::mutex> lock(mu_);
  control_nak_ = nak;
}
void FakeFunction::StallNext(BYTE ep, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adds to stalls still pending. Control does not consume them, so endpoint 0 is unaffected.
  stall_[ep] += n;
}
std::vector<ULONGLONG> FakeFunction::CallTimes(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return times_[ep];
}
int FakeFunction::MaxOverlap(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return max_overlap_[ep];
}
void FakeFunction::SetHook(std::function<void(BYTE)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}
std::vector<BYTE> FakeFunction::OutData(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return out_[ep];
}
std::vector<USB_DEVICE_REQUEST> FakeFunction::Setups() {
  std::lock_guard<std::mutex> lock(mu_);
  return setups_;
}
std::vector<std::vector<BYTE>> FakeFunction::ControlData() {
  std::lock_guard<std::mutex> lock(mu_);
  return control_data_;
}
std::vector<DWORD> FakeFunction::CallThreads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}
int FakeFunction::Calls(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[ep];
}
int FakeFunction::Detaches() {
  std::lock_guard<std::mutex> lock(mu_);
  return detaches_;
}

bool FakeFunction::WaitCalls(BYTE ep, int n, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts from the model's creation, not from the start of the wait: to wait for one more call,
  // pass Calls(ep) + 1.
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return calls_[ep] >= n; });
}
bool FakeFunction::WaitDetached(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return detaches_ > 0; });
}

DWORD SignalRoutine(LPVOID parameter) {
  auto* s = static_cast<Signal*>(parameter);
  // The thread and the count are stored before the event is set, so a waiter that wakes on it
  // finds both filled in.
  s->thread = GetCurrentThreadId();
  ++s->calls;
  SetEvent(s->event);
  return 0;
}

// ---- fixture ------------------------------------------------------------------------------
void UsbdTest::SetUp() {
  lyntest::PlatformTest::SetUp();
  // Back to the defaults, so that settings from an earlier test do not carry over.
  usbclient::Configure(usbclient::Config());
}

void UsbdTest::TearDown() {
  // Every test ends with an empty bus and its pipes closed, so that the counters can return to
  // their baseline. A test may have closed a pipe itself; closing it again fails harmlessly.
  ClosePipes();
  for (host::usb::DeviceId id : host::usb::Devices()) host::usb::Unplug(id);
  EXPECT_TRUE(host::usb::WaitIdle(kWait));
  EXPECT_TRUE(host::usb::Devices().empty());
  usbclient::Configure(usbclient::Config());
  lyntest::PlatformTest::TearDown();
}

void UsbdTest::Install(const usbclient::Config& config) {
  // Configured before the install, so the settings are in place by the time the driver is loaded.
  usbclient::Configure(config);
  ASSERT_TRUE(host::usb::InstallClientDriver(usbclient::kModuleFile));
}

// A failed ASSERT leaves only this function; the test that called it runs on unless it checks for
// the failure itself.
void UsbdTest::PlugAndAttach(const host::usb::DeviceSpec& desc) {
  if (funcs_) ClosePipes();  // of the device plugged before
  // Taken before the plug, so an earlier attach cannot satisfy the wait: with two on record, it
  // waits for the third.
  const size_t before = usbclient::Attaches().size();
  id_ = host::usb::Plug(fn_, desc);
  ASSERT_NE(id_, 0u);
  ASSERT_TRUE(host::usb::WaitPhase(id_, host::usb::Phase::kAttached, kWait));
  ASSERT_EQ(host::usb::GetPhase(id_), host::usb::Phase::kAttached);
  ASSERT_TRUE(usbclient::WaitAttaches(before + 1, kWait));
  usbclient::Attach a = usbclient::Attaches().back();
  device_ = a.device;
  funcs_ = a.funcs;
  ASSERT_NE(funcs_, nullptr);
  in_ = OpenEp(kBulkIn);
  out_ = OpenEp(kBulkOut);
  intr_ = OpenEp(kIntrIn);
  ASSERT_NE(in_, nullptr);
  ASSERT_NE(out_, nullptr);
  ASSERT_NE(intr_, nullptr);
}

// Handles are nulled as they are closed, so a second call does nothing. funcs_ is used only for a
// non-null pipe, so a test that never plugged a device can still reach TearDown.
void UsbdTest::ClosePipes() {
  for (USB_PIPE* p : {&in_, &out_, &intr_}) {
    if (*p) funcs_->lpClosePipe(*p);
    *p = nullptr;
  }
}

std::pair<DWORD, DWORD> UsbdTest::Finish(USB_TRANSFER t) {
  // Non-zero at the start, so outputs left unwritten do not read as zero bytes and USB_NO_ERROR.
  DWORD bytes = 0xDEAD, error = 0xDEAD;
  EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
  EXPECT_TRUE(funcs_->lpCloseTransfer(t));
  return {bytes, error};
}

USB_PIPE UsbdTest::OpenEp(BYTE address) {
  // 7 and 5 are the length and type that the USB standard gives an endpoint descriptor.
  USB_ENDPOINT_DESCRIPTOR d{7, 5, address, USB_ENDPOINT_TYPE_BULK, 64, 0};
  return funcs_->lpOpenPipe(device_, &d);
}

// Leaves the pipe handles as they are, so a test can still use them after the removal; TearDown
// closes them.
void UsbdTest::UnplugAndWait(host::usb::DeviceId id) {
  host::usb::Unplug(id);
  ASSERT_TRUE(host::usb::WaitPhase(id, host::usb::Phase::kGone, kWait));
}

}  // namespace usbdtest
