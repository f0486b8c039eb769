// What the serial driver's tests share: a platform booted from platform.reg with liblynusb.so
// installed, simulated adapters to plug (the transport driver then loads liblyncom.so, which
// activates the port with the device manager), ports opened by name through the device manager,
// and small readers of what the stack leaves behind: the adapter's commands on the bus, the
// debug capture, the registry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host/devmgr.h"
#include "host/host.h"
#include "host/usb.h"
#include "intercept.h"
#include "lynex.h"
#include "platform.h"
#include "registry.h"
#include "sim/adapter.h"
#include "sim/peer.h"
#include "transport.h"
#include "transport_peek.h"

namespace lyncomtest {

// Platform ms that any wait on the stack may take before a test gives up on it: many real
// seconds at the test clock, for a loaded machine under a sanitizer.
constexpr DWORD kBound = 30000;

inline constexpr const char16_t* kCom1 = u"COM1:";
inline constexpr const char16_t* kDriverFile = u"liblyncom.so";
inline constexpr const char16_t* kTransportFile = u"liblynusb.so";
inline constexpr const char16_t* kActive1 = u"Drivers\\Active\\01";  // the first activated device

// ---- the adapter's side of the bus -----------------------------------------------------------
// A device command as it went to the adapter: a vendor request on the default pipe.
struct Command {
  BYTE request = 0;
  WORD value = 0;  // as on the wire: one-byte values sign-extended
  WORD index = 0;
  std::vector<BYTE> data;
  bool completed = false;
  DWORD status = 0;
  ULONGLONG issued_ms = 0;
};
std::vector<Command> Commands(host::usb::DeviceId id);
// The records of the port-configuration commands (5), oldest first.
std::vector<std::vector<BYTE>> Records(host::usb::DeviceId id);
// Bulk OUT transfers, in issue order.
std::vector<host::usb::TraceEntry> BulkOuts(host::usb::DeviceId id);
// (request, value) of each command, for comparing sequences.
std::vector<std::pair<BYTE, WORD>> Sequence(const std::vector<Command>& commands);

// ---- debug capture ---------------------------------------------------------------------------
size_t Count(std::u16string_view text);
inline bool Has(std::u16string_view text) {
  return Count(text) > 0;
}
// Index of the first message equal to text at or after `from`; -1 when none.
int Find(std::u16string_view text, size_t from = 0);
// Messages captured so far (a mark for Find).
size_t Mark();
// Every message that starts with the prefix, in order.
std::vector<std::u16string> Starting(std::u16string_view prefix);

// ---- registry (below HKEY_LOCAL_MACHINE) -----------------------------------------------------
using lyntest::DeleteValue;
using lyntest::HasValue;
using lyntest::KeyExists;
using lyntest::ReadDword;
using lyntest::WriteDword;
using lyntest::WriteSz;
// "Drivers\USB\ClientDrivers\LYN_7x0\CONFIG\<name>"
std::u16string ConfigKey(std::u16string_view name);

// ---- waiting -----------------------------------------------------------------------------------
// Bounded wait (platform ms) on a condition that has no event of its own.
using lyntest::WaitCondition;

// An application call that may block inside the stack, run on a thread of its own.
class AppCall {
 public:
  explicit AppCall(std::function<DWORD()> call);
  // Waits (platform ms) for the call to return.
  bool Done(DWORD timeout_ms = kBound);
  DWORD Result();       // what the call returned (after Done)
  DWORD Error();        // its thread's last error right after it returned
  ULONGLONG EndedAt();  // platform clock when it returned
  // Joins. A call that has not returned within kBound more ends the test program with a
  // message: nothing else could free its thread.
  ~AppCall();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool done_ = false;
  DWORD result_ = 0;
  DWORD error_ = 0;
  ULONGLONG ended_ = 0;
  std::thread thread_;
};

// ---- serial API shorthands ---------------------------------------------------------------------
DCB GetState(HANDLE port);
BOOL SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant, DWORD write_multiplier = 0,
                 DWORD write_constant = 0);
// ClearCommError: the error word and the status.
struct Status {
  BOOL ok = FALSE;
  DWORD errors = 0;
  COMSTAT stat{};
};
Status GetStatus(HANDLE port);
// Waits until the receive queue holds exactly `count` bytes; the errors seen meanwhile are
// added to *errors when it is given.
bool WaitInQueue(HANDLE port, DWORD count, DWORD timeout_ms = kBound, DWORD* errors = nullptr);
// ReadFile of up to n bytes; what it returned (empty when it failed).
std::vector<BYTE> Read(HANDLE port, DWORD n);
BOOL Write(HANDLE port, const std::vector<BYTE>& data, DWORD* written = nullptr);
// Printable bytes, never XON, XOFF or NUL.
std::vector<BYTE> Pattern(size_t n, unsigned seed = 1);
// What the peer received, without the XON and XOFF characters the adapter's own receive flow
// control sent it.
std::vector<BYTE> Payload(const sim::ScriptedPeer& peer);

