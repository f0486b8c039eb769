// Shared pieces of the bus tests: a scripted device model and a fixture that installs the
// plain test client and plugs a standard device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fixture.h"
#include "host/host.h"
#include "host/usb.h"
#include "platform.h"
#include "usb_client.h"

namespace usbdtest {

constexpr BYTE kBulkIn = 0x81;
constexpr BYTE kBulkOut = 0x02;
constexpr BYTE kIntrIn = 0x83;
constexpr WORD kVendor = 0x3A5C;
constexpr WORD kProduct = 0x1234;
constexpr DWORD kWait = 20000;  // platform ms (2 s real in tests); generous for loaded sanitizer runs

// Two configurations, the second active: interface 0 (alternates 0 and 1) with a bulk IN, a
// bulk OUT and an interrupt IN endpoint, and interface 1 with none.
host::usb::DeviceSpec StandardSpec();

// A device model driven by the test: IN packets are queued per endpoint (a NAK while none is
// queued), OUT endpoints take bytes up to a room limit (unlimited by default), control
// requests are answered from a table (unknown requests stall).
class FakeFunction : public host::usb::Function {
 public:
  struct ControlAnswer {
    DWORD status = USB_NO_ERROR;
    std::vector<BYTE> data;  // IN: delivered; OUT: ignored (the bytes taken = wLength)
  };

  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override;
  host::usb::StepResult Out(BYTE ep, const BYTE* data, DWORD length) override;
  host::usb::StepResult In(BYTE ep, BYTE* data, DWORD length) override;
  void Detached() override;

  void PushIn(BYTE ep, std::vector<BYTE> packet);  // the test calls host::usb::Ready after
  void SetOutRoom(BYTE ep, DWORD room);            // bytes taken before the next NAK
  void AddRoom(BYTE ep, DWORD room);
  void Answer(BYTE request, ControlAnswer answer);  // by bRequest
  void SetControlNak(bool nak);                     // NAK every control request until cleared
  // The next n bulk/interrupt calls on the endpoint answer USB_STALL_ERROR.
  void StallNext(BYTE ep, int n = 1);
  // Runs inside every Out/In/Control call, without the model's lock.
  void SetHook(std::function<void(BYTE ep)> hook);

  std::vector<BYTE> OutData(BYTE ep);
  std::vector<USB_DEVICE_REQUEST> Setups();
  std::vector<std::vector<BYTE>> ControlData();  // OUT data stages, as seen
  std::vector<DWORD> CallThreads();              // platform thread ids of every call
  std::vector<ULONGLONG> CallTimes(BYTE ep);     // host::Now() at each call on the endpoint
  int MaxOverlap(BYTE ep);                       // most calls on the endpoint in progress at once
  int Calls(BYTE ep);
  int Detaches();
  bool WaitCalls(BYTE ep, int n, DWORD timeout_ms);
  bool WaitDetached(DWORD timeout_ms);

 private:
  class Call;
  std::mutex mu_;  // guards everything below; never held while the hook or the bus runs
  std::condition_variable cv_;
  std::map<BYTE, std::deque<std::vector<BYTE>>> in_;
  std::map<BYTE, DWORD> room_;  // absent = unlimited
  std::map<BYTE, std::vector<BYTE>> out_;
  std::map<BYTE, ControlAnswer> answers_;
  std::map<BYTE, int> calls_;
  std::vector<USB_DEVICE_REQUEST> setups_;
  std::vector<std::vector<BYTE>> control_data_;
  std::vector<DWORD> threads_;
  std::map<BYTE, std::vector<ULONGLONG>> times_;
  std::map<BYTE, int> active_;
  std::map<BYTE, int> max_overlap_;
  std::map<BYTE, int> stall_;
  bool control_nak_ = false;
  int detaches_ = 0;
  std::function<void(BYTE)> hook_;
};

// A manual-reset platform event that a notify routine sets.
struct Signal {
  Signal() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Signal() { CloseHandle(event); }
  bool Wait(DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }
  bool IsSet() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
  HANDLE event;
  std::atomic<DWORD> thread{0};
  std::atomic<int> calls{0};
};
DWORD SignalRoutine(LPVOID parameter);  // sets the Signal's event, records the thread

class UsbdTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs the test client with the given configuration (defaults when omitted).
  void Install(const usbclient::Config& config = usbclient::Config());
  // Plugs the standard device (or `desc`) and waits until the client has accepted it;
  // fills device_, funcs_ and the three pipes.
  void PlugAndAttach(const host::usb::DeviceSpec& desc = StandardSpec());
  // Unplugs and waits until the removal has finished.
  void UnplugAndWait(host::usb::DeviceId id);
  USB_PIPE OpenEp(BYTE address);
  // Closes the three pipes PlugAndAttach opened (those still open).
  void ClosePipes();
  // Bytes and USB status of a transfer, closing it.
  std::pair<DWORD, DWORD> Finish(USB_TRANSFER t);

  std::shared_ptr<FakeFunction> fn_ = std::make_shared<FakeFunction>();
  host::usb::DeviceId id_ = 0;
  USB_HANDLE device_ = nullptr;
  LPCUSB_FUNCS funcs_ = nullptr;
  USB_PIPE in_ = nullptr, out_ = nullptr, intr_ = nullptr;
};

}  // namespace usbdtest
