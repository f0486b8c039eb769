// lynsim: boots the simulated device's platform and runs a scenario on it (lynsim --help), or
// the configuration utility's scenario (lynsim --lyncfg).
#include <cstdio>
#include <string>
#include <vector>

#include "lyncfg_scenario.h"
#include "options.h"
#include "scenario.h"

int main(int argc, char** argv) {
  if (lynsim::WantsLyncfg(argc, argv)) return lynsim::RunLyncfg(argc, argv);
  lynsim::ScenarioOptions options;
  std::string error;
  switch (lynsim::ParseScenarioOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    case lynsim::ParseResult::kHelp: lynsim::PrintUsage(); return 0;
    case lynsim::ParseResult::kError:
      std::fprintf(stderr, "lynsim: %s (lynsim --help lists the options)\n", error.c_str());
      return 2;
    case lynsim::ParseResult::kRun: break;
  }
  lynsim::BlockStopSignals();
  return lynsim::RunScenario(options);
}
