// lynsim's command line, in its two modes (a scenario, and the configuration utility's with
// --lyncfg): tables of good command lines and what they set, and of bad ones and why they are
// refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "options.h"

namespace {

using lynsim::AppKind;
using lynsim::LyncfgOptions;
using lynsim::Options;
using lynsim::ParseResult;
using lynsim::PeerKind;
using lynsim::ScenarioOptions;

// Cuts the line at whitespace by stream extraction. Runs of blanks count as one and an empty line
// gives no arguments. There is no quoting, so a row cannot hold an argument with a blank in it or
// an empty one; an empty value has to be written with an equals sign, as in --save-registry=.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> args;
  std::stringstream ss(line);
  std::string a;
  while (ss >> a) args.push_back(a);
  // No program name stands in front: "--speed 20" gives exactly {"--speed", "20"}.
  return args;
}

// The options of `line` (a fresh set each time, as a run has).
ParseResult Parse(const std::string& line, Options* o, std::string* error) {
  *o = Options{};
  // Only the options are reset above. The error string goes through as the caller left it, so each
  // caller passes a new one and never sees an earlier row's message.
  return lynsim::ParseOptions(Split(line), o, error);
}

// A command line that must be accepted, with a predicate over the scenario half of the parsed
// options. The predicate looks only at what its row is about, so a changed default shows up in the
// row for the empty line and not in all of them.
struct Good {
  const char* line;
  std::function<bool(const ScenarioOptions&)> holds;
};

