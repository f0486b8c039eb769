// lynsim's scenario runner: boots the platform, plugs the adapters with their peers, runs the
// applications on their ports, serves until interrupted when asked, and keeps what it was told
// to keep (the registry, a capture, the figures).
#pragma once

#include "options.h"

namespace lynsim {

// The process exit code. In serve mode SIGINT and SIGTERM must already be blocked in every
// thread (BlockStopSignals, before any thread starts): the runner takes them from a signalfd.
int RunScenario(const ScenarioOptions& options);
// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later.
void BlockStopSignals();

}  // namespace lynsim
