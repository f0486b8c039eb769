/*
 * Turns the command line into Options and prints the usage text of either mode. ParseOptions lets
 * getopt_long split the words by a table built from kOptionRows, and Take stores each value as it
 * is read. Rules that depend on the mode or on several options wait until the whole line is read,
 * because --lyncfg may stand anywhere on it. After that the utility mode gets its own defaults,
 * while the scenario mode goes through Check. The first mistake found is the one reported.
 */
#include "options.h"

#include <getopt.h>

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
  // strtod reads an empty text as 0 with the end at the terminator, which would pass the test
  // below.
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // The number must fill the text, so "2x" fails. strtod also takes "inf" and "nan" and turns
  // 1e999 into infinity; isfinite refuses these. Negative numbers pass, so the range is left to
  // the caller.
  return end && *end == '\0' && std::isfinite(*out);
}

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
  // strtoul would accept "-1" and wrap it round to a huge value, so nothing but digits is let
  // through. Nine digits at most, 999999999, fit an unsigned long of 32 bits; leading zeros count
  // towards the nine.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return false;
  *out = std::strtoul(text.c_str(), nullptr, 10);
  // Zero is refused whatever the maximum, which lets callers use 0 for "not given".
  return *out >= 1 && *out <= max;
}

// The words are matched as written, in lower case, unlike the model names. "pty,text:a.txt" gives
// two peers, in the order of the adapters they serve. A comma ends an item, so it cannot be part
// of a file name.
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
  // A final comma leaves no empty item for the loop to refuse, so it is tested here. The test for
  // an empty result comes first, because back() needs a list that is not empty.
  return !out->empty() && list.back() != ',';
}

// Every option of both modes, for getopt_long. An option of one mode is refused in the other with
// a message saying so, rather than as unknown.
enum Id : int {
  // The value is the letter itself, so that -h and --help arrive as the same id.
  kHelp = 'h',
  // The long options start above the range of a character. Their ids therefore cannot be mistaken
  // for a short option's letter or for the 1, ':' and '?' that getopt_long returns.
  kLyncfg = 256,
  kQuiet,
  kEcho,
  kRegistry,
  kSaveRegistry,
  kSpeed,
  kAdapters,
  kBoot,
  kOperating,
  kPeer,
  kPtyLink,
  kPtyLinesOff,
  kPacing,
  kApp,
  kBaud,
  kServe,
  kReplugAfter,
  kReplugKey,
  kRfc2217,
  kPcap,
  kFigures,
  kNoProgress,
  kScript,
  kInteractive,
  kPictures,
  kTerse,
};

// The mode an option belongs to. It is compared with the mode chosen after the whole line is read.
enum class Where { kBoth, kScenario, kLyncfg };

struct OptionRow {
  const char* name;
  // Whether the option takes a value; getopt_long then demands one.
  bool value;
  int id;
  Where where;
};

// The source for getopt_long's table, for the names in messages and for the test of the mode. A
// new option needs an id above, a row here and a case in Take; the usage texts are written by
// hand.
constexpr OptionRow kOptionRows[] = {
    {"help", false, kHelp, Where::kBoth},
    {"lyncfg", false, kLyncfg, Where::kBoth},
    {"quiet", false, kQuiet, Where::kBoth},
    {"echo", false, kEcho, Where::kBoth},
    {"registry", true, kRegistry, Where::kBoth},
    {"save-registry", true, kSaveRegistry, Where::kBoth},
    {"speed", true, kSpeed, Where::kBoth},
    {"adapters", true, kAdapters, Where::kBoth},
    {"boot", false, kBoot, Where::kScenario},
    {"operating", false, kOperating, Where::kScenario},
    {"peer", true, kPeer, Where::kScenario},
    {"pty-link", true, kPtyLink, Where::kScenario},
    {"pty-lines-off", false, kPtyLinesOff, Where::kScenario},
    {"pacing", true, kPacing, Where::kScenario},
    {"app", true, kApp, Where::kScenario},
    {"baud", true, kBaud, Where::kScenario},
    {"serve", false, kServe, Where::kScenario},
    {"replug-after", true, kReplugAfter, Where::kScenario},
    {"replug-key", false, kReplugKey, Where::kScenario},
    {"rfc2217", true, kRfc2217, Where::kScenario},
    {"pcap", true, kPcap, Where::kScenario},
    {"figures", false, kFigures, Where::kScenario},
    {"no-progress", false, kNoProgress, Where::kScenario},
    {"script", true, kScript, Where::kLyncfg},
    {"interactive", false, kInteractive, Where::kLyncfg},
    {"pictures", true, kPictures, Where::kLyncfg},
    {"terse", false, kTerse, Where::kLyncfg},
};

