// The fixture stream driver; see stream_fixture.h.
#include "stream_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "host/host.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace streamfixture {
namespace {

struct Open;

// One loopback buffer per device: COM_Write appends at the back and COM_Read takes from the front,
// so bytes written through one open context can be read through another. State::mu guards both
// fields.
struct Device {
  std::vector<BYTE> loop;  // written and not yet read back
  std::set<Open*> opens;   // every open context; they live as long as the device
};

// Kept after its close, as a serial driver's open context is: a call still inside may use it.
struct Open {
  Device* device = nullptr;
  // Set by the first successful COM_Close; a second close of the same context sees it and returns
  // FALSE.
  bool closed = false;
};

struct State {
  std::mutex mu;               // guards everything below; never held across a call out or a hold
  std::condition_variable cv;  // records changed, or the held calls were released
  Config config;
  std::vector<Call> calls;
  // One counter stamps both entries and exits, so overlaps show: if A entered at 1, B entered at 2
  // and A left at 3, B came in while A was still inside.
  std::uint64_t order = 0;
  std::set<Device*> devices;
  // The open contexts of all devices together. COM_Close looks its handle up here before it
  // dereferences it.
  std::set<Open*> opens;
  // Calls waiting in Scope's constructor at this moment, which WaitHeld compares with its count.
  int held = 0;
  bool released = false;         // Release() since the last Configure
  std::uint64_t generation = 0;  // Configure() count: it releases the calls held before it
  int hold_timeouts = 0;
};

State& S() {
  static State* s = new State;  // never destroyed: a test may end with a call still inside
  return *s;
}

// Config::record, readable without the lock on every call.
std::atomic<bool> g_record{true};

// Bounds a hold so that a test that never calls Release does not hang; each expiry is counted in
// hold_timeouts and the call then goes on.
constexpr auto kHoldLimit = std::chrono::seconds(10);

// The predicate runs with the mutex held, so it must read S() directly; calling a locking function
// such as Calls() from it would deadlock.
template <class Pred>
bool WaitUntil(DWORD timeout_ms, Pred pred) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  return host::WaitFor(s.cv, lock, timeout_ms, pred);
}

// Records the call, holds it when the test asked for that, and reports the configured
// failure of its entry point (the last error set) as true.
class Scope {
 public:
  explicit Scope(Call call) {
    // With recording off a call is not logged, held or given a configured failure, and the
    // destructor leaves the state alone too.
    if (!g_record.load(std::memory_order_relaxed)) return;
    recorded_ = true;
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    call.entered = ++s.order;
    call.thread_id = GetCurrentThreadId();
    const Config& c = s.config;
    // A hold_code of 0 matches every control code; the code is compared only for kIOControl.
    const bool hold = c.hold && c.hold_entry == call.entry &&
                      (call.entry != Entry::kIOControl || c.hold_code == 0 || c.hold_code == call.code);
    // Copied before the hold, so a Configure that arrives while this call waits does not change
    // its outcome.
    failure_ = c.failures[static_cast<int>(call.entry)];
    // An index rather than a pointer, because later calls can make the vector reallocate.
    index_ = s.calls.size();
    s.calls.push_back(std::move(call));
    s.cv.notify_all();
    if (hold && !s.released) {
      // Configure clears released again, so a held call that wakes late could miss a Release. The
      // changed generation still frees it: a call held in generation 3 leaves once Configure has
      // made it 4.
      const std::uint64_t generation = s.generation;
      ++s.held;
      s.cv.notify_all();
      // The wait gives up the mutex, so other entry points can be called and recorded while this
      // one is held.
      if (!s.cv.wait_for(lock, kHoldLimit, [&] { return s.released || s.generation != generation; }))
        ++s.hold_timeouts;
      --s.held;
    }
  }
  // Stamps the exit. The entry points declare their lock after the Scope, so it is released before
  // this destructor takes the same non-recursive mutex; declaring them the other way round would
  // deadlock.
  ~Scope() {
    if (!recorded_) return;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (index_ < s.calls.size()) s.calls[index_].left = ++s.order;
    s.cv.notify_all();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool Recorded() const { return recorded_; }
  // Asked after any hold has ended, so the last error is set late, close to the return. A failure
  // configured with error 0 leaves the last error as it was.
  bool Fails() const {
    if (failure_.fail && failure_.error) SetLastError(failure_.error);
    return failure_.fail;
  }
  // Lets the record say what the call returned (COM_Init's context).
  void SetContext(DWORD_PTR context) {
    if (!recorded_) return;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (index_ < s.calls.size()) s.calls[index_].context = context;
  }

 private:
  bool recorded_ = false;
  size_t index_ = 0;
  Failure failure_;
};

Call Make(Entry e, DWORD_PTR context) {
  Call c;
  c.entry = e;
  c.context = context;
  return c;
}

// What a serial driver's COM_Init reads from its active key.
void ReadActiveKey(LPCWSTR path, Call* c) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  DWORD size = sizeof c->client_info;
  // Counts as read only when the stored size matches the field exactly; a shorter value does not
  // pass.
  c->client_info_read = RegQueryValueExW(key, u"ClientInfo", nullptr, &c->client_info_type,
                                         reinterpret_cast<BYTE*>(&c->client_info), &size) == ERROR_SUCCESS &&
                        size == sizeof c->client_info;
  WCHAR name[32] = {};
  // One WCHAR is kept back from the zeroed array, so a name stored without a terminator still
  // ends: at most 62 of the 64 bytes, or 31 characters, are filled. A longer value makes the query
  // fail and c->name is left alone.
  size = sizeof name - sizeof(WCHAR);
  if (RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS)
    c->name = name;
  RegCloseKey(key);
}

