// lynsim --lyncfg: see lyncfg_scenario.h. Everything here goes through the platform as a user
// or the simulated device's hardware would: the adapters on the bus, the utility as a process,
// and its dialogs through the window system's automation interface.
#include "lyncfg_scenario.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "host/host.h"
#include "host/placement.h"
#include "host/ui.h"
#include "host/usb.h"
#include "lyncfg_bench.h"
#include "lyncfg_parts.h"
#include "stop_signals.h"

namespace lynsim {
namespace {

constexpr char16_t kProgram[] = u"lyncfg.exe";

}  // namespace

namespace lyncfg {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // The \r is in the set because getline leaves it on lines with CRLF ends. For " ab " b is 1 and
  // e is 2, which keeps 2 characters; blank text has npos in b and gives "".
  const size_t b = s.find_first_not_of(" \t\r");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The reverse of Unescape for CR and LF: a mismatch message stays on one line and shows the text
// in the form an expect line takes.
std::string Visible(const std::u16string& s) {
  std::string out;
  for (char c : host::Narrow(s)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

const char* ModeText(BYTE mode) {
  return mode == 0   ? "RS-232"
         : mode == 1 ? "RS-485 2W"
         : mode == 2 ? "RS-422 or RS-485 4W"
                     : "an unknown mode";
}

// ---- the utility's windows ---------------------------------------------------------------------
HWND Active(DWORD process) {
  return host::ui::WaitForProcessWindow(process, kStepMs);
}

// Whatever the utility still shows is closed as a user who gives up would: boxes answered with
// their last button, the warning with its caption's OK, dialogs with Esc. Each box answered is
// told unless `quiet`. Bounded: a box for each of the most ports the utility lists, and some.
void CloseAll(DWORD process, bool quiet) {
  for (int round = 0; round < 300; ++round) {
    HWND h = Active(process);
    WindowInfo w;
    if (!h || !host::ui::GetWindowInfo(h, &w)) return;
    if (w.kind == host::ui::WindowKind::kMessageBox) {
      if (!quiet) std::printf("lynsim: closing: \"%s\" answered\n", Visible(w.message).c_str());
      host::ui::Answer(h, w.buttons.back());
    } else if (w.caption_ok) {
      host::ui::CaptionOk(h);
    } else {
      host::ui::PressKey(h, VK_ESCAPE);
    }
  }
}

}  // namespace lyncfg

int RunLyncfg(const Options& options) {
  using lyncfg::Bench;
  using lyncfg::CloseAll;
  using lyncfg::kStepMs;
  using lyncfg::Pictures;
  const ScenarioOptions& d = options.scenario;
  const LyncfgOptions& o = options.utility;
  const bool quiet = o.terse;
  // Steps on stdout and failures on stderr come out in the order they happened.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At the terminal, Ctrl-C (or SIGTERM) closes the utility and leaves the terminal as it was;
  // a script run keeps the signals' own action.
  if (o.interactive) BlockStopSignals();
  host::Reset();
  host::SetClockSpeed(d.speed);
  host::placement::Enable(true);
  std::string error;
  if (!host::ImportRegFile(d.registry, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", d.registry.c_str(), error.c_str());
    return 1;
  }
  host::SetDebugEcho(d.debug_echo);
  if (!host::usb::InstallClientDriver(u"liblynusb.so")) {
    std::fprintf(stderr, "lynsim: liblynusb.so could not be installed\n");
    return 1;
  }
  Bench bench;
  for (WORD product : d.adapters)
    if (!bench.Plug(product, quiet)) return 1;

  const DWORD process = host::ui::StartProgram(kProgram, u"", &error);
  if (!process) {
    std::fprintf(stderr, "lynsim: cannot start %s: %s\n", host::Narrow(kProgram).c_str(), error.c_str());
    return 1;
  }
  if (!quiet) std::printf("lynsim: lyncfg.exe started; it looks for the adapters for 3 s\n");
  std::fflush(stdout);
  Pictures pictures(o.pictures);
  int rc = 0;
  if (!o.interactive) {
    bool ok;
    if (o.script == "-") {
      ok = lyncfg::RunScript(std::cin, process, &pictures, &bench, quiet);
    } else {
      std::ifstream in(o.script);
      if (!in) std::fprintf(stderr, "lynsim: cannot read %s\n", o.script.c_str());
      ok = in && lyncfg::RunScript(in, process, &pictures, &bench, quiet);
    }
    if (!ok) rc = 1;
    if (host::ui::ProgramRunning(process)) {
      if (ok) std::fprintf(stderr, "lynsim: the script ended while the utility still runs\n");
      rc = 1;
      // The way out may ask "Save configuration settings?" with a single OK, which saves: with
      // every port held by an application first, that save reaches no port and no registry key.
      std::fprintf(stderr,
                   "lynsim: every port is held open while the utility is closed, so that it saves nothing\n");
      bench.HoldAll();
      CloseAll(process, quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      bench.ReleaseAll();
      bench.Report();
    }
  } else {
    auto stop = StopSignals::Start(&error);
    if (!stop) {
      std::fprintf(stderr, "lynsim: %s\n", error.c_str());
      CloseAll(process, quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      rc = 1;
    } else {
      const int code = lyncfg::Interactive(process, &pictures, o.pictures, *stop);
      if (!quiet) std::printf("lynsim: lyncfg.exe ended with %d\n", code);
      if (stop->Stopped()) rc = stop->ExitCode();
    }
  }
  bench.Unplug();
  // What the utility saved, with the ports' active keys gone as at any unplug.
  if (!d.save_registry.empty()) {
    if (host::ExportRegFile(d.save_registry, u"", &error)) {
      if (!quiet) std::printf("lynsim: registry saved to %s\n", d.save_registry.c_str());
    } else {
      std::fprintf(stderr, "lynsim: failed: registry saved to %s (%s)\n", d.save_registry.c_str(),
                   error.c_str());
      rc = 1;
    }
  }
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepMs);
  return rc;
}

}  // namespace lynsim