const OptionRow* RowOf(int id) {
  for (const OptionRow& s : kOptionRows)
    if (s.id == id) return &s;
  // An id without a row is a short option's letter, which NameOf then shows with a single dash.
  return nullptr;
}

std::string NameOf(int id) {
  const OptionRow* s = RowOf(id);
  // kSpeed gives "--speed", and 'x', which has no row, gives "-x".
  return s ? std::string("--") + s->name : std::string("-") + static_cast<char>(id);
}

// Why getopt_long refused `text` ('?'): an unknown option, a value given to an option that takes
// none, or an abbreviation of more than one option.
std::string Refusal(const std::string& text, int optopt_value) {
  // For a value given to an option that takes none, getopt_long leaves that option's id in optopt:
  // "--serve=1" comes here with kServe.
  if (optopt_value >= kLyncfg) return NameOf(optopt_value) + " takes no value";
  // A small value that is not zero is the letter of an unknown short option.
  if (optopt_value != 0) return "unknown option -" + std::string(1, static_cast<char>(optopt_value));
  // With optopt 0 the word is an unknown long option or an ambiguous one, and the table is
  // searched to tell which. The value is cut off first, so "--re=5" is compared as "--re".
  const std::string given = text.substr(0, text.find('='));
  std::string candidates;
  int count = 0;
  for (const OptionRow& s : kOptionRows) {
    const std::string name = std::string("--") + s.name;
    // Two characters or fewer hold no letter of a long name, and "--" would match every row.
    if (given.size() <= 2 || name.compare(0, given.size(), given) != 0) continue;
    candidates += (count++ ? ", " : "") + name;
  }
  // "--re" begins --registry, --replug-after and --replug-key, so the message lists these three
  // for the user to choose from.
  if (count > 1) return "ambiguous option " + given + " (" + candidates + ")";
  return "unknown option " + text;
}

