// lynsim's utility scenario (--lyncfg): the configuration utility run on the simulated device
// with the scenario's adapters plugged, driven by a script of actions or by a person at the
// terminal, with SVG pictures of what it showed.
#pragma once

namespace lynsim {

// True when the command line asks for the utility's scenario.
bool WantsLyncfg(int argc, char** argv);
// Runs it with the whole command line; the process exit code.
int RunLyncfg(int argc, char** argv);

}  // namespace lynsim
