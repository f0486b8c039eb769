// lynsim: boots the simulated device's platform and runs a scenario on it.
//
// The default scenario installs the USB transport driver with the bus, plugs a Lynex 760 that
// still runs its boot code and shows, through the drivers' own debug output, what a device
// would log: identification, firmware download, restart, the operating-mode attach and the
// binding of the serial driver (once that driver exists); then it unplugs the adapter, waits
// for the removal and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "host/usb.h"
#include "sim/adapter.h"

namespace {

constexpr DWORD kStepTimeoutMs = 30000;  // platform ms for each step of the scenario

void Usage() {
  std::printf(
      "usage: lynsim [--speed FACTOR] [--registry FILE] [--quiet] [--help]\n"
      "\n"
      "Boots the simulated platform from FILE (default: platform.reg of the source tree),\n"
      "installs liblynusb.so with the USB bus driver, plugs a Lynex 760 in boot mode and\n"
      "follows it through the firmware download, its restart and the operating-mode attach;\n"
      "then unplugs it and waits for the removal.\n"
      "\n"
      "  --speed FACTOR   platform clock speed against real time (default 2.0)\n"
      "  --registry FILE  the platform image's registry, in .reg format\n"
      "  --quiet          do not echo the drivers' debug output\n"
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
        Step(adapter.WaitOperating(kStepTimeoutMs), "adapter restarted and attached in operating mode");
    if (ok) {
      adapter.Unplug();
      ok = Step(adapter.WaitGone(kStepTimeoutMs), "adapter unplugged and its removal finished");
    }
    if (!ok) rc = 1;
  }
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepTimeoutMs);
  return rc;
}
