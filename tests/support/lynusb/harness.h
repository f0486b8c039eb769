// What the transport driver's tests share: a platform with liblynusb.so installed and the
// stand-in serial driver named in the client key, adapters to plug, and a raw device whose
// every bulk-in chunk and status message the test writes itself.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_shim.h"
#include "com_fixture.h"
#include "fixture.h"
#include "host/host.h"
#include "host/usb.h"
#include "lynex.h"
#include "lynusb.h"
#include "sim/adapter.h"

namespace lyntest {

// The device commands and sizes as the drivers name them.
using lynex::wire::kCmdClose;
using lynex::wire::kCmdHold;
using lynex::wire::kCmdOpen;
using lynex::wire::kCmdOpen2;
using lynex::wire::kCmdPortConfig;
using lynex::wire::kCmdStartFirmware;
using lynex::wire::kDownloadSize;
using lynex::wire::kFirmwareImageSize;
using lynex::wire::kHoldPause;
using lynex::wire::kHoldResume;

inline constexpr const char16_t* kLynusbFile = u"liblynusb.so";

// A device model for exact cases: each queued IN chunk is delivered as one transfer; control
// requests and bulk OUT data are taken and recorded. Endpoints follow the adapter's layout.
class RawDevice : public host::usb::Function {
 public:
  // out_limit: bulk OUT takes at most this many bytes per transfer (0: all); out_hold: and then
  // keeps the transfer open instead of completing it short (the first out_limit bytes of the
  // endpoint are taken, then only what GrantOut allows).
  explicit RawDevice(DWORD out_limit = 0, bool out_hold = false)
      : out_limit_(out_limit), out_hold_(out_hold) {}
  void SetId(host::usb::DeviceId id);
  // Queues one transfer's worth of data for an IN endpoint and tells the bus.
  void QueueIn(BYTE ep, std::vector<BYTE> chunk);
  // From now on an IN transfer that finds nothing queued completes at once with `chunk`
  // (an empty packet, say) instead of waiting.
  void AnswerWhenIdle(BYTE ep, std::vector<BYTE> chunk);
  // A held OUT endpoint takes `bytes` more of the transfer it holds; tells the bus.
  void GrantOut(BYTE ep, DWORD bytes);
  // Bytes an OUT endpoint has taken in all, and a bounded wait (platform ms) for a total.
  DWORD OutTaken(BYTE ep);
  bool WaitOutTaken(BYTE ep, DWORD bytes, DWORD timeout_ms);
  // IN transfers the endpoint has completed with data. (How often the bus offers a waiting
  // read is the bus's business: an interrupt endpoint is polled again and again.)
  size_t Served(BYTE ep);
  // Waits (platform ms) until at least `served` transfers were completed on the endpoint and
  // a read issued after the last of them waits with nothing queued for it.
  bool WaitReadWaiting(BYTE ep, size_t served, DWORD timeout_ms);
  // Waits (platform ms) until at least `served` transfers were completed on the endpoint.
  bool WaitServed(BYTE ep, size_t served, DWORD timeout_ms);

  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override;
  host::usb::StepResult Out(BYTE ep, const BYTE* data, DWORD length) override;
  host::usb::StepResult In(BYTE ep, BYTE* data, DWORD length) override;

 private:
  std::mutex mu_;               // guards everything below; never held across a bus call
  std::condition_variable cv_;  // served_, waiting_ or out_taken_ changed
  host::usb::DeviceId id_ = 0;
  std::map<BYTE, std::deque<std::vector<BYTE>>> queued_;
  std::map<BYTE, size_t> served_;
  std::map<BYTE, bool> waiting_;  // a read waits that came after the last one served
  std::map<BYTE, std::vector<BYTE>> idle_answers_;
  DWORD out_limit_;
  bool out_hold_;
  std::map<BYTE, bool> out_started_;  // a held endpoint has had its first out_limit bytes
  std::map<BYTE, DWORD> out_credit_;  // what a held endpoint may take next
  std::map<BYTE, DWORD> out_taken_;
};

// The descriptors of an adapter in operating mode (or boot mode), optionally without some of
// its endpoints.
host::usb::DeviceSpec AdapterSpec(WORD product, bool boot = false, bool bulk_in = true, bool intr_in = true,
                                  bool bulk_out = true);

class LynusbTest : public PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registry: the client key's "Dll" and "Interface" (nullptr: delete the value).
  void SetDll(const std::u16string& name);
  void SetInterface(const DWORD* value);

  // Plugs a raw device and waits for its attach; returns its id.
  host::usb::DeviceId PlugRaw(std::shared_ptr<RawDevice> device, const host::usb::DeviceSpec& desc);
  // Unplugs and waits for the removal to finish.
  void UnplugAndWait(host::usb::DeviceId id);
  // Puts the bus shim between the bus and the transport driver for the devices plugged from
  // now on (it reinstalls the driver under the shim's file name).
  void UseBusShim(const busshim::Config& config = {});
  // The record the stand-in serial driver received in its last UsbComAttach.
  UsbFps* Bound();