// An answer configured for the code wins over the two built-in ones, and any other code succeeds
// with zero bytes. The bytes are gathered under the lock but copied out after it, since the output
// buffer belongs to the caller.
void Answer(Device* d, DWORD code, PBYTE out, DWORD out_length, PDWORD returned) {
  std::vector<BYTE> bytes;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.config.answers.find(code);
    if (it != s.config.answers.end()) {
      bytes = it->second;
    } else if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
      // Answers at once from the loop's state instead of blocking until an event: EV_RXCHAR while
      // bytes are unread, otherwise 0.
      const DWORD events = d->loop.empty() ? 0 : EV_RXCHAR;
      bytes.resize(sizeof events);
      std::memcpy(bytes.data(), &events, sizeof events);
    } else if (code == IOCTL_SERIAL_GET_COMMSTATUS) {
      SERIAL_DEV_STATUS status{};
      status.ComStat.cbInQue = static_cast<DWORD>(d->loop.size());
      bytes.resize(sizeof status);
      std::memcpy(bytes.data(), &status, sizeof status);
    }
  }
  // The copy is cut to the caller's buffer, while *returned gets the answer's full length: an
  // 8-byte answer to a 4-byte buffer copies 4 and reports 8.
  if (out && !bytes.empty()) std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), out_length));
  if (returned) *returned = static_cast<DWORD>(bytes.size());
}

}  // namespace

// Starts a new round of records and frees the calls held in the old one. Devices, open contexts
// and the order counter carry over, so stamps keep rising across rounds.
void Configure(const Config& config) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config = config;
  g_record.store(config.record);
  s.calls.clear();
  s.released = false;
  ++s.generation;
  s.hold_timeouts = 0;
  s.cv.notify_all();
}

// A copy taken under the lock; calls that leave afterwards do not update it.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().calls;
}

std::vector<Call> CallsOf(Entry e) {
  std::vector<Call> all = Calls();
  all.erase(std::remove_if(all.begin(), all.end(), [&](const Call& c) { return c.entry != e; }), all.end());
  return all;
}

// Calls are recorded on entry, so this can return true while the counted calls are still inside or
// held.
bool WaitCalls(Entry e, size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] {
    return static_cast<size_t>(std::count_if(S().calls.begin(), S().calls.end(),
                                             [&](const Call& c) { return c.entry == e; })) >= count;
  });
}

bool WaitHeld(size_t count, DWORD timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return static_cast<size_t>(S().held) >= count; });
}

// Stays in force until the next Configure: later calls that match the hold pass straight through.
void Release() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.released = true;
  s.cv.notify_all();
}

int HoldTimeouts() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().hold_timeouts;
}

// Falls when COM_Deinit succeeds, so a test can check that each COM_Init was undone.
size_t LiveDevices() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().devices.size();
}

}  // namespace streamfixture