// The rows don't depend on each other or on their order, as each one is parsed into fresh options.
// To cover a new option, add a row here for a value that is taken and one to kBad for a value that
// is refused.
const Good kGood[] = {
    // No options: today's scenario.
    {"",
     [](const ScenarioOptions& o) {
       // The adapter number is read as hexadecimal digits: 760 on the command line is 0x0760, not
       // decimal 760, which would be 0x02F8.
       return o.adapters == std::vector<WORD>{0x0760} && o.mode == sim::Mode::kBoot && o.peers.size() == 1 &&
              o.peers[0].kind == PeerKind::kLoopback && o.app == AppKind::kLoopback && !o.serve && !o.paced &&
              o.debug_echo && o.save_registry.empty() && o.speed == 2.0 && !o.figures;
     }},
    {"--quiet --speed 20", [](const ScenarioOptions& o) { return !o.debug_echo && o.speed == 20.0; }},
    {"--adapters 760,720,740",
     [](const ScenarioOptions& o) {
       // Comparing vectors also checks the order. It matters because peers are matched to adapters
       // by position.
       return o.adapters == std::vector<WORD>{0x0760, 0x0720, 0x0740};
     }},
    {"--adapters 760i", [](const ScenarioOptions& o) { return o.adapters == std::vector<WORD>{0x0761}; }},
    {"--operating", [](const ScenarioOptions& o) { return o.mode == sim::Mode::kOperating; }},
    {"--operating --boot", [](const ScenarioOptions& o) { return o.mode == sim::Mode::kBoot; }},
    {"--serve --adapters 720,740 --peer pty,text:/tmp/a.txt",
     [](const ScenarioOptions& o) {
       // With as many peers as adapters, the first belongs to adapter 0 and the second to adapter
       // 1. What follows "text:" is kept as the file name.
       return o.PeerOf(0).kind == PeerKind::kPty && o.PeerOf(1).kind == PeerKind::kText &&
              o.PeerOf(1).text_file == "/tmp/a.txt";
     }},
    {"--serve --adapters 720,740 --peer none",
     [](const ScenarioOptions& o) {
       // A single peer stands for every adapter, so PeerOf(1) answers too although the list names
       // one peer. Two peers for three adapters fit neither form and are refused in kBad.
       return o.PeerOf(0).kind == PeerKind::kNone && o.PeerOf(1).kind == PeerKind::kNone;
     }},
    {"--peer pty --pty-link /tmp/lynsim-com1 --pty-lines-off",
     [](const ScenarioOptions& o) {
       // The links are a list because --pty-link may be repeated, up to once for each pty peer. A
       // second link with one pty peer is refused in kBad.
       return o.pty_links == std::vector<std::string>{"/tmp/lynsim-com1"} && o.pty_lines_off;
     }},
    {"--pacing on", [](const ScenarioOptions& o) { return o.paced; }},
    {"--pacing off", [](const ScenarioOptions& o) { return !o.paced; }},
    {"--registry " LYN_SOURCE_DIR "/platform.reg --save-registry b.reg",
     [](const ScenarioOptions& o) {
       // LYN_SOURCE_DIR has to be a string literal, since it is joined to its neighbours at
       // compile time. The registry named here must be an existing regular file, because parsing
       // already checks it.
       return o.registry == LYN_SOURCE_DIR "/platform.reg" && o.save_registry == "b.reg";
     }},
    // The clock's range, both ends.
    {"--speed 0.01", [](const ScenarioOptions& o) { return o.speed == 0.01; }},
    {"--speed 1000", [](const ScenarioOptions& o) { return o.speed == 1000.0; }},
    // Serve mode runs the echo application unless told otherwise.
    {"--serve", [](const ScenarioOptions& o) { return o.serve && o.app == AppKind::kEcho; }},
    {"--serve --app loopback", [](const ScenarioOptions& o) { return o.app == AppKind::kLoopback; }},
    {"--serve --rfc2217 7000",
     [](const ScenarioOptions& o) { return o.rfc2217_port == 7000 && o.app == AppKind::kEcho; }},
    {"--serve --rfc2217 7000 --app none", [](const ScenarioOptions& o) { return o.app == AppKind::kNone; }},
    {"--serve --rfc2217 7000 --app echo --adapters 760,720",
     [](const ScenarioOptions& o) { return o.serve; }},
    {"--serve --replug-key --replug-after 2.5",
     [](const ScenarioOptions& o) { return o.replug_key && o.replug_after_ms == 2500; }},
    {"--replug-after 1", [](const ScenarioOptions& o) { return o.replug_after_ms == 1000; }},
    {"--baud 921600 --serve", [](const ScenarioOptions& o) { return o.baud == 921600; }},
    {"--peer none --app none", [](const ScenarioOptions& o) { return o.app == AppKind::kNone; }},
    {"--serve --rfc2217 7000 --app loopback --adapters 760,720 --peer none,loopback",
     [](const ScenarioOptions& o) { return o.app == AppKind::kLoopback; }},
    {"--pcap run.pcap --figures --no-progress",
     [](const ScenarioOptions& o) { return o.pcap == "run.pcap" && o.figures && !o.progress; }},
};

// Runs each row of kGood through the parser. The checks are EXPECTs, so a failing row is reported
// with its command line and the rows after it still run.
TEST(ScenarioOptions, GoodCommandLines) {
  for (const Good& g : kGood) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(g.line, &o, &error), ParseResult::kRun) << g.line << ": " << error;
    // A line without --lyncfg must stay in scenario mode, whatever else it sets.
    EXPECT_FALSE(o.lyncfg) << g.line;
    EXPECT_TRUE(g.holds(o.scenario)) << g.line;
  }
}

// The help wins over any mistake on the line, and is the help of the line's mode.
TEST(ScenarioOptions, HelpWins) {
  // The rows put the help before and after a mistake, and before and after --lyncfg. In the last
  // one --serve would be refused in that mode, yet the help still wins.
  const struct {
    const char* line;
    bool lyncfg;
  } kCases[] = {
      {"--help", false},
      {"-h", false},
      {"--serve --help", false},
      {"--help --no-such-option", false},
      {"--no-such-option --help", false},
      {"--lyncfg --help", true},
      {"--help --lyncfg", true},
      {"--lyncfg -h --serve", true},
  };
  for (const auto& c : kCases) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(c.line, &o, &error), ParseResult::kHelp) << c.line;
    // For "--help --lyncfg" the mode comes after the help, so the parser cannot stop at the first
    // --help: it has to take in the whole line before it knows whose help to show.
    EXPECT_EQ(o.lyncfg, c.lyncfg) << c.line;
  }
}

