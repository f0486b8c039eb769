// The bus's capture hook and device addresses, and the usbmon capture of the simulator's
// scenario read back against the bus's trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "host/devmgr.h"
#include "host/usb.h"
#include "loopback_app.h"
#include "sim/adapter.h"
#include "usb_capture.h"
#include "usb_client.h"
#include "usbmon.h"

namespace {

namespace um = lynsim::usbmon;
using host::usb::CaptureEvent;

// Upper limit in milliseconds for the waits on the bus and the adapter. Recorder::Wait does not
// use it and has its own limit of 20 seconds.
constexpr DWORD kBoundMs = 30000;

// Needs a running test, since current_test_info() is null outside one. The test's name and the
// process id go into the file name, so test processes running side by side do not overwrite each
// other's capture.
std::string TempPath(const char* what) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "capture_" + info->name() + "_" + what + "_" + std::to_string(getpid()) +
         ".pcap";
}

// ---- the hook ---------------------------------------------------------------------------

// Answers at once: OUT takes everything, IN gives three bytes, control IN gives two.
class QuickFunction : public host::usb::Function {
 public:
  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override {
    // Bit 7 of bmRequestType marks a device-to-host request. The length check keeps the two answer
    // bytes inside the caller's buffer; any other request is reported as moved in full, with data
    // left as it was.
    if (length >= 2 && (setup.bmRequestType & 0x80)) {
      data[0] = 0x12;
      data[1] = 0x34;
      return {USB_NO_ERROR, 2, false};
    }
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult In(BYTE, BYTE* data, DWORD length) override {
    const BYTE packet[3] = {0xA1, 0xA2, 0xA3};
    // Clips the packet to the caller's buffer. The tests ask for 8 bytes and get 3, which is why
    // their reads pass USB_SHORT_TRANSFER_OK.
    const DWORD n = std::min<DWORD>(length, 3);
    std::memcpy(data, packet, n);
    return {USB_NO_ERROR, n, false};
  }
};

// The vendor id decides whether the test client claims the device: the hook tests use one it
// attaches to, the address tests one that stays unclaimed. The product id is left at its default
// and appears as 0000 in the refusal message checked below.
host::usb::DeviceSpec QuickSpec(WORD vendor) {
  host::usb::DeviceSpec desc;
  desc.vendor = vendor;
  desc.name = "quick";
  host::usb::InterfaceSpec itf;
  itf.endpoints = {{0x81, USB_ENDPOINT_TYPE_BULK, 64, 0},
                   {0x02, USB_ENDPOINT_TYPE_BULK, 64, 0},
                   {0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4}};
  host::usb::ConfigSpec cfg;
  cfg.interfaces = {itf};
  desc.configs = {cfg};
  return desc;
}

// Collects the events a capture delivers.
struct Recorder {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<CaptureEvent> events;
  std::vector<std::thread::id> threads;
  // Returns false on timeout. The predicate is tested before sleeping, so events that arrived
  // earlier count. An observer must notify cv after adding an event, or a waiter may sleep until
  // the limit.
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
  }
  // Takes mu itself, and the mutex is not recursive, so a caller that already holds mu must read
  // events.size() directly.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
};

