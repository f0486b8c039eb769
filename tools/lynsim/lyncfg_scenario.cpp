// lynsim --lyncfg: see lyncfg_scenario.h. Everything here goes through the platform as a user
// or the simulated device's hardware would: the adapters on the bus, the utility as a process,
// and its dialogs through the window system's automation interface.
#include "lyncfg_scenario.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/ui.h"
#include "host/usb.h"
#include "lyncfg_bench.h"
#include "lyncfg_parts.h"
#include "models.h"
#include "stop_signals.h"

namespace lynsim {
namespace {

constexpr char16_t kProgram[] = u"lyncfg.exe";

struct Options {
  std::string registry = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  double speed = 5.0;
  bool echo = false;
  bool quiet = false;
  std::vector<WORD> adapters = {0x0760, 0x0720, 0x0740};
  std::string script;  // "-": standard input
  bool interactive = false;
  std::string pictures;  // directory for the pictures of what was shown, empty for none
};

void Usage() {
  std::printf(
      "usage: lynsim --lyncfg [--adapters LIST] [--script FILE | --interactive] [--pictures DIR]\n"
      "              [--speed FACTOR] [--registry FILE] [--echo] [--quiet]\n"
      "\n"
      "Boots the simulated platform, plugs the adapters of LIST (default 760,720,740: COM1:,\n"
      "COM2:, COM3:) with the drivers loaded, and runs the configuration utility lyncfg.exe.\n"
      "The device manager names the ports COM1: to COM9: in the order plugged, the tenth COM0:\n"
      "(lyncfg lists it as COM10:), and from the eleventh on gives only the device names\n"
      "$device\\COM10, $device\\COM11 ... (lyncfg names them COM11:, COM12: ...).\n"
      "\n"
      "  --script FILE    drives the utility with the actions of FILE (- for standard input):\n"
      "                     select NAME: TEXT     pick an item of the combo box NAME\n"
      "                     click NAME            press a button (or check box)\n"
      "                     check NAME: on|off    set a check box\n"
      "                     key enter|esc|tab|backtab|space|up|down\n"
      "                     close | captionok     the caption's close box or OK button\n"
      "                     answer ok|cancel|yes|no|abort|retry|ignore   a message box\n"
      "                     expect-box TEXT       the message box shown says TEXT\n"
      "                     expect NAME: TEXT     the control NAME shows TEXT\n"
      "                     picture FILE          the SVG picture of the window shown\n"
      "                     wait-exit CODE        the utility ends with CODE\n"
      "                   and on the hardware side:\n"
      "                     expect-adapter N: TEXT  the adapter plugged N-th (from 1) runs the\n"
      "                                           interface TEXT: RS-232, RS-485 2W, RS-422 or\n"
      "                                           RS-485 4W (the last two are one mode on the\n"
      "                                           adapter, so either text matches either)\n"
      "                     hold PORT             an application opens PORT and holds it open\n"
      "                     release PORT          ... and closes it\n"
      "                     replug N              the adapter plugged N-th is unplugged and\n"
      "                                           plugged again (a hold of its port is\n"
      "                                           released first)\n"
      "                   NAME is a control's text (Save, Apply All Ports), the label beside a\n"
      "                   combo box (Ports, Interface), or its id; PORT a name the device\n"
      "                   manager gives (COM3:, COM0:, $device\\COM10); \\r and \\n stand for\n"
      "                   line ends in texts; lines starting with # are comments. When a line\n"
      "                   fails, lynsim holds every port open and then closes the utility, so\n"
      "                   that a change it has not saved is not saved on the way out (the\n"
      "                   save it is asked for fails), and ends with exit code 1.\n"
      "  --interactive    a person drives it at the terminal (the default without a script):\n"
      "                   Tab/Shift-Tab or Left/Right move the focus, Up/Down change a list,\n"
      "                   Space and Enter press, Esc cancels, x the close box, o the caption's\n"
      "                   OK button, p a picture, q quits. Ctrl-C (or SIGTERM) closes the\n"
      "                   utility too, and ends with exit code 130 (143).\n"
      "  --pictures DIR   saves an SVG picture of every new look of a window in DIR\n"
      "  --adapters LIST  models by product: %s, comma-separated; none for no\n"
      "                   adapter (the utility says \"Cannot find any Lynex device.\" and ends)\n"
      "  --speed FACTOR   platform clock speed against real time (default 5)\n"
      "  --echo           echo the drivers' debug output (on stderr)\n"
      "  --quiet          print only failures and what the script expects\n",
      ModelIds(", ").c_str());
}

bool ParseOptions(int argc, char** argv, Options* o, int* rc) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--lyncfg") continue;
    if (a == "--help" || a == "-h") {
      Usage();
      *rc = 0;
      return false;
    } else if (a == "--registry" && has_value) {
      o->registry = argv[++i];
    } else if (a == "--speed" && has_value) {
      char* end = nullptr;
      o->speed = std::strtod(argv[++i], &end);
      if (!end || *end || o->speed <= 0) {
        std::fprintf(stderr, "lynsim: --speed needs a positive number\n");
        return false;
      }
    } else if (a == "--adapters" && has_value) {
      if (std::string(argv[i + 1]) == "none") {
        o->adapters.clear();
        ++i;
      } else if (!ParseModels(argv[++i], &o->adapters)) {
        std::fprintf(stderr, "lynsim: --adapters takes %s, comma-separated\n", ModelIds(" and ").c_str());
        return false;
      }
    } else if (a == "--script" && has_value) {
      o->script = argv[++i];
    } else if (a == "--interactive") {
      o->interactive = true;
    } else if (a == "--pictures" && has_value) {
      o->pictures = argv[++i];
    } else if (a == "--echo") {
      o->echo = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      std::fprintf(stderr, "lynsim: unknown option %s\n", a.c_str());
      Usage();
      return false;
    }
  }
  if (o->script.empty()) o->interactive = true;
  return true;
}

}  // namespace