// A command line that must be refused, and why. Both modes' tables use this type.
struct Bad {
  const char* line;
  const char* reason;  // a part of the message
};

// Limits are tried just outside the range: 0.0099 and 1000.5 around a clock of 0.01 to 1000, and
// 65536, one more than a 16-bit port number holds. The baud rate 96OO is spelled with two letters
// O, so it tests digits followed by rubbish. "--re" is ambiguous because getopt_long accepts a
// shortened long option only if a single option fits it.
const Bad kBad[] = {
    {"--frobnicate", "unknown option --frobnicate"},
    {"extra", "unknown option extra"},
    {"--speed", "--speed needs a value"},
    {"--speed 0", "bad value for --speed"},
    {"--speed -2", "bad value for --speed"},
    {"--speed fast", "bad value for --speed"},
    {"--speed inf", "bad value for --speed"},
    {"--speed 1e9", "bad value for --speed"},
    {"--speed 0.0099", "bad value for --speed"},
    {"--speed 1e-300", "bad value for --speed"},
    {"--speed 1000.5", "bad value for --speed"},
    // What the platform could not boot from is refused before it boots.
    {"--registry /dev/zero", "bad value for --registry: /dev/zero: not a regular file"},
    {"--registry /", "bad value for --registry: /: not a regular file"},
    {"--registry /no/such/file.reg", "bad value for --registry: cannot open /no/such/file.reg"},
    {"--adapters 750", "bad value for --adapters"},
    {"--adapters 760,", "bad value for --adapters"},
    {"--adapters ,760", "bad value for --adapters"},
    {"--peer serial", "bad value for --peer"},
    {"--peer text:", "bad value for --peer"},
    {"--adapters 760,720,740 --peer pty,loopback", "one peer for all adapters or one for each"},
    {"--pty-link /tmp/x", "--pty-link given more often"},
    {"--peer pty --pty-link /tmp/x --pty-link /tmp/y", "--pty-link given more often"},
    {"--pty-lines-off", "needs a pty peer"},
    {"--pacing maybe", "bad value for --pacing"},
    {"--app console", "bad value for --app"},
    {"--app echo", "needs --serve"},
    {"--baud 0 --serve", "bad value for --baud"},
    {"--baud 1000000 --serve", "bad value for --baud"},
    {"--baud 96OO --serve", "bad value for --baud"},
    {"--replug-after 0", "bad value for --replug-after"},
    {"--replug-key", "--replug-key needs --serve"},
    {"--rfc2217 7000", "--rfc2217 needs --serve"},
    // The loopback application's text cannot come back from these peers.
    {"--peer none", "--peer none leaves the line open, so the loopback application's text cannot come back"},
    {"--peer text:/tmp/a.txt", "--peer text:FILE sends its file"},
    {"--adapters 760,720 --peer loopback,none", "--peer none leaves the line open"},
    {"--serve --app loopback --peer text:/tmp/a.txt",
     "add --serve (the echo application runs on the port) or --app none"},
    {"--serve --rfc2217 0", "bad value for --rfc2217"},
    {"--serve --rfc2217 65536", "bad value for --rfc2217"},
    {"--serve --rfc2217 -1", "bad value for --rfc2217"},
    {"--serve --rfc2217 7000 --app echo", "takes the first port"},
    // getopt_long's refusals, in our words.
    {"--registry", "--registry needs a value"},
    {"--quiet=yes", "--quiet takes no value"},
    {"--re x", "ambiguous option --re (--registry, --replug-after, --replug-key)"},
    {"-x", "unknown option -x"},
    {"-- extra", "unknown option extra"},
    {"--save-registry=", "bad value for --save-registry"},
    // The utility's options and its empty bench belong to --lyncfg.
    {"--script a.script", "--script needs --lyncfg"},
    {"--interactive", "--interactive needs --lyncfg"},
    {"--terse", "--terse needs --lyncfg"},
    {"--pictures dir", "--pictures needs --lyncfg"},
    {"--adapters none", "bad value for --adapters: none"},
};