// Plugs a QuickFunction device that the test client driver attaches to, and opens one pipe per
// endpoint. The tests then issue transfers through the client's function table, as a driver would,
// and compare what the capture observers receive.
class CaptureHookTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    usbclient::Configure(usbclient::Config());
    ASSERT_TRUE(host::usb::InstallClientDriver(usbclient::kModuleFile));
    device_ = host::usb::Plug(std::make_shared<QuickFunction>(), QuickSpec(0x3A5C));
    ASSERT_NE(device_, 0u);
    ASSERT_TRUE(usbclient::WaitAttaches(1, kBoundMs)) << "the test client's attach";
    attach_ = usbclient::Attaches()[0];
    // The descriptors come from the fixture's own attach_ copy, so the addresses handed to
    // lpOpenPipe outlive this loop. Pipes are keyed by the full endpoint address with its
    // direction bit: 0x81, not 1.
    for (const USB_ENDPOINT_DESCRIPTOR& d : attach_.info.configs[0].interfaces[0].endpoints) {
      USB_PIPE p = attach_.funcs->lpOpenPipe(attach_.device, &d);
      ASSERT_NE(p, nullptr);
      pipes_[d.bEndpointAddress] = p;
    }
  }
  // Runs after a failed SetUp too: then pipes_ may be empty and device_ may still be 0. Pipes are
  // closed while the device is attached, and the client driver is uninstalled only after waiting
  // for the device to be gone.
  void TearDown() override {
    for (auto& [ep, p] : pipes_) attach_.funcs->lpClosePipe(p);
    if (device_) {
      host::usb::Unplug(device_);
      EXPECT_TRUE(host::usb::WaitPhase(device_, host::usb::Phase::kGone, kBoundMs)) << "removal";
    }
    host::usb::UninstallClientDriver(usbclient::kModuleFile);
    PlatformTest::TearDown();
  }
  // A synchronous transfer on a pipe, closed at once.
  void Data(BYTE ep, DWORD flags, BYTE* buffer, DWORD size) {
    USB_TRANSFER t = attach_.funcs->lpIssueBulkTransfer(pipes_[ep], nullptr, nullptr, flags, size, buffer, 0);
    // This ASSERT ends only the helper. The calling test carries on, with the failure recorded.
    ASSERT_NE(t, nullptr) << "endpoint " << int(ep);
    attach_.funcs->lpCloseTransfer(t);
  }

  host::usb::DeviceId device_ = 0;
  usbclient::Attach attach_;
  std::map<BYTE, USB_PIPE> pipes_;
};