  std::vector<host::usb::DeviceId> plugged_;

 public:
  // Debug capture helpers.
  static size_t Count(std::u16string_view text);
  static bool Has(std::u16string_view text) { return Count(text) > 0; }
  // Index of the first message equal to text at or after `from`; -1 when none.
  static int Find(std::u16string_view text, size_t from = 0);

  // Waits (platform ms) for the transport's ring of port 0 to hold `count` bytes, using the
  // data event the reader signals.
  static bool WaitRing(UsbFps* device, DWORD count, DWORD timeout_ms);
  // Ring indices of port 0, read under the ring's lock.
  static DWORD Head(UsbFps* device);
  static DWORD Tail(UsbFps* device);
  // Reads everything in the ring of port 0.
  static std::vector<BYTE> Drain(UsbFps* device);
};

// Port 0's transport state as the driver's own threads read it (atomically, without clearing
// anything): the one place the tests look into the record besides the exported functions.
struct PortView {
  DWORD events;   // EventFlags
  DWORD pending;  // EventPending
  DWORD errors;   // ErrorFlags
  DWORD hold;     // HoldFlags
  DWORD modem;    // ModemStatus
  DWORD rx_hold;  // RxHold
  BYTE event_char;
};
PortView ViewPort(UsbFps* device);
// Port 0's events, for waits on their waiters and for a test's own wake-ups.
struct PortHandles {
  HANDLE data;    // DataEvent
  HANDLE comm;    // CommEvent
  HANDLE resume;  // ResumeEvent
  HANDLE close;   // CloseEvent (read under DeviceLock)
};
PortHandles HandlesOf(UsbFps* device);
// Bytes of port 0's ring storage from offset `at` on, read under the ring's lock.
std::vector<BYTE> RingBytes(UsbFps* device, DWORD at, DWORD count);

// An opened Lynex 760 on a raw device, whose worker on endpoint `ep` has its first read out.
// Without an endpoint at construction, the test opens it with Open once it knows which.
class RawPortTest : public LynusbTest {
 protected:
  explicit RawPortTest(BYTE ep = 0) : ep_(ep) {}
  void SetUp() override;
  void Open(BYTE ep);
  PortView View() { return ViewPort(device_); }
  PortHandles Handles() { return HandlesOf(device_); }
  // Delivers one transfer's worth of data on the endpoint and waits until the worker has
  // handled it and asks for the next one.
  void Deliver(std::vector<BYTE> data);

  BYTE ep_;
  std::shared_ptr<RawDevice> raw_;
  host::usb::DeviceId id_ = 0;
  UsbFps* device_ = nullptr;
};

// A call made on a thread of its own, which the test waits for with a bound. A call that has
// not returned in time is reported by what it is and left behind (the thread is detached), so
// that a hang fails the test instead of blocking it; the body must then touch only what
// outlives the test (it captures shared state by value).
class Background {
 public:
  explicit Background(std::function<void()> body);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits (platform ms) for the body to return; adds a failure naming `what` when it has not.
  bool Finish(DWORD timeout_ms, const std::string& what);
  bool Done();

 private:
  struct State {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A WriteUsb of `length` bytes on port 0, on a thread of its own, whose bulk-out transfer the bus
// holds (until the test completes it, or the removal ends it).
class HeldWrite {
 public:
  HeldWrite(UsbFps* device, host::usb::DeviceId id, DWORD length);
  // Waits (platform ms) until the transfer is held on the bus.
  bool WaitHeld(DWORD timeout_ms);
  bool Finish(DWORD timeout_ms, const std::string& what) { return writer_->Finish(timeout_ms, what); }
  DWORD Sent() const { return *sent_; }  // after Finish

 private:
  host::usb::DeviceId id_;
  std::shared_ptr<DWORD> sent_ = std::make_shared<DWORD>(0xFFFFFFFF);
  std::unique_ptr<Background> writer_;
};

// Expects these debug messages in this order (others may come between them).
void ExpectInOrder(std::initializer_list<std::u16string_view> texts);
// The same for a table row's messages: up to kMaxMessages, the unused ones null.
constexpr size_t kMaxMessages = 6;
using Messages = std::array<const char16_t*, kMaxMessages>;
void ExpectInOrder(const Messages& texts);
// A character code as the driver prints it with %x.
std::u16string Hex(WCHAR c);

// Waits (platform ms) until a bulk-in read of the device is in flight on the bus.
bool WaitBulkInPending(host::usb::DeviceId id, DWORD timeout_ms);

// The calling thread's id in the host kernel, for WaitBlockedOnLock.
long HostThreadId();
// Waits (platform ms) until the thread is asleep entering the critical section, which another
// thread holds. Lets a test hold a driver thread at a lock, between two of its steps.
bool WaitBlockedOnLock(long host_thread_id, const CRITICAL_SECTION* cs, DWORD timeout_ms);

}  // namespace lyntest
