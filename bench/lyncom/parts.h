// The parts of bench_lyncom, each printing its figures against their goals.
#pragma once

#include "rig.h"

namespace bench {

void PacedLoopback(const Options& o);
void UnpacedLoopback(const Options& o);
void Latency(const Options& o);
void IdlePort(const Options& o);
void AttachAndRemoval(const Options& o);

}  // namespace bench