using streamfixture::Entry;
using streamfixture::S;
using streamfixture::Scope;

FIXTURE_EXPORT BOOL DllMain(HMODULE, DWORD, LPVOID) {
  return TRUE;
}

FIXTURE_EXPORT DWORD_PTR COM_Init(LPCWSTR ActiveKey, LPCVOID BusContext) {
  streamfixture::Call c = streamfixture::Make(Entry::kInit, 0);
  c.active_key = ActiveKey ? ActiveKey : u"";
  // Done before the Scope exists, so the key is read without the lock and before any hold or
  // configured failure.
  streamfixture::ReadActiveKey(ActiveKey, &c);
  Scope scope(std::move(c));
  if (scope.Fails()) return 0;
  auto* d = new streamfixture::Device;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().devices.insert(d);
  }
  const auto context = reinterpret_cast<DWORD_PTR>(d);
  // The record was made before the device existed, so its context is filled in here; after a
  // configured failure it stays 0.
  scope.SetContext(context);
  return context;
}

// The open contexts go with the device.
FIXTURE_EXPORT BOOL COM_Deinit(DWORD_PTR DeviceContext) {
  Scope scope(streamfixture::Make(Entry::kDeinit, DeviceContext));
  auto* d = reinterpret_cast<streamfixture::Device*>(DeviceContext);
  std::lock_guard<std::mutex> lock(S().mu);
  // The handle is looked up before it is dereferenced, so an unknown or already removed device
  // gives FALSE. A failure configured for this entry is not consulted.
  if (!S().devices.erase(d)) return FALSE;
  for (streamfixture::Open* o : d->opens) {
    S().opens.erase(o);
    delete o;
  }
  delete d;
  return TRUE;
}

FIXTURE_EXPORT DWORD_PTR COM_Open(DWORD_PTR DeviceContext, DWORD AccessCode, DWORD ShareMode) {
  streamfixture::Call c = streamfixture::Make(Entry::kOpen, DeviceContext);
  c.access = AccessCode;
  c.share = ShareMode;
  Scope scope(std::move(c));
  // Checked before anything is allocated, so a configured failure leaves no open context behind.
  if (scope.Fails()) return 0;
  auto* d = reinterpret_cast<streamfixture::Device*>(DeviceContext);
  auto* o = new streamfixture::Open{d};
  std::lock_guard<std::mutex> lock(S().mu);
  d->opens.insert(o);
  S().opens.insert(o);
  return reinterpret_cast<DWORD_PTR>(o);
}

FIXTURE_EXPORT BOOL COM_Close(DWORD_PTR OpenContext) {
  Scope scope(streamfixture::Make(Entry::kClose, OpenContext));
  if (scope.Fails()) return FALSE;
  auto* o = reinterpret_cast<streamfixture::Open*>(OpenContext);
  std::lock_guard<std::mutex> lock(S().mu);
  if (!S().opens.count(o) || o->closed) return FALSE;
  // Only marked here; COM_Deinit frees the memory.
  o->closed = true;
  return TRUE;
}

FIXTURE_EXPORT DWORD COM_Read(DWORD_PTR OpenContext, LPVOID Buffer, DWORD Count) {
  streamfixture::Call c = streamfixture::Make(Entry::kRead, OpenContext);
  c.out = Buffer;
  c.out_length = Count;
  Scope scope(std::move(c));
  if (scope.Fails()) return 0xFFFFFFFFu;
  auto* o = reinterpret_cast<streamfixture::Open*>(OpenContext);
  std::lock_guard<std::mutex> lock(S().mu);
  std::vector<BYTE>& loop = o->device->loop;
  // Never waits for data: with 3 bytes in the loop a Count of 8 returns 3, and an empty loop
  // returns 0. A null Buffer takes nothing out.
  const DWORD n = Buffer ? std::min<DWORD>(Count, static_cast<DWORD>(loop.size())) : 0;
  if (n) std::memcpy(Buffer, loop.data(), n);
  loop.erase(loop.begin(), loop.begin() + n);
  return n;
}