// Checks the reason as well as the refusal, so a row cannot pass because its line was turned down
// for some other mistake.
TEST(ScenarioOptions, BadCommandLines) {
  for (const Bad& b : kBad) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(b.line, &o, &error), ParseResult::kError) << b.line;
    // The reason is searched for anywhere in the message, so text may be added around it without
    // touching the table.
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.line << ": " << error;
  }
}

// Like Good, but the predicate gets two halves: the scenario options, where the settings shared by
// both modes are kept, and the utility's own.
struct GoodLyncfg {
  const char* line;
  std::function<bool(const ScenarioOptions&, const LyncfgOptions&)> holds;
};

// The mode's defaults must not overwrite what the line gives, even when --lyncfg comes last:
// "--adapters none --lyncfg" leaves no adapters instead of the default three, and "--quiet --echo
// --lyncfg" keeps the echo on although this mode starts with it off.
const GoodLyncfg kGoodLyncfg[] = {
    // Its own defaults: three adapters, a faster clock, no debug echo, a person at the terminal.
    {"--lyncfg",
     [](const ScenarioOptions& d, const LyncfgOptions& u) {
       // The same fields start differently in a scenario: one adapter, speed 2.0 and the echo on.
       return d.adapters == std::vector<WORD>{0x0760, 0x0720, 0x0740} && d.speed == 5.0 && !d.debug_echo &&
              d.registry == LYN_SOURCE_DIR "/platform.reg" && d.save_registry.empty() && u.interactive &&
              u.script.empty() && u.pictures.empty() && !u.terse;
     }},
    {"--adapters none --lyncfg",
     [](const ScenarioOptions& d, const LyncfgOptions&) { return d.adapters.empty(); }},
    {"--lyncfg --adapters 760i,720",
     [](const ScenarioOptions& d, const LyncfgOptions&) {
       // A given list replaces the three default adapters and does not add to them. The suffix i
       // sets the lowest bit, so 760i becomes 0x0761.
       return d.adapters == std::vector<WORD>{0x0761, 0x0720};
     }},
    {"--lyncfg --script - --terse --pictures pics",
     [](const ScenarioOptions&, const LyncfgOptions& u) {
       // A lone "-" is taken as the script's value, not as an option. Naming a script also turns
       // interactive off, which is on by default in this mode.
       return u.script == "-" && !u.interactive && u.terse && u.pictures == "pics";
     }},
    {"--lyncfg --interactive", [](const ScenarioOptions&, const LyncfgOptions& u) { return u.interactive; }},
    // --quiet and --echo mean the same in both modes; the last one given holds.
    {"--lyncfg --echo", [](const ScenarioOptions& d, const LyncfgOptions&) { return d.debug_echo; }},
    {"--lyncfg --echo --quiet", [](const ScenarioOptions& d, const LyncfgOptions&) { return !d.debug_echo; }},
    {"--quiet --echo --lyncfg", [](const ScenarioOptions& d, const LyncfgOptions&) { return d.debug_echo; }},
    {"--lyncfg --quiet",
     [](const ScenarioOptions& d, const LyncfgOptions& u) { return !d.debug_echo && !u.terse; }},
    {"--lyncfg --save-registry out.reg --speed 0.01",
     [](const ScenarioOptions& d, const LyncfgOptions&) {
       // Comparing with == is sound here: 0.01 has no exact double, but the text and the literal
       // are both rounded to the same nearest one.
       return d.save_registry == "out.reg" && d.speed == 0.01;
     }},
    {"--lyncfg --speed=1000 --registry=" LYN_SOURCE_DIR "/platform.reg",
     [](const ScenarioOptions& d, const LyncfgOptions&) {
       // Values joined by an equals sign must give the same result as values in the next argument.
       return d.speed == 1000.0 && d.registry == LYN_SOURCE_DIR "/platform.reg";
     }},
};