TEST_F(CaptureHookTest, EachTransferIsASubmissionAndACompletionInBusOrder) {
  Recorder rec;
  // Kept to show below that the observer runs on a thread other than the one that issues the
  // transfers.
  const DWORD issuer = GetCurrentThreadId();
  DWORD observer_thread = 0;
  const host::usb::CaptureId id = host::usb::StartCapture([&](const CaptureEvent& e) {
    // With a bus lock held, this would never return.
    std::vector<host::usb::TraceEntry> trace = host::usb::Trace(device_);
    std::lock_guard<std::mutex> lock(rec.mu);
    observer_thread = GetCurrentThreadId();
    rec.events.push_back(e);
    rec.cv.notify_all();
  });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(host::usb::Captures(), 1u);

  BYTE out[4] = {1, 2, 3, 4};
  Data(0x02, USB_OUT_TRANSFER, out, sizeof out);
  BYTE in[8] = {};
  Data(0x81, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, in, sizeof in);
  // 0xC0 is a vendor request to the device with the data coming back. wValue and wIndex are built
  // from four different bytes, so swapped fields or swapped bytes would show in the checks below.
  USB_DEVICE_REQUEST setup = {0xC0, 0x07, 0x0102, 0x0304, 2};
  BYTE answer[2] = {};
  USB_TRANSFER t = attach_.funcs->lpIssueVendorTransfer(attach_.device, nullptr, nullptr, USB_IN_TRANSFER,
                                                        &setup, answer, 0);
  ASSERT_NE(t, nullptr);
  attach_.funcs->lpCloseTransfer(t);
  host::usb::Fault refuse;
  refuse.kind = host::usb::Fault::kRefuse;
  refuse.endpoint = 0x02;
  // The fault hits just the next issue on endpoint 0x02: the call returns null, while the write to
  // the same endpoint after the stop must succeed again.
  host::usb::InjectFault(device_, refuse);
  EXPECT_EQ(attach_.funcs->lpIssueBulkTransfer(pipes_[0x02], nullptr, nullptr, 0, sizeof out, out, 0),
            nullptr);

  // Events arrive on another thread, possibly after the issuing call has returned, hence the wait.
  // Three transfers give a submission and a completion each, and the refused one a single event: 3
  // * 2 + 1 = 7.
  ASSERT_TRUE(rec.Wait(7)) << "seven events; got " << rec.Count();
  host::usb::StopCapture(id);
  EXPECT_EQ(host::usb::Captures(), 0u);
  Data(0x02, USB_OUT_TRANSFER, out, sizeof out);  // after the stop: not seen

  std::lock_guard<std::mutex> lock(rec.mu);
  ASSERT_EQ(rec.events.size(), 7u);
  EXPECT_NE(observer_thread, issuer);
  const std::vector<host::usb::TraceEntry> trace = host::usb::Trace(device_);
  const auto& ev = rec.events;
  // 'S' is a submission, 'C' a completion and 'E' a submission that was refused. In the endpoint
  // list, 0x80 is control endpoint 0 with the IN bit set.
  const char types[] = {'S', 'C', 'S', 'C', 'S', 'C', 'E'};
  const BYTE endpoints[] = {0x02, 0x02, 0x81, 0x81, 0x80, 0x80, 0x02};
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type, types[i]);
    EXPECT_EQ(ev[i].endpoint, endpoints[i]);
    EXPECT_EQ(ev[i].device, device_);
    EXPECT_EQ(ev[i].bus, host::usb::kBusNumber);
    EXPECT_EQ(ev[i].address, 1);
    if (i) {
      EXPECT_GE(ev[i].time_ns, ev[i - 1].time_ns);
    }
    // Events 1, 3 and 5 complete the submission just before them and carry its id. Event 6, the
    // refusal, has no partner.
    if (i % 2 && i < 6) {
      EXPECT_EQ(ev[i].id, ev[i - 1].id);
    }
  }
  EXPECT_NE(ev[0].id, ev[2].id);
  EXPECT_NE(ev[6].id, ev[4].id);
  // OUT data with the submission, IN data with the completion.
  EXPECT_EQ(ev[0].data, (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(ev[0].requested, 4u);
  EXPECT_TRUE(ev[1].data.empty());
  EXPECT_EQ(ev[1].transferred, 4u);
  EXPECT_TRUE(ev[2].data.empty());
  // The submission records the 8 bytes asked for; the completion holds the 3 that came.
  EXPECT_EQ(ev[2].requested, 8u);
  EXPECT_EQ(ev[3].data, (std::vector<BYTE>{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(ev[3].status, USB_NO_ERROR);
  EXPECT_EQ(ev[4].kind, host::usb::Kind::kControl);
  EXPECT_EQ(ev[4].setup.bRequest, 0x07);
  EXPECT_EQ(ev[4].setup.wValue, 0x0102);
  EXPECT_EQ(ev[4].setup.wIndex, 0x0304);
  EXPECT_EQ(ev[5].data, (std::vector<BYTE>{0x12, 0x34}));
  EXPECT_EQ(ev[6].error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The trace has the same three transfers (the refused one is none), and the fourth.
  ASSERT_EQ(trace.size(), 4u);
  // The trace keeps one entry per transfer, so its data is matched with the event that carries it:
  // the submission for OUT (event 0), the completion for IN (event 3).
  EXPECT_EQ(trace[0].data, ev[0].data);
  EXPECT_EQ(trace[1].data, ev[3].data);
}

// With at least 1 ms spent on each of 100 events, the observer falls behind the 50 writes. The
// count is read right after StopCapture with no wait, so the test passes only if the stop drains
// the backlog before it returns.
TEST_F(CaptureHookTest, StopDeliversEverythingBeforeIt) {
  Recorder rec;
  const host::usb::CaptureId id = host::usb::StartCapture([&](const CaptureEvent& e) {
    // A slow observer: events pile up behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.events.push_back(e);
  });
  ASSERT_NE(id, 0u);
  BYTE out[16] = {};
  constexpr int kTransfers = 50;
  for (int i = 0; i < kTransfers; ++i) Data(0x02, USB_OUT_TRANSFER, out, sizeof out);
  EXPECT_EQ(host::usb::StopCapture(id), 0u);  // nothing dropped
  EXPECT_EQ(rec.Count(), 2u * kTransfers);
}

// The first read happens with both captures running and the second with only the later one left,
// so the counts are 2 and 4. The shared transfer must show the same id and data in both.
TEST_F(CaptureHookTest, TwoCapturesSeeTheSameEvents) {
  Recorder a, b;
  auto observer = [](Recorder& r) {
    return [&r](const CaptureEvent& e) {
      std::lock_guard<std::mutex> lock(r.mu);
      r.events.push_back(e);
    };
  };
  const host::usb::CaptureId ia = host::usb::StartCapture(observer(a));
  const host::usb::CaptureId ib = host::usb::StartCapture(observer(b));
  BYTE in[8] = {};
  Data(0x81, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, in, sizeof in);
  host::usb::StopCapture(ia);
  Data(0x81, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, in, sizeof in);
  host::usb::StopCapture(ib);
  EXPECT_EQ(a.Count(), 2u);
  ASSERT_EQ(b.Count(), 4u);
  EXPECT_EQ(a.events[1].data, b.events[1].data);
  EXPECT_EQ(a.events[0].id, b.events[0].id);
}

// ---- addresses ----------------------------------------------------------------------------

class BusAddressTest : public lyntest::PlatformTest {
 protected:
  // No client claims these devices, so the fixture unplugs whatever a test left on the bus, then
  // waits for the removals to finish before the platform goes down.
  void TearDown() override {
    for (host::usb::DeviceId id : host::usb::Devices()) host::usb::Unplug(id);
    EXPECT_TRUE(host::usb::WaitIdle(kBoundMs));
    PlatformTest::TearDown();
  }
  host::usb::DeviceId PlugOne() {
    // A vendor no client claims: the devices stay on the bus, unclaimed.
    return host::usb::Plug(std::make_shared<QuickFunction>(), QuickSpec(0x0001));
  }
};

TEST_F(BusAddressTest, DealtOutInTurnFreedAtRemovalAndAtMost127) {
  // Declarators in one declaration are initialised from left to right, so the three devices are
  // plugged in this order and get 1, 2 and 3.
  host::usb::DeviceId first = PlugOne(), second = PlugOne(), third = PlugOne();
  EXPECT_EQ(host::usb::Address(first), 1);
  EXPECT_EQ(host::usb::Address(second), 2);
  EXPECT_EQ(host::usb::Address(third), 3);
  host::usb::Unplug(second);
  ASSERT_TRUE(host::usb::WaitPhase(second, host::usb::Phase::kGone, kBoundMs));
  // A device that is gone has no address, which reads as 0.
  EXPECT_EQ(host::usb::Address(second), 0);
  // The next in turn, not the one just freed: a device that comes back is a new device.
  EXPECT_EQ(host::usb::Address(PlugOne()), 4);
  // 1, 3 and 4 are taken; 5..127 and then the freed 2 fill the bus.
  for (int a = 5; a <= 127; ++a) ASSERT_EQ(host::usb::Address(PlugOne()), a);
  // The search wraps past 127 to the lowest free address. 1, 3 and 4 plus the 123 addresses from 5
  // to 127 make 126 devices, and this one on address 2 is the 127th.
  const host::usb::DeviceId wrapped = PlugOne();
  EXPECT_EQ(host::usb::Address(wrapped), 2);
  // The log is compared as a whole below, so messages from the earlier plugs and the removal must
  // go first.
  host::ClearDebugMessages();
  EXPECT_EQ(PlugOne(), 0u) << "a 128th device on the bus";
  EXPECT_EQ(host::usb::Devices().size(), 127u);
  // The refusal says why, before Plug returns.
  EXPECT_EQ(host::DebugMessagesUtf8(),
            std::vector<std::string>{
                "USBD: device 0001:0000 not plugged: all 127 addresses of the bus are in use\n"});
}

// The first device is never unplugged, so the second gets address 1 only if Reset both frees the
// addresses and restarts the turn.
TEST_F(BusAddressTest, AFreshPlatformStartsAtOne) {
  PlugOne();
  host::Reset();
  EXPECT_EQ(host::usb::Address(PlugOne()), 1);
}

// ---- the file -----------------------------------------------------------------------------

struct BadPath {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  std::string path;
};
class UnwritableCaptureTest : public lyntest::PlatformTest, public ::testing::WithParamInterface<BadPath> {};

// Open reports failure by a null result and a text that names the path. It must also leave no
// capture registered on the bus, since no object exists that could stop it.
TEST_P(UnwritableCaptureTest, FailsWithAReasonAndCapturesNothing) {
  std::string error;
  std::unique_ptr<lynsim::UsbCapture> capture = lynsim::UsbCapture::Open(GetParam().path, &error);
  EXPECT_EQ(capture, nullptr);
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().path), std::string::npos) << error;
  EXPECT_EQ(host::usb::Captures(), 0u);
}
// A missing parent directory and a directory as the target fail for root as well, so these cases
// do not depend on who runs the tests.
INSTANTIATE_TEST_SUITE_P(Paths, UnwritableCaptureTest,
                         ::testing::Values(BadPath{"NoSuchDirectory", "/nonexistent-lynsim-dir/run.pcap"},
                                           BadPath{"ADirectory", "/"}, BadPath{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk that fills up: the capture says so when it closes, instead of leaving a short file
// that looks whole.
TEST_F(CaptureHookTest, AFailedWriteIsReportedAtClose) {
  // On Linux every write to /dev/full fails with "no space left", while opening it succeeds.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::string error;
  std::unique_ptr<lynsim::UsbCapture> capture = lynsim::UsbCapture::Open("/dev/full", &error);
  ASSERT_NE(capture, nullptr) << error;  // the header is still in the buffer
  BYTE out[64] = {};
  // 10000 writes of 64 bytes carry 640000 bytes of data before any record headers, far more than a
  // usual file buffer holds. Writing therefore fails while the capture runs, and the failure has
  // to be remembered until Close.
  for (int i = 0; i < 10000; ++i) Data(0x02, USB_OUT_TRANSFER, out, sizeof out);
  // Close has to take the capture off the bus even when it reports a failed write.
  EXPECT_FALSE(capture->Close(&error));
  EXPECT_NE(error.find("cannot write /dev/full"), std::string::npos) << error;
  EXPECT_EQ(host::usb::Captures(), 0u);
}

// Uses the stamp in the usbmon header; CheckFile holds the pcap record's own stamp equal to it. 3
// s and 250 us give 3000250.
std::int64_t Micros(const um::Packet& p) {
  return p.hdr_ts_sec * 1000000 + p.hdr_ts_usec;
}

// The usbmon transfer types: 1 is interrupt, 2 control and 3 bulk. Any kind other than control and
// interrupt counts as bulk here.
std::uint8_t XferTypeOf(host::usb::Kind kind) {
  return kind == host::usb::Kind::kControl ? 2 : kind == host::usb::Kind::kInterrupt ? 1 : 3;
}

// The packet as it goes over the wire, with 16-bit fields low byte first: a wValue of 0x0102
// becomes 02 01.
std::vector<std::uint8_t> SetupBytes(const USB_DEVICE_REQUEST& s) {
  return {s.bmRequestType,
          s.bRequest,
          static_cast<BYTE>(s.wValue),
          static_cast<BYTE>(s.wValue >> 8),
          static_cast<BYTE>(s.wIndex),
          static_cast<BYTE>(s.wIndex >> 8),
          static_cast<BYTE>(s.wLength),
          static_cast<BYTE>(s.wLength >> 8)};
}

// The file as a whole: one bus, time stamps that never go back, pcap and usbmon times equal.
void CheckFile(const um::File& file) {
  EXPECT_EQ(file.magic, um::kPcapMagic);
  EXPECT_EQ(file.version_major, 2);
  EXPECT_EQ(file.version_minor, 4);
  // Link type 220 is Linux usbmon with the padded 64-byte header.
  EXPECT_EQ(file.linktype, 220u);
  for (size_t i = 0; i < file.packets.size(); ++i) {
    const um::Packet& p = file.packets[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(p.busnum, host::usb::kBusNumber);
    EXPECT_EQ(p.ts_sec, static_cast<std::uint32_t>(p.hdr_ts_sec));
    EXPECT_EQ(p.ts_usec, static_cast<std::uint32_t>(p.hdr_ts_usec));
    EXPECT_LT(p.hdr_ts_usec, 1000000);
    // Equal stamps are allowed, as two records can fall into the same microsecond.
    if (i) {
      EXPECT_GE(Micros(p), Micros(file.packets[i - 1]));
    }
  }
}

// A device's records against its trace: each transfer a submission and then a completion with
// one id, in issue order, with the transfer's endpoint, type, setup packet, lengths, data and
// status; their time stamps follow the platform clock.
void CheckAgainstTrace(const um::File& file, BYTE address, const std::vector<host::usb::TraceEntry>& trace) {
  // Holds pointers into file.packets, which stays unchanged for the whole check.
  std::vector<const um::Packet*> submissions;
  std::map<std::uint64_t, const um::Packet*> completions;
  // Records seen per id. A submission must find 0 and a completion 1, so a repeated submission, a
  // completion without a submission and a second completion each fail.
  std::map<std::uint64_t, int> seen;
  for (const um::Packet& p : file.packets) {
    // A refused submission never became a transfer, so the trace has no entry to match it with.
    if (p.devnum != address || p.type == 'E') continue;
    if (p.type == 'S') {
      EXPECT_EQ(seen[p.id]++, 0) << "a second submission of id " << p.id;
      submissions.push_back(&p);
    } else {
      EXPECT_EQ(seen[p.id]++, 1) << "a completion of id " << p.id << " without one submission before it";
      completions[p.id] = &p;
    }
  }
  ASSERT_EQ(submissions.size(), trace.size()) << "device " << int(address);
  ASSERT_FALSE(trace.empty());
  // The capture and the trace count from different origins, so both are measured from the first
  // transfer. If the trace has issues at 5000 and 5020 ms, the second submission should lie about
  // 20 ms after the first in the file.
  const std::int64_t base_us = Micros(*submissions[0]);
  const auto base_ms = static_cast<std::int64_t>(trace[0].issued_ms);
  // Platform ms; generous, since a loaded machine can pause a thread between the trace's clock
  // reading and the capture's, and the test clock runs ten times faster than real time.
  constexpr std::int64_t kSlackMs = 400;
  for (size_t i = 0; i < trace.size(); ++i) {
    const host::usb::TraceEntry& e = trace[i];
    const um::Packet& s = *submissions[i];
    SCOPED_TRACE("device " + std::to_string(address) + " transfer " + std::to_string(i));
    // Must stop here: operator[] on a missing id would insert a null pointer, which the next line
    // dereferences.
    ASSERT_TRUE(completions.count(s.id)) << "no completion";
    const um::Packet& c = *completions[s.id];
    // Each transfer must have ended, so callers take the trace after the device is gone.
    ASSERT_TRUE(e.completed || e.cancelled);
    // Adds the IN bit that a control transfer's endpoint 0 lacks: an IN request gives 0x80. For an
    // address such as 0x81 it changes nothing.
    const BYTE epnum = static_cast<BYTE>(e.endpoint | (e.in ? 0x80 : 0));
    EXPECT_EQ(s.epnum, epnum);
    EXPECT_EQ(c.epnum, epnum);
    EXPECT_EQ(s.xfer_type, XferTypeOf(e.kind));
    EXPECT_EQ(c.xfer_type, XferTypeOf(e.kind));
    if (e.kind == host::usb::Kind::kControl) {
      // In usbmon a setup flag of 0 means the eight setup bytes are valid, and '-' means there are
      // none. Completions never carry them.
      EXPECT_EQ(s.flag_setup, 0);
      EXPECT_EQ(std::vector<std::uint8_t>(s.setup, s.setup + 8), SetupBytes(e.setup));
    } else {
      EXPECT_EQ(s.flag_setup, '-');
    }
    EXPECT_EQ(c.flag_setup, '-');
    // -115 is -EINPROGRESS on Linux, the status of a transfer that has just been submitted.
    EXPECT_EQ(s.status, -115);
    EXPECT_EQ(s.len_urb, e.requested);
    EXPECT_EQ(c.len_urb, e.transferred);
    EXPECT_EQ(c.status, um::StatusOf(e.status, e.cancelled));
    // The line above takes its expected value from um::StatusOf; this one checks independently
    // that status 0 stands for success and for nothing else.
    EXPECT_EQ(c.status == 0, e.status == USB_NO_ERROR);
    // A data flag of 0 means the record carries the data. '<' marks an IN submission, whose data
    // has yet to come, and '>' an OUT completion, whose data went with the submission.
    if (e.in) {
      EXPECT_TRUE(s.data.empty());
      EXPECT_EQ(s.flag_data, '<');
      EXPECT_EQ(c.data, e.data);
      EXPECT_EQ(c.flag_data, 0);
    } else {
      EXPECT_EQ(s.data, e.data);
      EXPECT_EQ(s.flag_data, 0);
      EXPECT_TRUE(c.data.empty());
      EXPECT_EQ(c.flag_data, '>');
    }
    const std::int64_t s_ms = (Micros(s) - base_us) / 1000;
    const std::int64_t c_ms = (Micros(c) - base_us) / 1000;
    EXPECT_NEAR(s_ms, static_cast<std::int64_t>(e.issued_ms) - base_ms, kSlackMs);
    EXPECT_NEAR(c_ms, static_cast<std::int64_t>(e.completed_ms) - base_ms, kSlackMs);
  }
}

// Every byte that went one way on an endpoint of the device, in order.
std::vector<BYTE> Stream(const um::File& file, BYTE address, BYTE epnum, char type) {
  // Pass 'S' for an OUT endpoint and 'C' for an IN one, since the other record of the pair has no
  // data. Joining the packets lets Contains find a text that was split over several transfers.
  std::vector<BYTE> bytes;
  for (const um::Packet& p : file.packets)
    if (p.devnum == address && p.epnum == epnum && p.type == type)
      bytes.insert(bytes.end(), p.data.begin(), p.data.end());
  return bytes;
}

bool Contains(const std::vector<BYTE>& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Opens the capture before the test plugs its adapter, so the file starts with the device's first
// transfer. A test runs its scenario, waits for the removal, calls CloseAndRead and then compares
// file_ with the bus's trace.
class CaptureFileTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host::usb::InstallClientDriver(u"liblynusb.so"));
    path_ = TempPath("run");
    std::string error;
    capture_ = lynsim::UsbCapture::Open(path_, &error);
    ASSERT_NE(capture_, nullptr) << error;
  }
  void TearDown() override {
    // The capture goes first, so it is off the bus and its file closed before the adapter is
    // destroyed and the file deleted. The client driver is uninstalled last, once the adapter is
    // gone.
    capture_.reset();
    adapter_.reset();
    std::remove(path_.c_str());
    host::usb::UninstallClientDriver(u"liblynusb.so");
    PlatformTest::TearDown();
  }
  void CloseAndRead() {
    std::string error;
    // Closing comes before reading because records may still be buffered. The checks that follow
    // rule out dropped events and records lost between the writer's count and the file.
    ASSERT_TRUE(capture_->Close(&error)) << error;
    EXPECT_EQ(capture_->Dropped(), 0u);
    ASSERT_TRUE(um::ReadFile(path_, &file_, &error)) << error;
    EXPECT_EQ(capture_->Records(), file_.packets.size());
    CheckFile(file_);
  }

  std::string path_;
  std::unique_ptr<lynsim::UsbCapture> capture_;
  std::unique_ptr<sim::Adapter> adapter_;
  um::File file_;
};

constexpr char kText[] = "Captured through COM1:, a Lynex 760 and a loopback plug\r\n";

// The report lives on the test's stack, so the test must wait for this thread before it reads the
// report or returns.
DWORD AppThread(LPVOID report) {
  *static_cast<lynsim::LoopbackReport*>(report) = lynsim::RunLoopbackApp(u"COM1:", kText);
  return 0;
}

// The simulator's default scenario: firmware download, restart, the serial driver's commands,
// the text round the plug and its status messages, and the removal.
TEST_F(CaptureFileTest, ScenarioReadsBackAsTheBusTrace) {
  adapter_ = std::make_unique<sim::Adapter>(0x0760);
  adapter_->Connect(std::make_shared<sim::Loopback>());
  ASSERT_TRUE(adapter_->Plug(sim::Mode::kBoot));
  // The id is saved now because Device() names another device after the restart, and the boot
  // device's trace is still needed at the end.
  const host::usb::DeviceId boot = adapter_->Device();
  ASSERT_TRUE(adapter_->WaitDownloads(1, kBoundMs)) << "the firmware download";
  ASSERT_TRUE(adapter_->WaitOperating(kBoundMs)) << "the operating-mode attach";
  const host::usb::DeviceId operating = adapter_->Device();
  EXPECT_EQ(host::usb::Address(operating), 2) << "the restarted adapter is a new device";
  ASSERT_TRUE(host::devmgr::WaitForPort(u"COM1:", kBoundMs)) << "COM1: to appear";
  lynsim::LoopbackReport report;
  HANDLE app = CreateThread(nullptr, 0, AppThread, &report, 0, nullptr);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(WaitForSingleObject(app, kBoundMs), WAIT_OBJECT_0) << "the application to finish";
  CloseHandle(app);
  EXPECT_TRUE(report.ok);
  adapter_->Unplug();
  // Removal ends the transfers still open. Waiting for it before closing the file puts their
  // completions into the capture.
  ASSERT_TRUE(adapter_->WaitGone(kBoundMs)) << "the removal";
  CloseAndRead();

  for (const um::Packet& p : file_.packets) EXPECT_TRUE(p.devnum == 1 || p.devnum == 2) << int(p.devnum);
  CheckAgainstTrace(file_, 1, host::usb::Trace(boot));
  CheckAgainstTrace(file_, 2, host::usb::Trace(operating));

  // What a reader of the capture looks for: the image on the boot device's bulk OUT, vendor
  // requests, the text both ways and the status messages on interrupt IN.
  EXPECT_EQ(Stream(file_, 1, 0x02, 'S').size(), adapter_->Downloads()[0].bytes);
  size_t vendor = 0, status_messages = 0;
  for (const um::Packet& p : file_.packets) {
    // Bits 5 and 6 of the first setup byte give the request type, and 0x40 is vendor. Only
    // submissions are looked at, as completions have no valid setup bytes.
    if (p.devnum == 2 && p.type == 'S' && p.xfer_type == 2 && (p.setup[0] & 0x60) == 0x40) ++vendor;
    // A status message is two bytes, type and value, so reads that ended empty at the removal are
    // not counted.
    if (p.devnum == 2 && p.type == 'C' && p.epnum == 0x83 && p.data.size() == 2) ++status_messages;
  }
  EXPECT_GE(vendor, 3u);
  EXPECT_GE(status_messages, 1u);
  EXPECT_TRUE(Contains(Stream(file_, 2, 0x02, 'S'), kText));
  EXPECT_TRUE(Contains(Stream(file_, 2, 0x81, 'C'), kText));
}

// Removal ends every transfer still open, and the capture has each one's end.
TEST_F(CaptureFileTest, RecordsOfARemovedDeviceAreComplete) {
  adapter_ = std::make_unique<sim::Adapter>(0x0760);
  adapter_->Connect(std::make_shared<sim::Loopback>());
  // Plugged straight into operating mode there is no restart, so the device keeps address 1
  // throughout.
  ASSERT_TRUE(adapter_->Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter_->WaitOperating(kBoundMs));
  const host::usb::DeviceId id = adapter_->Device();
  // The reader's bulk IN and the status thread's interrupt IN wait on the device.
  ASSERT_TRUE(host::usb::WaitTrace(
      id,
      [](const std::vector<host::usb::TraceEntry>& t) {
        bool bulk = false, status = false;
        for (const auto& e : t) {
          // A read that has neither completed nor been cancelled is still waiting. One must be
          // open on each endpoint before the unplug, or the removal would have nothing to end
          // there.
          if (e.completed || e.cancelled) continue;
          bulk |= e.endpoint == 0x81;
          status |= e.endpoint == 0x83;
        }
        return bulk && status;
      },
      kBoundMs))
      << "reads pending on 0x81 and 0x83";
  adapter_->Unplug();
  ASSERT_TRUE(adapter_->WaitGone(kBoundMs));
  CloseAndRead();
  CheckAgainstTrace(file_, 1, host::usb::Trace(id));
  std::map<BYTE, int> ended_by_removal;
  for (const um::Packet& p : file_.packets) {
    if (p.type == 'C' && p.status == um::kEshutdown) ++ended_by_removal[p.epnum];
    // Submissions tried after the removal are refused with ENODEV. Whether there are any depends
    // on timing, so none is demanded.
    if (p.type == 'E') {
      EXPECT_EQ(p.status, um::kEnodev);
    }
  }
  EXPECT_GE(ended_by_removal[0x81], 1);
  EXPECT_GE(ended_by_removal[0x83], 1);
}

}  // namespace