// The option's value into *o; a reason when it is bad.
std::string Take(int id, const std::string& v, Options* o, bool* adapters_none) {
  // Options are applied in the order of the line, so of --quiet and --echo the later one holds. A
  // bad value may already be stored when its reason is returned; the caller then reports the error
  // instead of running.
  ScenarioOptions& s = o->scenario;
  double number = 0;
  unsigned long whole = 0;
  bool ok = true;
  switch (id) {
    case kLyncfg: o->lyncfg = true; break;
    case kQuiet: s.debug_echo = false; break;
    case kEcho: s.debug_echo = true; break;
    case kBoot: s.mode = sim::Mode::kBoot; break;
    case kOperating: s.mode = sim::Mode::kOperating; break;
    case kPtyLinesOff: s.pty_lines_off = true; break;
    case kReplugKey: s.replug_key = true; break;
    case kServe: s.serve = true; break;
    case kFigures: s.figures = true; break;
    case kNoProgress: s.progress = false; break;
    case kInteractive: o->utility.interactive = true; break;
    case kTerse: o->utility.terse = true; break;
    case kRegistry: {
      // Refused here rather than at boot: a device or a folder would never load, and a huge
      // file would be read whole first.
      std::string why;
      if (!host::CheckRegFile(v, &why)) return "bad value for --registry: " + why;
      s.registry = v;
      break;
    }
    case kSaveRegistry:
      // An empty value, as in "--save-registry=", is refused, since an empty path means that
      // nothing is saved.
      ok = !v.empty();
      s.save_registry = v;
      break;
    case kSpeed:
      // Below a hundredth the platform clock all but stops (its second lasts over 100 real
      // ones); above 1000 its millisecond is shorter than a real microsecond.
      ok = ParseNumber(v, &number) && number >= kMinSpeed && number <= kMaxSpeed;
      if (!ok) return "bad value for --speed: " + v + " (the clock runs 0.01 to 1000 times real time)";
      s.speed = number;
      break;
    case kAdapters:
      // Only the utility runs without an adapter; the scenario refuses it once the mode is known.
      *adapters_none = v == "none";
      if (*adapters_none)
        s.adapters.clear();
      else
        ok = ParseModels(v, &s.adapters);
      break;
    case kPeer: ok = ParsePeers(v, &s.peers); break;
    case kPtyLink:
      ok = !v.empty();
      // Links add up instead of replacing one another, as one may be given for each pty. Check
      // compares their number with the ptys once the peers are known.
      s.pty_links.push_back(v);
      break;
    case kPacing:
      ok = v == "on" || v == "off";
      s.paced = v == "on";
      break;
    case kApp:
      ok = v == "loopback" || v == "echo" || v == "none";
      s.app = v == "echo" ? AppKind::kEcho : v == "none" ? AppKind::kNone : AppKind::kLoopback;
      // The default application depends on --serve, which may come later on the line. Check
      // therefore needs to know whether this one was chosen.
      s.app_given = true;
      break;
    case kBaud:
      // ParseUnsigned itself starts at 1, so the lower limit of 50 is tested here.
      ok = ParseUnsigned(v, 921600, &whole) && whole >= 50;
      s.baud = static_cast<DWORD>(whole);
      break;
    case kReplugAfter:
      ok = ParseNumber(v, &number) && number > 0 && number <= 86400;
      // Rounding up keeps a tiny delay from becoming 0: 0.0001 s is 0.1 ms and gives 1 ms. The
      // longest, 86400 s, is 86400000 ms and fits a DWORD.
      s.replug_after_ms = static_cast<DWORD>(std::ceil(number * 1000));
      break;
    case kRfc2217:
      // Port 0 is refused here, so a stored 0 means that no server was asked for; Check relies on
      // that.
      ok = ParseUnsigned(v, 65535, &whole);
      s.rfc2217_port = static_cast<uint16_t>(whole);
      break;
    case kPcap:
      ok = !v.empty();
      s.pcap = v;
      break;
    case kScript:
      ok = !v.empty();
      o->utility.script = v;
      break;
    case kPictures:
      ok = !v.empty();
      o->utility.pictures = v;
      break;
  }
  // The name comes from the table, so an abbreviation is reported in full: "--ba 10" gives "bad
  // value for --baud: 10".
  return ok ? "" : "bad value for " + NameOf(id) + ": " + v;
}