namespace lyncfg {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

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

bool WantsLyncfg(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--lyncfg") return true;
  return false;
}

int RunLyncfg(int argc, char** argv) {
  using lyncfg::Bench;
  using lyncfg::CloseAll;
  using lyncfg::kStepMs;
  using lyncfg::Pictures;
  Options o;
  int rc = 2;
  if (!ParseOptions(argc, argv, &o, &rc)) return rc;
  // Steps on stdout and failures on stderr come out in the order they happened.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At the terminal, Ctrl-C (or SIGTERM) closes the utility and leaves the terminal as it was;
  // a script run keeps the signals' own action.
  if (o.interactive) BlockStopSignals();
  host::Reset();
  host::SetClockSpeed(o.speed);
  std::string error;
  if (!host::ImportRegFile(o.registry, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", o.registry.c_str(), error.c_str());
    return 1;
  }
  host::SetDebugEcho(o.echo);
  if (!host::usb::InstallClientDriver(u"liblynusb.so")) {
    std::fprintf(stderr, "lynsim: liblynusb.so could not be installed\n");
    return 1;
  }
  Bench bench;
  for (WORD product : o.adapters)
    if (!bench.Plug(product, o.quiet)) return 1;

  const DWORD process = host::ui::StartProgram(kProgram, u"", &error);
  if (!process) {
    std::fprintf(stderr, "lynsim: cannot start %s: %s\n", host::Narrow(kProgram).c_str(), error.c_str());
    return 1;
  }
  if (!o.quiet) std::printf("lynsim: lyncfg.exe started; it looks for the adapters for 3 s\n");
  std::fflush(stdout);
  Pictures pictures(o.pictures);
  rc = 0;
  if (!o.interactive) {
    bool ok;
    if (o.script == "-") {
      ok = lyncfg::RunScript(std::cin, process, &pictures, &bench, o.quiet);
    } else {
      std::ifstream in(o.script);
      if (!in) std::fprintf(stderr, "lynsim: cannot read %s\n", o.script.c_str());
      ok = in && lyncfg::RunScript(in, process, &pictures, &bench, o.quiet);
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
      CloseAll(process, o.quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      bench.ReleaseAll();
      bench.Report();
    }
  } else {
    auto stop = StopSignals::Start(&error);
    if (!stop) {
      std::fprintf(stderr, "lynsim: %s\n", error.c_str());
      CloseAll(process, o.quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      rc = 1;
    } else {
      const int code = lyncfg::Interactive(process, &pictures, o.pictures, *stop);
      if (!o.quiet) std::printf("lynsim: lyncfg.exe ended with %d\n", code);
      if (stop->Stopped()) rc = stop->ExitCode();
    }
  }
  bench.Unplug();
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepMs);
  return rc;
}

}  // namespace lynsim
