// Adapters of three models plugged and unplugged at random moments while applications read,
// write, wait for comm events and send control requests on their ports: every call returns,
// every removal finishes, and every handle, thread and allocation is given back.
#include <atomic>
#include <random>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

constexpr int kCyclesPerAdapter = 25;
constexpr double kStressClockSpeed = 100.0;
// Platform ms at the stress clock: several real seconds, for a loaded machine under a sanitizer.
constexpr DWORD kStressBound = 800000;
constexpr int kMaxCallsPerThread = 3000;  // bounds an application thread that never sees the removal

std::atomic<long> g_calls{0};  // application calls made, for the log

bool Gone(DWORD error) {
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
}

// The port the device manager lists for this adapter model, empty while there is none.
std::u16string PortOfModel(WORD product) {
  for (const host::devmgr::Device& d : host::devmgr::Devices()) {
    DWORD pid = 0;
    if (!d.removing && ReadDword(d.active_key, u"USBPID", &pid) && pid == product) return d.legacy_name;
  }
  return u"";
}

// One application thread's loop of calls of one kind, until the port is gone.
DWORD Application(HANDLE port, int kind, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<BYTE> buffer(3000);
  for (int i = 0; i < kMaxCallsPerThread; ++i) {
    DWORD n = 0;
    BOOL ok = TRUE;
    switch (kind) {
      case 0: ok = ReadFile(port, buffer.data(), 1 + rng() % 2000, &n, nullptr); break;
      case 1: ok = WriteFile(port, buffer.data(), 1 + rng() % 1500, &n, nullptr); break;
      case 2: {
        // One wait for an event that never comes, already under way when the port goes: the
        // transport loses a close that meets a wait just as it starts (see the comm-event tests).
        DWORD events = 0;
        ok = SetCommMask(port, EV_POWER) && WaitCommEvent(port, &events, nullptr);
        if (ok) continue;
        return 0;
      }
      default: {
        DCB dcb{};
        DWORD value = 0;
        switch (rng() % 8) {
          case 0:
            ok = GetCommState(port, &dcb);
            if (ok) {
              static const DWORD kRates[] = {9600, 115200, 921600, 31250};
              dcb.BaudRate = kRates[rng() % 4];
              dcb.fRtsControl = rng() % 2 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
              dcb.fInX = rng() % 2;
              ok = SetCommState(port, &dcb);
            }
            break;
          case 1: ok = ClearCommError(port, &value, nullptr); break;
          case 2: ok = GetCommModemStatus(port, &value); break;
          case 3: ok = PurgeComm(port, rng() % 16); break;
          case 4: ok = EscapeCommFunction(port, rng() % 2 ? SETDTR : CLRBREAK); break;
          case 5: ok = TransmitCommChar(port, 'x'); break;
          case 6: ok = SetTimeouts(port, rng() % 2 ? 0 : MAXDWORD, 0, rng() % 30, 0, rng() % 50); break;
          default: {
            DWORD mode = rng() % 4;
            ok = DeviceIoControl(port, lynex::IOCTL_LYN_SET_INTERFACE, &mode, sizeof mode, nullptr, 0,
                                 nullptr, nullptr);
            break;
          }
        }
      }
    }
    ++g_calls;
    if (!ok && Gone(GetLastError())) return 0;
  }
  return 0;
}

class StressTest : public LyncomTest {};

TEST_F(StressTest, RandomUnplugsDuringApplicationCalls) {
  host::SetClockSpeed(kStressClockSpeed);
  const WORD kModels[] = {lynex::kLynex720, lynex::kLynex740, lynex::kLynex760};
  std::atomic<int> failures{0};
  std::atomic<int> opened{0};

  auto worker = [&](int index) {
    const WORD product = kModels[index];
    std::mt19937 rng(4242 + index);
    sim::Adapter adapter(product);
    auto peer = LivePeer();
    adapter.Connect(peer);
    for (int cycle = 0; cycle < kCyclesPerAdapter && failures == 0; ++cycle) {
      if (!adapter.Plug(sim::Mode::kOperating)) {
        ++failures;
        break;
      }
      const int plan = static_cast<int>(rng() % 6);
      if (plan == 0) {
        // Gone again before (or while) the attach runs.
        Sleep(rng() % 1600);
        adapter.Unplug();
      } else {
        if (!adapter.WaitOperating(kStressBound)) {
          ADD_FAILURE() << "attach did not finish, cycle " << cycle;
          ++failures;
          break;
        }
        const std::u16string name = PortOfModel(product);
        HANDLE port = name.empty() ? INVALID_HANDLE_VALUE : Open(name);
        std::vector<std::unique_ptr<AppCall>> calls;
        std::vector<int> kinds;
        if (port != INVALID_HANDLE_VALUE) {
          ++opened;
          SetTimeouts(port, 0, 0, rng() % 2 ? 0 : 40, 0, rng() % 2 ? 0 : 60);
          for (int kind = 0; kind < 4; ++kind) {
            if (kind < plan || kind == 0) {
              const unsigned seed = static_cast<unsigned>(rng());
              calls.push_back(
                  std::make_unique<AppCall>([port, kind, seed] { return Application(port, kind, seed); }));
              kinds.push_back(kind);
            }
          }
          peer->Inject(Pattern(rng() % 20000, cycle));
          peer->SetLines({rng() % 2 == 0, rng() % 2 == 0, false, rng() % 2 == 0});
        }
        Sleep(rng() % 800);
        if (port != INVALID_HANDLE_VALUE && plan >= 3 &&
            !host::WaitForWaiters(CommEventOf(name), 1, kStressBound)) {
          ADD_FAILURE() << "the comm-event wait never began, cycle " << cycle;
          ++failures;
        }
        std::unique_ptr<AppCall> closer;
        if (port != INVALID_HANDLE_VALUE && plan == 5) {
          closer = std::make_unique<AppCall>([port] { return static_cast<DWORD>(CloseHandle(port)); });
        }
        adapter.Unplug();
        for (size_t i = 0; i < calls.size(); ++i) {
          if (!calls[i]->Done(kStressBound)) {
            ADD_FAILURE() << "an application call of kind " << kinds[i] << " outlived the removal, model "
                          << std::hex << product << std::dec << ", cycle " << cycle << ", plan " << plan;
            ++failures;
          }
        }
        if (closer) {
          if (!closer->Done(kStressBound)) ++failures;
        } else if (port != INVALID_HANDLE_VALUE) {
          CloseHandle(port);
        }
      }
      if (!adapter.WaitGone(kStressBound)) {
        ADD_FAILURE() << "removal did not finish, cycle " << cycle << " plan " << plan;
        ++failures;
      }
    }
  };

  const ULONGLONG start = host::Now();
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(worker, i);
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(opened.load(), 0);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  std::printf("stress: %d cycles, %d ports opened, %ld application calls, in %llu platform ms\n",
              3 * kCyclesPerAdapter, opened.load(), g_calls.load(),
              static_cast<unsigned long long>(host::Now() - start));
  host::SetClockSpeed(lyntest::kTestClockSpeed);  // the baseline check's bound is meant for the test clock
  EXPECT_TRUE(WaitForBaseline(kBound)) << host::ToString(host::GetCounters());
}

}  // namespace
}  // namespace lyncomtest