// The rules between options, once all are read.
bool Check(ScenarioOptions* o, std::string* error) {
  // Three adapters take one peer or three; two are refused, as nothing would say which adapter
  // goes without. This test comes first because the ones below ask PeerOf for every adapter.
  if (o->peers.size() != 1 && o->peers.size() != o->adapters.size()) {
    *error = "--peer needs one peer for all adapters or one for each";
    return false;
  }
  size_t ptys = 0;
  // The sum runs over adapters, not over the list given, so a single pty peer shared by three
  // adapters counts as three and allows three links.
  for (size_t i = 0; i < o->adapters.size(); ++i) ptys += o->PeerOf(i).kind == PeerKind::kPty;
  // Fewer links than ptys are accepted.
  if (o->pty_links.size() > ptys) {
    *error = "--pty-link given more often than there are pty peers";
    return false;
  }
  if (o->pty_lines_off && ptys == 0) {
    *error = "--pty-lines-off needs a pty peer";
    return false;
  }
  // When both options lack --serve, the message names --replug-key.
  if (!o->serve && (o->replug_key || o->rfc2217_port)) {
    *error = o->replug_key ? "--replug-key needs --serve" : "--rfc2217 needs --serve";
    return false;
  }
  // This must come before the tests below, which judge the application that will run. Without
  // --serve the default stays as it was, so the next test can only refuse an echo asked for by
  // name.
  if (!o->app_given && o->serve) o->app = AppKind::kEcho;
  if (o->app == AppKind::kEcho && !o->serve) {
    *error = "--app echo runs until interrupted: it needs --serve";
    return false;
  }
  // The loopback application needs its text back from the far end: an open line never sends
  // it, and a text peer sends its file instead (the RFC 2217 server's port runs no application).
  for (size_t i = o->rfc2217_port ? 1 : 0; o->app == AppKind::kLoopback && i < o->adapters.size(); ++i) {
    const PeerKind kind = o->PeerOf(i).kind;
    // A loopback plug and a pty pass, since text can come back from either.
    if (kind != PeerKind::kNone && kind != PeerKind::kText) continue;
    *error = std::string(kind == PeerKind::kNone ? "--peer none leaves the line open"
                                                 : "--peer text:FILE sends its file, not the text it gets") +
             ", so the loopback application's text cannot come back: add --serve (the echo application "
             "runs on the port) or --app none";
    return false;
  }
  // Only an application asked for by name is refused. With one adapter and the default one, the
  // server simply has the single port to itself.
  if (o->rfc2217_port && o->app_given && o->app != AppKind::kNone && o->adapters.size() == 1) {
    *error = "the RFC 2217 server takes the first port; --app needs another adapter";
    return false;
  }
  return true;
}

}  // namespace

// *error is set only for kError. With kHelp the options are filled as far as the line was valid,
// and the caller reads lyncfg from them to choose the usage text. getopt_long keeps its state in
// globals, so two calls must not run at once.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
  // getopt_long skips the first word as the program's name. The words are copied because it wants
  // pointers to writable characters.
  std::vector<std::string> words = {"lynsim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not grow or change from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<option> longopts;
  for (const OptionRow& s : kOptionRows)
    longopts.push_back({s.name, s.value ? required_argument : no_argument, nullptr, s.id});
  // getopt_long finds the end of the table by this row of zeros.
  longopts.push_back({nullptr, 0, nullptr, 0});

  // "-": arguments that are no option come back in their place (and are refused); ":": a
  // missing value is told apart from an unknown option. The messages are ours (opterr 0), and
  // optind 0 starts the scan afresh on every call.
  opterr = 0;
  optind = 0;
  bool help = false;
  bool adapters_none = false;
  // The utility's defaults differ from the scenario's, and a value equal to a default cannot show
  // whether the user gave it.
  bool speed_given = false, adapters_given = false, echo_given = false;
  std::string first_error;
  // The ids in the order of the line, for the test of the mode once that is known.
  std::vector<int> given;
  const int argc = static_cast<int>(words.size());
  for (int c; (c = getopt_long(argc, argv.data(), "-:h", longopts.data(), nullptr)) != -1;) {
    std::string why;
    if (c == kHelp) {
      help = true;
    } else if (c == 1) {
      why = "unknown option " + std::string(optarg);
    } else if (c == ':') {
      // For a missing value optopt holds the option's id, so the message can give its full name.
      why = NameOf(optopt) + " needs a value";
    } else if (c == '?') {
      // For a long option optind has already moved past the refused word, which is therefore the
      // one before it. Within a group of short letters it may not have moved yet, but Refusal then
      // goes by optopt and does not use the text.
      why = Refusal(argv[optind - 1] ? argv[optind - 1] : "", optopt);
    } else {
      given.push_back(c);
      speed_given = speed_given || c == kSpeed;
      adapters_given = adapters_given || c == kAdapters;
      echo_given = echo_given || c == kQuiet || c == kEcho;
      // optarg is null for an option without a value, and a std::string cannot be made from null.
      why = Take(c, optarg ? optarg : "", o, &adapters_none);
    }
    // The loop goes on after a mistake, so that a later --help or --lyncfg still counts, but a
    // later mistake does not replace the first.
    if (first_error.empty()) first_error = why;
  }
  // After "--" getopt_long stops: what follows is no option.
  if (first_error.empty() && optind < argc)
    first_error = "unknown option " + words[static_cast<size_t>(optind)];
  // The help wins over any mistake on the line, and is the mode's own.
  if (help) return ParseResult::kHelp;
  if (first_error.empty()) {
    for (int id : given) {
      // RowOf cannot return null here: given holds only ids that getopt_long took from the same
      // table.
      const Where where = RowOf(id)->where;
      // The first misplaced option on the line is named: "--serve --lyncfg --pcap f" reports
      // --serve, although --lyncfg comes after it.
      if (o->lyncfg && where == Where::kScenario) first_error = NameOf(id) + " is not an option of --lyncfg";
      if (!o->lyncfg && where == Where::kLyncfg) first_error = NameOf(id) + " needs --lyncfg";
      if (!first_error.empty()) break;
    }
  }
  // Take cannot refuse this itself, because --lyncfg may follow --adapters none.
  if (first_error.empty() && adapters_none && !o->lyncfg)
    first_error = "bad value for --adapters: none (only --lyncfg runs without an adapter)";
  if (first_error.empty() && o->lyncfg && !o->utility.script.empty() && o->utility.interactive)
    first_error = "--script and --interactive: one or the other";
  if (!first_error.empty()) {
    *error = first_error;
    return ParseResult::kError;
  }
  if (o->lyncfg) {
    // The utility's own defaults: three adapters to tell apart, a clock that keeps its 3 s search
    // short, and the terminal's picture untorn by the drivers' debug lines.
    if (!speed_given) o->scenario.speed = 5.0;
    // "--adapters none" counts as given, so its empty list is kept and not replaced by these
    // three.
    if (!adapters_given) o->scenario.adapters = {0x0760, 0x0720, 0x0740};
    if (!echo_given) o->scenario.debug_echo = false;
    // This follows the test that refuses --script together with --interactive, so exactly one way
    // of driving the utility is set from here on.
    if (o->utility.script.empty()) o->utility.interactive = true;
    return ParseResult::kRun;
  }
  // The rules in Check concern peers and applications, which the utility mode does not have, so
  // that mode has returned above.
  return Check(&o->scenario, error) ? ParseResult::kRun : ParseResult::kError;
}

