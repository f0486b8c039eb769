// The figures of a run: what crossed the lines, against what they could carry, the bytes thrown
// away and the flow-control stops, and the CPU the process used. A one-line progress display shows them
// while a long run goes on, on a terminal only.
#pragma once

#include <cstdint>
#include <string>

namespace lynsim {

// Summed over the scenario's lines.
struct LineTotals {
  uint64_t out = 0;     // bytes the adapters put on their lines toward the peers
  uint64_t in = 0;      // bytes the peers sent toward the adapters
  uint64_t adapter_lost = 0;  // characters the adapters threw away (a full RX FIFO)
  // Flow-control stops by the driver or the adapters: RTS dropped in handshake mode and XOFF
  // sent (an application's own RTS is no stop).
  uint64_t stops = 0;
  double capacity = 0;  // characters per platform second the paced lines carry each way; 0 unpaced
};

// Bytes the serial driver threw away since it was made: the driver reports each toss (a full
// receive ring without flow control) on the debug output, which the platform keeps; this reads
// the reports as they come. Not thread-safe: one caller at a time.
class DriverLosses {
 public:
  DriverLosses();  // counts from now on
  uint64_t Count();
  // The bytes of one message, when it is a toss report.
  static bool Parse(const std::u16string& message, uint64_t* bytes);

 private:
  size_t seen_ = 0;      // messages of the capture read so far
  std::u16string last_;  // the last of them, to find its place when the capture drops old ones
  uint64_t bytes_ = 0;
};

class RunFigures {
 public:
  // The run starts now (platform clock, CPU used so far).
  RunFigures();
  // "out 1.2 kB, in 1.2 kB, 240 B/s, 0 lost, 0 flow stops", the rate over the last second or so;
  // lost: bytes thrown away by the adapters and the driver.
  std::string Progress(const LineTotals& t);
  // The exit figures, one line.
  std::string Final(const LineTotals& t);

 private:
  DriverLosses driver_lost_;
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
