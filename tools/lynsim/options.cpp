#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/host.h"
#include "models.h"

namespace lynsim {

namespace {

constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 1000;

bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && std::isfinite(*out);
}

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return false;
  *out = std::strtoul(text.c_str(), nullptr, 10);
  return *out >= 1 && *out <= max;
}

bool ParsePeers(const std::string& list, std::vector<PeerChoice>* out) {
  out->clear();
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    PeerChoice p;
    if (item == "loopback") {
      p.kind = PeerKind::kLoopback;
    } else if (item == "pty") {
      p.kind = PeerKind::kPty;
    } else if (item == "none") {
      p.kind = PeerKind::kNone;
    } else if (item.rfind("text:", 0) == 0 && item.size() > 5) {
      p.kind = PeerKind::kText;
      p.text_file = item.substr(5);
    } else {
      return false;
    }
    out->push_back(p);
  }
  return !out->empty() && list.back() != ',';
}

bool TakesValue(const std::string& option) {
  static const char* const kValueOptions[] = {"--registry", "--save-registry", "--speed",   "--adapters",
                                              "--peer",     "--pty-link",      "--pacing",  "--app",
                                              "--baud",     "--replug-after",  "--rfc2217", "--pcap"};
  for (const char* o : kValueOptions)
    if (option == o) return true;
  return false;
}

// The rules between options, once all are read.
bool Check(ScenarioOptions* o, std::string* error) {
  if (o->peers.size() != 1 && o->peers.size() != o->adapters.size()) {
    *error = "--peer needs one peer for all adapters or one for each";
    return false;
  }
  size_t ptys = 0;
  for (size_t i = 0; i < o->adapters.size(); ++i) ptys += o->PeerOf(i).kind == PeerKind::kPty;
  if (o->pty_links.size() > ptys) {
    *error = "--pty-link given more often than there are pty peers";
    return false;
  }
  if (o->pty_lines_off && ptys == 0) {
    *error = "--pty-lines-off needs a pty peer";
    return false;
  }
  if (!o->serve && (o->replug_key || o->rfc2217_port)) {
    *error = o->replug_key ? "--replug-key needs --serve" : "--rfc2217 needs --serve";
    return false;
  }
  if (!o->app_given && o->serve) o->app = AppKind::kEcho;
  if (o->app == AppKind::kEcho && !o->serve) {
    *error = "--app echo runs until interrupted: it needs --serve";
    return false;
  }
  // The loopback application needs its text back from the far end: an open line never sends
  // it, and a text peer sends its file instead (the RFC 2217 server's port runs no application).
  for (size_t i = o->rfc2217_port ? 1 : 0; o->app == AppKind::kLoopback && i < o->adapters.size(); ++i) {
    const PeerKind kind = o->PeerOf(i).kind;
    if (kind != PeerKind::kNone && kind != PeerKind::kText) continue;
    *error = std::string(kind == PeerKind::kNone ? "--peer none leaves the line open"
                                                 : "--peer text:FILE sends its file, not the text it gets") +
             ", so the loopback application's text cannot come back: add --serve (the echo application "
             "runs on the port) or --app none";
    return false;
  }
  if (o->rfc2217_port && o->app_given && o->app != AppKind::kNone && o->adapters.size() == 1) {
    *error = "the RFC 2217 server takes the first port; --app needs another adapter";
    return false;
  }
  return true;
}

}  // namespace

ParseResult ParseScenarioOptions(const std::vector<std::string>& args, ScenarioOptions* o,
                                 std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options without a value first; every other option takes the next argument.
    if (a == "--help" || a == "-h") return ParseResult::kHelp;
    if (a == "--quiet") {
      o->debug_echo = false;
    } else if (a == "--boot") {
      o->mode = sim::Mode::kBoot;
    } else if (a == "--operating") {
      o->mode = sim::Mode::kOperating;
    } else if (a == "--pty-lines-off") {
      o->pty_lines_off = true;
    } else if (a == "--replug-key") {
      o->replug_key = true;
    } else if (a == "--serve") {
      o->serve = true;
    } else if (a == "--figures") {
      o->figures = true;
    } else if (a == "--no-progress") {
      o->progress = false;
    } else if (!TakesValue(a)) {
      *error = "unknown option " + a;
      return ParseResult::kError;
    } else if (i + 1 >= args.size()) {
      *error = a + " needs a value";
      return ParseResult::kError;
    } else {
      const std::string& v = args[i + 1];
      double number = 0;
      unsigned long whole = 0;
      bool ok = true;
      if (a == "--registry") {
        // Refused here rather than at boot: a device or a folder would never load, and a
        // huge file would be read whole first.
        std::string why;
        if (!host::CheckRegFile(v, &why)) {
          *error = "bad value for --registry: " + why;
          return ParseResult::kError;
        }
        o->registry = v;
      } else if (a == "--save-registry") {
        o->save_registry = v;
      } else if (a == "--speed") {
        // Below a hundredth the platform clock all but stops (its second lasts over 100 real
        // ones); above 1000 its millisecond is shorter than a real microsecond.
        ok = ParseNumber(v, &number) && number >= kMinSpeed && number <= kMaxSpeed;
        o->speed = number;
      } else if (a == "--adapters") {
        ok = ParseModels(v, &o->adapters);
      } else if (a == "--peer") {
        ok = ParsePeers(v, &o->peers);
      } else if (a == "--pty-link") {
        ok = !v.empty();
        o->pty_links.push_back(v);
      } else if (a == "--pacing") {
        ok = v == "on" || v == "off";
        o->paced = v == "on";
      } else if (a == "--app") {
        ok = v == "loopback" || v == "echo" || v == "none";
        o->app = v == "echo" ? AppKind::kEcho : v == "none" ? AppKind::kNone : AppKind::kLoopback;
        o->app_given = true;
      } else if (a == "--baud") {
        ok = ParseUnsigned(v, 921600, &whole) && whole >= 50;
        o->baud = static_cast<DWORD>(whole);
      } else if (a == "--replug-after") {
        ok = ParseNumber(v, &number) && number > 0 && number <= 86400;
        o->replug_after_ms = static_cast<DWORD>(std::ceil(number * 1000));
      } else if (a == "--rfc2217") {
        ok = ParseUnsigned(v, 65535, &whole);
        o->rfc2217_port = static_cast<uint16_t>(whole);
      } else if (a == "--pcap") {
        ok = !v.empty();
        o->pcap = v;
      }
      if (!ok) {
        *error = "bad value for " + a + ": " + v;
        if (a == "--speed") *error += " (the clock runs 0.01 to 1000 times real time)";
        return ParseResult::kError;
      }
      ++i;
    }
  }
  return Check(o, error) ? ParseResult::kRun : ParseResult::kError;
}