// ---- the fixture -------------------------------------------------------------------------------
// A scripted peer with its modem lines up (CTS, DSR and DCD on), as a connected device would be.
std::shared_ptr<sim::ScriptedPeer> LivePeer(sim::ScriptedPeerOptions options = {});

class LyncomTest : public lyntest::PlatformTest {
 protected:
  // Fresh platform from platform.reg, liblynusb.so installed, counters taken as the baseline.
  void SetUp() override;
  // Closes what the test left open, unplugs every adapter and waits for its removal; then the
  // platform's counters must be back at the baseline.
  void TearDown() override;

  // Plugs an adapter in operating mode with `peer` on its line (none: a live scripted peer) and
  // waits until the transport driver has accepted it; no port needs to come of it.
  sim::Adapter* PlugAdapter(WORD product = lynex::kLynex760, std::shared_ptr<sim::Peer> peer = nullptr,
                            sim::AdapterOptions options = {});
  // As PlugAdapter, and the adapter's port is active with the device manager afterwards.
  sim::Adapter* Plug(WORD product = lynex::kLynex760, std::shared_ptr<sim::Peer> peer = nullptr,
                     sim::AdapterOptions options = {});
  // Unplugs and waits until the removal has finished.
  void Unplug(sim::Adapter* adapter);

  // CreateFileW for reading and writing, as applications open a port.
  static HANDLE Open(const std::u16string& name = kCom1);

  // The device manager's record of an active port.
  static host::devmgr::Device Port(const std::u16string& name = kCom1);
  // The events of an active port that a test lines a waiter up on: the driver's own and the
  // transport's comm-event wait; and the port's transport handle.
  static HANDLE RxEventOf(const std::u16string& name = kCom1);
  static HANDLE TxDoneEventOf(const std::u16string& name = kCom1);
  static HANDLE TxKickEventOf(const std::u16string& name = kCom1);
  static UsbFps* TransportOf(const std::u16string& name = kCom1);
  static HANDLE CommEventOf(const std::u16string& name = kCom1);

  // An entry point of the serial driver module, for the few calls no application can make
  // (a buffer the device manager would already have refused). The module stays loaded while
  // a port is active.
  static FARPROC DriverEntry(const char16_t* name);
  template <class F>
  static F Entry(const char16_t* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(DriverEntry(name)));
  }

  std::vector<std::unique_ptr<sim::Adapter>> adapters_;
};

// A Lynex 760 with a live scripted peer on its line; COM1: active.
class PluggedTest : public LyncomTest {
 protected:
  void SetUp() override;

  sim::Adapter* adapter_ = nullptr;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  host::usb::DeviceId id_ = 0;
};

// And COM1: open, with the modem lines the adapter reports at the open already taken in (so that
// their arrival is no comm event of a test's).
class OpenPortTest : public PluggedTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens COM1: and waits until the transport shows the peer's modem lines.
  void OpenSettled();
  // Closes the port (TearDown then leaves it).
  BOOL ClosePort();
  // Waits until the receive pump has printed the message of a flow-control stop `count` times
  // and has carried the stop out: it does so under the lock that also serialises the port's
  // configuration, so a DCB request returns only after the stop is complete.
  bool StopDone(std::u16string_view message, size_t count = 1);
  // ReadFile of up to `n` bytes on a thread of its own; its result is what ReadFile returned,
  // and the count it gave lands in *got.
  std::unique_ptr<AppCall> StartReadFile(DWORD n, DWORD* got);
  // Starts a read of `n` bytes on a thread of its own behind a read that waits already, and
  // returns once it has passed the port's open check and reached the driver's read lock, where
  // it waits for the first read to leave. Arms the interception (TearDown disarms it).
  std::unique_ptr<AppCall> QueueSecondRead(DWORD n);
  // Where the received bytes are, for a failure message: the port's ring, the transport's ring,
  // the adapter's FIFO, what the peer still has to send, and the line states.
  std::string Whereabouts();

  HANDLE port_ = INVALID_HANDLE_VALUE;
};

}  // namespace lyncomtest