FIXTURE_EXPORT DWORD COM_Write(DWORD_PTR OpenContext, LPCVOID Buffer, DWORD Count) {
  streamfixture::Call c = streamfixture::Make(Entry::kWrite, OpenContext);
  c.in = Buffer;
  c.in_length = Count;
  // Copied before the Scope, because the record outlives the call and the caller's buffer may not;
  // c.in keeps only the address.
  if (Buffer) c.in_data.assign(static_cast<const BYTE*>(Buffer), static_cast<const BYTE*>(Buffer) + Count);
  Scope scope(std::move(c));
  if (scope.Fails()) return 0xFFFFFFFFu;
  auto* o = reinterpret_cast<streamfixture::Open*>(OpenContext);
  std::lock_guard<std::mutex> lock(S().mu);
  if (Buffer)
    o->device->loop.insert(o->device->loop.end(), static_cast<const BYTE*>(Buffer),
                           static_cast<const BYTE*>(Buffer) + Count);
  return Count;
}

FIXTURE_EXPORT BOOL COM_IOControl(DWORD_PTR OpenContext, DWORD Code, PBYTE In, DWORD InLength, PBYTE Out,
                                  DWORD OutLength, PDWORD Returned) {
  streamfixture::Call c = streamfixture::Make(Entry::kIOControl, OpenContext);
  c.code = Code;
  c.in = In;
  c.in_length = InLength;
  if (In) c.in_data.assign(In, In + InLength);
  c.out = Out;
  c.out_length = OutLength;
  c.returned = Returned;
  Scope scope(std::move(c));
  if (scope.Fails()) return FALSE;
  // With recording off, Out and *Returned stay untouched and the state lock is not taken.
  if (!scope.Recorded()) return TRUE;
  streamfixture::Answer(reinterpret_cast<streamfixture::Open*>(OpenContext)->device, Code, Out, OutLength,
                        Returned);
  return TRUE;
}

FIXTURE_EXPORT DWORD COM_PowerUp(DWORD_PTR DeviceContext) {
  // The named Scope lives until the return, so this call can be held like the others; a configured
  // failure does not change the result.
  Scope scope(streamfixture::Make(Entry::kPowerUp, DeviceContext));
  return 1;
}

FIXTURE_EXPORT DWORD COM_PowerDown(DWORD_PTR DeviceContext) {
  Scope scope(streamfixture::Make(Entry::kPowerDown, DeviceContext));
  return 1;
}

// The same driver under a second prefix, for tests of names with another prefix.
FIXTURE_EXPORT DWORD_PTR LYN_Init(LPCWSTR ActiveKey, LPCVOID BusContext) {
  // Forwarding shares the devices and the records, so calls under either prefix appear under the
  // same Entry values.
  return COM_Init(ActiveKey, BusContext);
}
FIXTURE_EXPORT BOOL LYN_Deinit(DWORD_PTR DeviceContext) {
  return COM_Deinit(DeviceContext);
}
FIXTURE_EXPORT DWORD_PTR LYN_Open(DWORD_PTR DeviceContext, DWORD AccessCode, DWORD ShareMode) {
  return COM_Open(DeviceContext, AccessCode, ShareMode);
}
FIXTURE_EXPORT BOOL LYN_Close(DWORD_PTR OpenContext) {
  return COM_Close(OpenContext);
}
FIXTURE_EXPORT DWORD LYN_Read(DWORD_PTR OpenContext, LPVOID Buffer, DWORD Count) {
  return COM_Read(OpenContext, Buffer, Count);
}
FIXTURE_EXPORT DWORD LYN_Write(DWORD_PTR OpenContext, LPCVOID Buffer, DWORD Count) {
  return COM_Write(OpenContext, Buffer, Count);
}
FIXTURE_EXPORT BOOL LYN_IOControl(DWORD_PTR OpenContext, DWORD Code, PBYTE In, DWORD InLength, PBYTE Out,
                                  DWORD OutLength, PDWORD Returned) {
  return COM_IOControl(OpenContext, Code, In, InLength, Out, OutLength, Returned);
}
FIXTURE_EXPORT DWORD LYN_PowerUp(DWORD_PTR DeviceContext) {
  return COM_PowerUp(DeviceContext);
}
FIXTURE_EXPORT DWORD LYN_PowerDown(DWORD_PTR DeviceContext) {
  return COM_PowerDown(DeviceContext);
}