void PrintUsage() {
  std::printf(
      "usage: lynsim [options]            a scenario on the simulated device\n"
      "       lynsim --lyncfg [options]   the configuration utility (lynsim --lyncfg --help)\n"
      "\n"
      "Boots the simulated platform from a registry image, installs liblynusb.so with the USB\n"
      "bus driver and plugs simulated Lynex adapters. Without options: a Lynex 760 in boot mode\n"
      "with a loopback plug; after the firmware download and restart a small application (lines\n"
      "marked \"app:\") opens COM1: through the serial API, sets 115200 8N1 with RTS/CTS, sends a\n"
      "text round the plug, reads it back and closes the port; lynsim unplugs the adapter and\n"
      "exits.\n"
      "\n"
      "The device:\n"
      "  --adapters LIST     models, comma-separated: %s (default 760);\n"
      "                      their ports appear as COM1: ... COM9: in this order, the tenth as\n"
      "                      COM0:, and from the eleventh on only as $device\\COM10 ...\n"
      "  --boot              the adapters arrive in their boot code: firmware download first\n"
      "                      (the default)\n"
      "  --operating         the adapters arrive already running their firmware\n"
      "  --registry FILE     the platform image's registry, in .reg format (default platform.reg)\n"
      "  --save-registry F   writes the registry as it is at exit to F (.reg format)\n"
      "  --speed FACTOR      platform clock speed against real time, 0.01 to 1000 (default 2.0)\n"
      "  --quiet             do not echo the drivers' debug output (on stderr)\n"
      "\n"
      "The far end of each line:\n"
      "  --peer LIST         loopback (default), pty, text:FILE or none; one for all adapters\n"
      "                      or one per adapter, comma-separated\n"
      "                        loopback  a loopback plug: TX to RX, RTS to CTS, DTR to DSR/DCD\n"
      "                        pty       a Linux pseudo-terminal: its path is printed; put\n"
      "                                  picocom, screen or a pyserial program on it;\n"
      "                                  it sends while the adapter's RTS is on\n"
      "                        text:FILE sends FILE once an application has opened the port\n"
      "                                  (RTS and DTR on), and prints what comes back (lines\n"
      "                                  marked \"peer:\")\n"
      "                        none      nothing attached: modem inputs low, output lost\n"
      "                      text:FILE and none need --serve or --app none: the loopback\n"
      "                      application's text does not come back from them\n"
      "  --pty-link PATH     a symlink to the pty at PATH (given once per pty, in adapter\n"
      "                      order; an existing file is not replaced, not even a stale link\n"
      "                      a killed run left: rm PATH removes it); removed at exit\n"
      "  --pty-lines-off     the pty peer holds CTS, DSR and DCD off (default: on)\n"
      "  --pacing on|off     characters take their time on the line at the configured baud\n"
      "                      and framing (default off: as fast as the FIFOs allow)\n"
      "\n"
      "The application on each port:\n"
      "  --app loopback      the text round the line once (default without --serve)\n"
      "  --app echo          writes back everything it reads, with RTS/CTS (default with --serve)\n"
      "  --app none          no application: the port waits for an RFC 2217 client\n"
      "  --baud N            the echo application's baud rate (default 115200)\n"
      "\n"
      "Running:\n"
      "  --serve             runs until SIGINT or SIGTERM, then unplugs the adapters cleanly,\n"
      "                      saves the registry (--save-registry) and exits 0; prints\n"
      "                      \"lynsim: ready\" once the ports are up\n"
      "  --replug-after SEC  unplugs every adapter after SEC platform seconds and plugs it in\n"
      "                      again (repeatedly with --serve, once otherwise)\n"
      "  --replug-key        with --serve: Enter on standard input unplugs and re-plugs\n"
      "  --rfc2217 PORT      with --serve: an RFC 2217 server on 127.0.0.1:PORT for the first\n"
      "                      port (the application then runs on the other ports only)\n"
      "  --pcap FILE         writes the bus's transfers to FILE (usbmon pcap, link type 220)\n"
      "  --figures           prints the run's figures at exit (always with --serve)\n"
      "  --no-progress       no progress line (shown only when standard output is a terminal)\n"
      "  --help              this text\n"
      "\n"
      "SIGINT (Ctrl-C) or SIGTERM ends any run as it ends --serve: the adapters are unplugged,\n"
      "the capture finished, the registry saved and the figures printed; without --serve the\n"
      "exit code is then 128 + the signal's number (130 for Ctrl-C). A second one while it\n"
      "stops ends it at once, without finishing the capture or saving the registry.\n",
      ModelIds(", ").c_str());
}

}  // namespace lynsim
