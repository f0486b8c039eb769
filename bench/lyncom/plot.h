// What the parts gather for the pictures, and the SVG charts drawn from it (--plot DIR).
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace bench {

struct PacedRecord {
  size_t adapters = 0;
  DWORD baud = 0;
  bool placed = false;                                // each device's threads on one CPU
  std::vector<double> out_use, in_use;                // per port, % of the line
  double device_pct = 0, sim_pct = 0, whole_pct = 0;  // % of one core per adapter
  double wakeups_per_frame = 0;                       // the device part's, per adapter
  double floor_pct = 0, across_floor_pct = 0;  // measured beside it (on one CPU, across two; 0: not run)
};

struct LatencyRecord {
  std::string label;
  std::vector<double> ms;
  bool goal = true;  // the p99 goal applies (not to the unpaced line's reference)
};

struct Collection {
  std::vector<PacedRecord> paced;
  std::vector<LatencyRecord> latency;
};
Collection& Collected();

// latency.svg, cpu.svg and line_use.svg in `dir` from what was gathered (a chart without data is
// not written); the names of the files written, or an empty list and `error`.
std::vector<std::string> WritePlots(const std::string& dir, std::string* error);

}  // namespace bench
