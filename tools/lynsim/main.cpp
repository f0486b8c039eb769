// lynsim: boots the simulated device's platform and runs a scenario on it.
//
// The default scenario installs the USB transport driver with the bus, plugs a Lynex 760 that
// still runs its boot code and a loopback plug on its line, and shows, through the drivers'
// own debug output, what a device would log: identification, firmware download, restart, the
// operating-mode attach and the binding of the serial driver. Then the port appears as COM1:,
// a small application (its lines start with "app: ") opens it through the serial API, sends a
// text round the loopback plug and reads it back; the adapter is unplugged, and lynsim waits
// for the removal and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/usb.h"
#include "loopback_app.h"
#include "lyncfg_scenario.h"
#include "sim/adapter.h"

namespace {

constexpr DWORD kStepTimeoutMs = 30000;  // platform ms for each step of the scenario
constexpr char16_t kPortName[] = u"COM1:";
constexpr char kText[] = "Hello through COM1:, the Lynex 760 and a loopback plug\r\n";

struct AppRun {
  lynsim::LoopbackReport report;
};

DWORD AppThread(LPVOID parameter) {
  static_cast<AppRun*>(parameter)->report = lynsim::RunLoopbackApp(kPortName, kText);
  return 0;
}

// Runs the application on a thread of the simulated device; false when it did not finish in
// time (the unplug that follows then ends whatever call it is blocked in).
bool RunApp(AppRun* run, HANDLE* thread) {
  *thread = CreateThread(nullptr, 0, AppThread, run, 0, nullptr);
  if (!*thread) return false;
  return WaitForSingleObject(*thread, kStepTimeoutMs) == WAIT_OBJECT_0;
}

void Usage() {
  std::printf(
      "usage: lynsim [--speed FACTOR] [--registry FILE] [--quiet] [--help]\n"
      "\n"
      "Boots the simulated platform from FILE (default: platform.reg of the source tree),\n"
      "installs liblynusb.so with the USB bus driver, plugs a Lynex 760 in boot mode with a\n"
      "loopback plug on its line and follows it through the firmware download, its restart\n"
      "and the operating-mode attach. A small application (lines marked \"app:\") then opens\n"
      "COM1: through the serial API, sets 115200 8N1 with RTS/CTS, sends a text round the\n"
      "loopback plug, reads it back and closes the port; lynsim unplugs the adapter and\n"
      "waits for the removal.\n"
      "\n"
      "  --speed FACTOR   platform clock speed against real time (default 2.0)\n"
      "  --registry FILE  the platform image's registry, in .reg format\n"
      "  --quiet          do not echo the drivers' debug output\n"
      "  --lyncfg         the configuration utility's scenario instead (--lyncfg --help)\n"
      "  --help           this text\n");
}

bool Step(bool ok, const char* what) {
  if (ok) {
    std::printf("lynsim: %s\n", what);
  } else {
    std::fprintf(stderr, "lynsim: failed: %s\n", what);
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (lynsim::WantsLyncfg(argc, argv)) return lynsim::RunLyncfg(argc, argv);
  std::string reg = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  double speed = 2.0;
  bool echo = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--registry" && i + 1 < argc) {
      reg = argv[++i];
    } else if (a == "--speed" && i + 1 < argc) {
      char* end = nullptr;
      speed = std::strtod(argv[++i], &end);
      if (!end || *end || speed <= 0) {
        std::fprintf(stderr, "lynsim: --speed needs a positive number\n");
        return 2;
      }
    } else if (a == "--quiet") {
      echo = false;
    } else {
      std::fprintf(stderr, "lynsim: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    }
  }

  host::Reset();
  host::SetClockSpeed(speed);
  std::string error;
  if (!host::ImportRegFile(reg, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", reg.c_str(), error.c_str());
    return 1;
  }
  std::printf("lynsim: platform booted from %s (clock x%.1f)\n", reg.c_str(), speed);
  host::SetDebugEcho(echo);

  if (!Step(host::usb::InstallClientDriver(u"liblynusb.so"),
            "liblynusb.so installed with the USB bus driver"))
    return 1;

  int rc = 0;
  {
    sim::Adapter adapter(0x0760);
    adapter.Connect(std::make_shared<sim::Loopback>());
    if (!Step(adapter.Plug(sim::Mode::kBoot), "Lynex 760 plugged in boot mode")) return 1;
    bool ok =
        Step(adapter.WaitDownloads(1, kStepTimeoutMs), "firmware download received by the adapter") &&
        Step(adapter.Downloads()[0].result == sim::DownloadResult::kAccepted, "adapter accepted its image") &&
        Step(adapter.WaitOperating(kStepTimeoutMs), "adapter restarted and attached in operating mode") &&
        Step(host::devmgr::WaitForPort(kPortName, kStepTimeoutMs), "the port appeared as COM1:");
    AppRun run;
    HANDLE app = nullptr;
    if (ok) {
      ok = Step(RunApp(&run, &app), "the application finished") &&
           Step(run.report.ok, "the application read its text back through the loopback plug");
    }
    adapter.Unplug();
    ok = Step(adapter.WaitGone(kStepTimeoutMs), "adapter unplugged and its removal finished") && ok;
    if (app) {
      WaitForSingleObject(app, kStepTimeoutMs);
      CloseHandle(app);
    }
    if (!ok) rc = 1;
  }
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepTimeoutMs);
  return rc;
}