// The counterpart of the scenario test: each line must run, select the utility's mode and satisfy
// its predicate on both halves of the options.
TEST(LyncfgOptions, GoodCommandLines) {
  for (const GoodLyncfg& g : kGoodLyncfg) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(g.line, &o, &error), ParseResult::kRun) << g.line << ": " << error;
    EXPECT_TRUE(o.lyncfg) << g.line;
    EXPECT_TRUE(g.holds(o.scenario, o.utility)) << g.line;
  }
}

// The checks of the options both modes share are the same in both; the scenario's own options
// are refused by name.
const Bad kBadLyncfg[] = {
    {"--lyncfg --registry", "--registry needs a value"},
    {"--lyncfg --registry /dev/zero", "bad value for --registry: /dev/zero: not a regular file"},
    {"--lyncfg --registry /no/such/file.reg", "bad value for --registry: cannot open /no/such/file.reg"},
    {"--lyncfg --speed 0", "bad value for --speed: 0 (the clock runs 0.01 to 1000 times real time)"},
    {"--lyncfg --speed 0.0099", "bad value for --speed"},
    {"--lyncfg --speed 1000.5", "bad value for --speed"},
    {"--lyncfg --speed fast", "bad value for --speed"},
    {"--lyncfg --speed", "--speed needs a value"},
    {"--lyncfg --adapters 750", "bad value for --adapters: 750"},
    {"--lyncfg --adapters 760,", "bad value for --adapters"},
    {"--lyncfg --script", "--script needs a value"},
    {"--lyncfg --script a.script --interactive", "--script and --interactive: one or the other"},
    {"--lyncfg --save-registry", "--save-registry needs a value"},
    {"--lyncfg --serve", "--serve is not an option of --lyncfg"},
    {"--lyncfg --peer pty", "--peer is not an option of --lyncfg"},
    {"--operating --lyncfg", "--operating is not an option of --lyncfg"},
    {"--lyncfg --frobnicate", "unknown option --frobnicate"},
    {"--lyncfg extra", "unknown option extra"},
};

// Runs the refusals of the utility's mode, where the scenario's own options count as mistakes too.
TEST(LyncfgOptions, BadCommandLines) {
  for (const Bad& b : kBadLyncfg) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(b.line, &o, &error), ParseResult::kError) << b.line;
    // The mode has to be set even when parsing fails, and also when the mistake comes first, as in
    // "--operating --lyncfg".
    EXPECT_TRUE(o.lyncfg) << b.line;
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.line << ": " << error;
  }
}

// Over 64 MiB: refused with the cap in the message, unread (a sparse file of that size).
TEST(ScenarioOptions, ARegistryFileOverTheCapIsRefused) {
  // The process id keeps test processes running at the same time from sharing the file. The path
  // must contain no blanks, or Split would cut it in two.
  const std::string big = ::testing::TempDir() + "options_" + std::to_string(getpid()) + "_big.reg";
  { std::ofstream create(big); }
  // truncate needs an existing file, so the stream above creates it and is closed first. The file
  // then grows to one byte over the cap as a hole, without that much data being written.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(host::kMaxRegFileBytes + 1)), 0);
  // With the empty mode the line begins with a blank, which Split drops, so the scenario parser
  // sees just --registry and the path.
  for (const char* mode : {"", "--lyncfg"}) {
    Options o;
    std::string error;
    EXPECT_EQ(Parse(std::string(mode) + " --registry " + big, &o, &error), ParseResult::kError) << mode;
    // The whole message is compared here, not a part of it, so a change to the cap or to the
    // wording has to be made here as well.
    EXPECT_EQ(error,
              "bad value for --registry: " + big + ": larger than 64 MiB, the most a registry file may hold")
        << mode;
  }
  // Removed only after the loop, since both modes are given the same file.
  std::remove(big.c_str());
}

}  // namespace
