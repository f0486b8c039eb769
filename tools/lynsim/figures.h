// The figures of a run: what crossed the lines, against what they could carry, the line errors
// and flow-control stops, and the CPU the process used. A one-line progress display shows them
// while a long run goes on, on a terminal only.
#pragma once

#include <cstdint>
#include <string>

namespace lynsim {

// Summed over the scenario's lines.
struct LineTotals {
  uint64_t out = 0;     // bytes the adapters put on their lines toward the peers
  uint64_t in = 0;      // bytes the peers sent toward the adapters
  uint64_t errors = 0;  // line errors (characters lost to a full RX FIFO)
  uint64_t stops = 0;   // flow-control stops: RTS dropped and XOFF sent by the adapters
  double capacity = 0;  // characters per platform second the paced lines carry each way; 0 unpaced
};

class RunFigures {
 public:
  // The run starts now (platform clock, CPU used so far).
  RunFigures();
  // "out 1.2 kB, in 1.2 kB, 240 B/s, 0 errors, 0 flow stops", the rate over the last second or so.
  std::string Progress(const LineTotals& t);
  // The exit figures, one line.
  std::string Final(const LineTotals& t) const;

 private:
  double ElapsedSeconds() const;
  unsigned long long start_ms_;
  double cpu_user_;
  double cpu_system_;
  unsigned long long rate_ms_;  // the rate shown is measured from here
  uint64_t rate_bytes_ = 0;
  double rate_ = 0;
};

// The progress line on standard output, rewritten in place at most four times a real second;
// does nothing unless enabled and standard output is a terminal.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool enabled);
  ~ProgressDisplay();  // clears the line
  bool Active() const { return active_; }
  void Show(const std::string& line);
  void Clear();

 private:
  bool active_;
  bool shown_ = false;
  long long last_ms_ = 0;  // real ms of the last refresh
};

}  // namespace lynsim
