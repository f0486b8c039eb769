// lynsim's scenario runner: boots the platform, plugs the adapters with their peers, runs the
// applications on their ports, serves until interrupted when asked, and keeps what it was told
// to keep (the registry, a capture, the figures).
#pragma once

#include "options.h"
#include "stop_signals.h"

namespace lynsim {

// The process exit code: 0, 1 when a step failed, 128 + the signal's number when SIGINT or
// SIGTERM ended a run without --serve (in serve mode they are its normal end: 0). SIGINT and
// SIGTERM must already be blocked in every thread (BlockStopSignals, before any thread starts):
// the runner takes them from a signalfd.
int RunScenario(const ScenarioOptions& options);

}  // namespace lynsim
