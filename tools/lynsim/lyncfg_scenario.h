// lynsim's utility scenario (--lyncfg): the configuration utility run on the simulated device
// with the scenario's adapters plugged, driven by a script of actions or by a person at the
// terminal, with SVG pictures of what it showed.
#pragma once

#include "options.h"

namespace lynsim {

// Runs it with the options of a --lyncfg command line; the process exit code.
int RunLyncfg(const Options& options);

}  // namespace lynsim
