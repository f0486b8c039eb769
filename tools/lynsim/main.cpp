// lynsim: boots the simulated device's platform and runs a scenario on it (lynsim --help), or
// the configuration utility's scenario (lynsim --lyncfg).
#include <cstdio>
#include <string>
#include <vector>

#include "lyncfg_scenario.h"
#include "options.h"
#include "scenario.h"

int main(int argc, char** argv) {
  lynsim::Options options;
  std::string error;
  switch (lynsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    case lynsim::ParseResult::kHelp: lynsim::PrintUsage(options.lyncfg); return 0;
    case lynsim::ParseResult::kError:
      std::fprintf(stderr, "lynsim: %s (lynsim %s--help lists the options)\n", error.c_str(),
                   options.lyncfg ? "--lyncfg " : "");
      return 2;
    case lynsim::ParseResult::kRun: break;
  }
  if (options.lyncfg) return lynsim::RunLyncfg(options);
  lynsim::BlockStopSignals();
  return lynsim::RunScenario(options.scenario);
}
