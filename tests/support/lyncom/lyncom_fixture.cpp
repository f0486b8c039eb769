#include "lyncom_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lyncom.h"

namespace lyncomtest {

// ---- the adapter's side of the bus -----------------------------------------------------------

std::vector<Command> Commands(host::usb::DeviceId id) {
  std::vector<Command> out;
  for (const host::usb::TraceEntry& e : host::usb::Trace(id)) {
    if (e.kind != host::usb::Kind::kControl || e.setup.bmRequestType != lynex::wire::kVendorRequestOut)
      continue;
    Command c;
    c.request = e.setup.bRequest;
    c.value = e.setup.wValue;
    c.index = e.setup.wIndex;
    c.data = e.data;
    c.completed = e.completed;
    c.status = e.status;
    c.issued_ms = e.issued_ms;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<BYTE>> Records(host::usb::DeviceId id) {
  std::vector<std::vector<BYTE>> out;
  for (const Command& c : Commands(id)) {
    if (c.request == lynex::wire::kCmdPortConfig) out.push_back(c.data);
  }
  return out;
}

std::vector<host::usb::TraceEntry> BulkOuts(host::usb::DeviceId id) {
  std::vector<host::usb::TraceEntry> out;
  for (const host::usb::TraceEntry& e : host::usb::Trace(id)) {
    if (e.kind == host::usb::Kind::kBulk && !e.in) out.push_back(e);
  }
  return out;
}

std::vector<std::pair<BYTE, WORD>> Sequence(const std::vector<Command>& commands) {
  std::vector<std::pair<BYTE, WORD>> out;
  for (const Command& c : commands) out.emplace_back(c.request, c.value);
  return out;
}

// ---- debug capture ---------------------------------------------------------------------------

size_t Count(std::u16string_view text) {
  size_t n = 0;
  for (const auto& m : host::DebugMessages()) n += m == text;
  return n;
}

int Find(std::u16string_view text, size_t from) {
  auto messages = host::DebugMessages();
  for (size_t i = from; i < messages.size(); ++i) {
    if (messages[i] == text) return static_cast<int>(i);
  }
  return -1;
}

size_t Mark() {
  return host::DebugMessages().size();
}

std::vector<std::u16string> Starting(std::u16string_view prefix) {
  std::vector<std::u16string> out;
  for (const auto& m : host::DebugMessages()) {
    if (m.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
  }
  return out;
}

// ---- registry --------------------------------------------------------------------------------

std::u16string ConfigKey(std::u16string_view name) {
  return std::u16string(lynex::kDeviceKey) + u"\\CONFIG\\" + std::u16string(name);
}

// ---- waiting -----------------------------------------------------------------------------------

AppCall::AppCall(std::function<DWORD()> call) {
  thread_ = std::thread([this, call = std::move(call)] {
    const DWORD result = call();
    const DWORD error = GetLastError();
    std::lock_guard<std::mutex> lock(mu_);
    result_ = result;
    error_ = error;
    ended_ = host::Now();
    done_ = true;
    cv_.notify_all();
  });
}

bool AppCall::Done(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return host::WaitFor(cv_, lock, timeout_ms, [&] { return done_; });
}

DWORD AppCall::Result() {
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

DWORD AppCall::Error() {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

ULONGLONG AppCall::EndedAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

AppCall::~AppCall() {
  if (!Done(kBound)) {
    std::fprintf(stderr,
                 "an application call never returned from the stack; giving up on the test program\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  thread_.join();
}

// ---- serial API shorthands ---------------------------------------------------------------------

DCB GetState(HANDLE port) {
  DCB dcb{};
  EXPECT_TRUE(GetCommState(port, &dcb));
  return dcb;
}

BOOL SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant, DWORD write_multiplier,
                 DWORD write_constant) {
  COMMTIMEOUTS t{interval, multiplier, constant, write_multiplier, write_constant};
  return SetCommTimeouts(port, &t);
}

Status GetStatus(HANDLE port) {
  Status s;
  s.ok = ClearCommError(port, &s.errors, &s.stat);
  return s;
}

bool WaitInQueue(HANDLE port, DWORD count, DWORD timeout_ms, DWORD* errors) {
  return WaitCondition(
      [&] {
        Status s = GetStatus(port);
        if (errors) *errors |= s.errors;
        return s.ok && s.stat.cbInQue == count;
      },
      timeout_ms);
}

std::vector<BYTE> Read(HANDLE port, DWORD n) {
  std::vector<BYTE> buffer(n ? n : 1);
  DWORD got = 0;
  if (!ReadFile(port, buffer.data(), n, &got, nullptr)) return {};
  buffer.resize(got);
  return buffer;
}

BOOL Write(HANDLE port, const std::vector<BYTE>& data, DWORD* written) {
  DWORD n = 0;
  BOOL ok = WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  if (written) *written = n;
  return ok;
}

std::vector<BYTE> Pattern(size_t n, unsigned seed) {
  std::vector<BYTE> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(0x20 + (i * 7 + seed * 13 + i / 94) % 94);
  return out;
}

std::vector<BYTE> Payload(const sim::ScriptedPeer& peer) {
  std::vector<BYTE> out;
  for (BYTE b : peer.Received()) {
    if (b != 0x11 && b != 0x13) out.push_back(b);
  }
  return out;
}

// ---- the fixture -------------------------------------------------------------------------------

std::shared_ptr<sim::ScriptedPeer> LivePeer(sim::ScriptedPeerOptions options) {
  auto peer = std::make_shared<sim::ScriptedPeer>(options);
  peer->SetLines({true, true, false, true});
  return peer;
}

void LyncomTest::SetUp() {
  PlatformTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(host::usb::InstallClientDriver(kTransportFile));
  baseline_ = host::GetCounters();
}

void LyncomTest::TearDown() {
  intercept::Disarm();
  for (auto& a : adapters_) a->Unplug();
  for (auto& a : adapters_) EXPECT_TRUE(a->WaitGone(kBound)) << "an adapter's removal did not finish";
  adapters_.clear();
  PlatformTest::TearDown();
}

sim::Adapter* LyncomTest::PlugAdapter(WORD product, std::shared_ptr<sim::Peer> peer,
                                      sim::AdapterOptions options) {
  adapters_.push_back(std::make_unique<sim::Adapter>(product, options));
  sim::Adapter* a = adapters_.back().get();
  a->Connect(peer ? peer : LivePeer());
  EXPECT_TRUE(a->Plug(sim::Mode::kOperating));
  EXPECT_TRUE(a->WaitOperating(kBound)) << "the transport driver did not accept the adapter";
  return a;
}

sim::Adapter* LyncomTest::Plug(WORD product, std::shared_ptr<sim::Peer> peer, sim::AdapterOptions options) {
  const size_t before = host::devmgr::Devices().size();
  sim::Adapter* a = PlugAdapter(product, std::move(peer), options);
  EXPECT_EQ(host::devmgr::Devices().size(), before + 1) << "no port came of the adapter";
  return a;
}

void LyncomTest::Unplug(sim::Adapter* adapter) {
  adapter->Unplug();
  EXPECT_TRUE(adapter->WaitGone(kBound)) << "the adapter's removal did not finish";
}

HANDLE LyncomTest::Open(const std::u16string& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

host::devmgr::Device LyncomTest::Port(const std::u16string& name) {
  host::devmgr::Device d;
  EXPECT_TRUE(host::devmgr::FindDevice(name, &d)) << host::Narrow(name) << " is not active";
  return d;
}

namespace {
ComDeviceContext* ContextOf(const std::u16string& name) {
  host::devmgr::Device d;
  EXPECT_TRUE(host::devmgr::FindDevice(name, &d)) << host::Narrow(name) << " is not active";
  return reinterpret_cast<ComDeviceContext*>(d.context);
}
}  // namespace

HANDLE LyncomTest::RxEventOf(const std::u16string& name) {
  return ContextOf(name)->hRxEvent;
}
HANDLE LyncomTest::TxDoneEventOf(const std::u16string& name) {
  return ContextOf(name)->hTxDoneEvent;
}
HANDLE LyncomTest::TxKickEventOf(const std::u16string& name) {
  return ContextOf(name)->hTxKickEvent;
}
UsbFps* LyncomTest::TransportOf(const std::u16string& name) {
  return ContextOf(name)->pUsbFps;
}
HANDLE LyncomTest::CommEventOf(const std::u16string& name) {
  return TransportCommEvent(TransportOf(name));
}

FARPROC LyncomTest::DriverEntry(const char16_t* name) {
  HMODULE module = LoadLibraryW(kDriverFile);
  EXPECT_NE(module, nullptr);
  if (!module) return nullptr;
  FARPROC f = GetProcAddress(module, name);
  FreeLibrary(module);
  EXPECT_NE(f, nullptr) << host::Narrow(name);
  return f;
}

void PluggedTest::SetUp() {
  LyncomTest::SetUp();
  if (HasFatalFailure()) return;
  peer_ = LivePeer();
  adapter_ = Plug(lynex::kLynex760, peer_);
  ASSERT_FALSE(HasFailure());
  id_ = adapter_->Device();
}

void OpenPortTest::SetUp() {
  PluggedTest::SetUp();
  if (HasFatalFailure() || HasFailure()) return;
  OpenSettled();
}

void OpenPortTest::OpenSettled() {
  port_ = Open();
  ASSERT_NE(port_, INVALID_HANDLE_VALUE) << "COM1: did not open: " << GetLastError();
  const sim::PeerLines lines = peer_->OwnLines();
  const DWORD expected =
      (lines.cts ? MS_CTS_ON : 0) | (lines.dsr ? MS_DSR_ON : 0) | (lines.dcd ? MS_RLSD_ON : 0);
  DWORD modem = 0;
  ASSERT_TRUE(WaitCondition([&] { return GetCommModemStatus(port_, &modem) && modem == expected; }, kBound))
      << "the modem lines never arrived: " << modem;
}

std::unique_ptr<AppCall> OpenPortTest::StartReadFile(DWORD n, DWORD* got) {
  return std::make_unique<AppCall>([this, n, got] {
    std::vector<BYTE> buffer(n);
    DWORD count = 0;
    const BOOL ok = ReadFile(port_, buffer.data(), n, &count, nullptr);
    *got = count;
    return static_cast<DWORD>(ok);
  });
}

std::unique_ptr<AppCall> OpenPortTest::QueueSecondRead(DWORD n) {
  static thread_local bool second_reader = false;
  auto queued = std::make_shared<std::atomic<bool>>(false);
  intercept::Arm();
  intercept::OnCall(intercept::Api::kEnterSection, [queued](const intercept::CallInfo&) {
    if (second_reader) *queued = true;
  });
  auto call = std::make_unique<AppCall>([this, n] {
    second_reader = true;
    const DWORD got = static_cast<DWORD>(Read(port_, n).size());
    second_reader = false;
    return got;
  });
  EXPECT_TRUE(WaitCondition([&] { return queued->load(); }, kBound))
      << "the second read never reached the driver";
  return call;
}

std::string OpenPortTest::Whereabouts() {
  const Status status = GetStatus(port_);
  const sim::FifoState fifo = adapter_->Fifos();
  const sim::AdapterLines seen = peer_->Seen();
  ULONGLONG delivered = 0;
  for (const host::usb::TraceEntry& e : host::usb::Trace(id_)) {
    if (e.kind == host::usb::Kind::kBulk && e.in && e.completed) delivered += e.transferred;
  }
  return "ring " + std::to_string(status.stat.cbInQue) + ", delivered by the bus " +
         std::to_string(delivered) + " of the adapter's " + std::to_string(fifo.rx_bytes) + ", transport " +
         std::to_string(USBPortSatus(TransportOf(), PORT_STATUS_RXCOUNT, 0)) + ", adapter fifo " +
         std::to_string(fifo.rx_level) + (fifo.rx_throttled ? " (throttled)" : "") + ", overruns " +
         std::to_string(fifo.overruns) + ", peer to send " + std::to_string(peer_->QueuedToSend()) +
         ", peer sees rts " + std::to_string(seen.rts) + " dtr " + std::to_string(seen.dtr) +
         ", failed configurations " + std::to_string(Count(u"Set configport0  error:\n"));
}

bool OpenPortTest::StopDone(std::u16string_view message, size_t count) {
  if (!WaitCondition([&] { return Count(message) >= count; }, kBound)) return false;
  DCB dcb{};
  return GetCommState(port_, &dcb);
}

BOOL OpenPortTest::ClosePort() {
  HANDLE h = port_;
  port_ = INVALID_HANDLE_VALUE;
  return CloseHandle(h);
}

void OpenPortTest::TearDown() {
  if (port_ != INVALID_HANDLE_VALUE) ClosePort();
  PluggedTest::TearDown();
}

}  // namespace lyncomtest
