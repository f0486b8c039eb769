// lynsim's command line: what a scenario plugs, what sits at each end of the lines, how long it
// runs and what it keeps afterwards; with --lyncfg, the configuration utility's scenario and
// what drives it. `lynsim --help` and `lynsim --lyncfg --help` print the same in prose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "sim/adapter.h"

namespace lynsim {

// The far end of an adapter's line.
enum class PeerKind { kLoopback, kPty, kText, kNone };
// The application the scenario runs on each port of the simulated device.
enum class AppKind {
  kLoopback,  // writes a text round the line once and reads it back
  kEcho,      // writes back whatever it reads, until the scenario ends
  kNone,
};

struct PeerChoice {
  PeerKind kind = PeerKind::kLoopback;
  std::string text_file;  // kText: what the peer sends
};

struct ScenarioOptions {
  std::string registry = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  std::string save_registry;              // written at exit when not empty
  double speed = 2.0;                     // 5.0 with --lyncfg
  bool debug_echo = true;                 // the drivers' debug output on stderr; off with --lyncfg
  std::vector<WORD> adapters = {0x0760};  // 760, 720 and 740 with --lyncfg, which may plug none
  sim::Mode mode = sim::Mode::kBoot;
  std::vector<PeerChoice> peers = {PeerChoice{}};  // one per adapter (a single one serves all)
  std::vector<std::string> pty_links;              // symlinks to the ptys, in adapter order
  bool pty_lines_off = false;                      // the pty peer holds CTS/DSR/DCD off
  bool paced = false;
  AppKind app = AppKind::kLoopback;
  bool app_given = false;
  DWORD baud = 115200;
  DWORD replug_after_ms = 0;  // platform ms; 0 = never
  bool replug_key = false;    // serve mode: Enter on standard input unplugs and re-plugs
  bool serve = false;
  uint16_t rfc2217_port = 0;  // 0 = no server
  std::string pcap;
  bool figures = false;  // the run's figures at exit (always in serve mode)
  bool progress = true;  // the progress line, when standard output is a terminal

  // The peer of adapter i.
  const PeerChoice& PeerOf(size_t i) const { return peers.size() == 1 ? peers[0] : peers[i]; }
};

// What drives the configuration utility in its scenario.
struct LyncfgOptions {
  std::string script;  // the actions' file, "-" for standard input; empty: interactive
  bool interactive = false;
  std::string pictures;  // directory for the pictures of what was shown, empty for none
  bool terse = false;    // only failures and what was asked for, not each step
};

struct Options {
  bool lyncfg = false;       // --lyncfg: the configuration utility's scenario
  ScenarioOptions scenario;  // with --lyncfg only its device's options apply (the registry,
                             // its saving, the speed, the debug echo and the adapters)
  LyncfgOptions utility;     // --lyncfg only
};

enum class ParseResult { kRun, kHelp, kError };

// args without the program name, in either mode. kError leaves a one-line reason in *error.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error);
// The help of the mode.
void PrintUsage(bool lyncfg);

}  // namespace lynsim