namespace {

void PrintLyncfgUsage() {
  // The text is a printf format whose single %s takes the model ids; a percent sign added to it
  // must be doubled. The default speed and adapters it names are set in ParseOptions and must be
  // changed in both places.
  std::printf(
      "usage: lynsim --lyncfg [--adapters LIST] [--script FILE | --interactive] [--pictures DIR]\n"
      "              [--speed FACTOR] [--registry FILE] [--save-registry FILE] [--echo | --quiet]\n"
      "              [--terse]\n"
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
      "  --speed FACTOR   platform clock speed against real time, 0.01 to 1000 (default 5)\n"
      "  --registry FILE  the platform image's registry, in .reg format (default platform.reg)\n"
      "  --save-registry F  writes the registry as it is at exit to F (.reg format): what the\n"
      "                   utility saved\n"
      "  --echo           echo the drivers' debug output (on stderr)\n"
      "  --quiet          do not echo it (the default here)\n"
      "  --terse          print only failures and what the script expects, not each step\n",
      ModelIds(", ").c_str());
}

}  // namespace

// Because parsing goes on after --help, "--help --lyncfg" and "--lyncfg --help" both arrive here
// with true.
void PrintUsage(bool lyncfg) {
  if (lyncfg) {
    PrintLyncfgUsage();
    return;
  }
  // A printf format as well, with one %s for the model ids. The ranges and defaults are written
  // out by hand, so a change to a limit in Take or to a default application in Check has to be
  // repeated here.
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
      "  --quiet             do not echo the drivers' debug output (on stderr), nor each RFC\n"
      "                      2217 session's line\n"
      "  --echo              echo them (the default)\n"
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
