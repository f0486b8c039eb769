// SIGINT and SIGTERM end every mode of lynsim the same way: the run notices them, unplugs its
// adapters, finishes what it keeps (the capture, the registry, the figures) and exits. This is
// the one place that turns the signals into something each mode can wait on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform.h"

namespace lynsim {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later. Called
// before any thread starts, so that no thread takes them with their default action.
void BlockStopSignals();

// A watcher thread takes the blocked stop signals from a signalfd (one that came before it
// started is still pending and counts) and raises both an event of the platform, for the
// scenario's platform waits, and a descriptor, for poll() loops. A second stop signal while
// the run stops (a step that takes long to end) ends the process at once, with the same exit
// code, after the hook that puts back what must not be left behind (the terminal's settings).
class StopSignals {
 public:
  // nullptr with *error when the descriptors or the event cannot be made. The platform must be
  // booted (the event is one of its handles).
  static std::unique_ptr<StopSignals> Start(std::string* error);
  ~StopSignals();  // stops the watcher and closes what it made
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  HANDLE Event() const { return event_; }        // manual-reset, set by the first stop signal
  int Descriptor() const { return raised_; }     // readable from the first stop signal on
  int Signal() const { return signal_.load(); }  // 0 until a stop signal came
  bool Stopped() const { return Signal() != 0; }
  const char* Name() const;  // "SIGINT" or "SIGTERM"
  // The process exit code of a run the signal ended: 128 + its number (130 for SIGINT).
  int ExitCode() const { return 128 + Signal(); }
  // Runs on the watcher thread before a second signal ends the process; an empty function
  // clears it. Whoever sets it clears it before what it refers to goes.
  void SetAtForcedExit(std::function<void()> hook);

 private:
  StopSignals() = default;
  void Watch();

  int signals_ = -1;  // the signalfd
  int quit_ = -1;     // eventfd: the destructor ends the watcher
  int raised_ = -1;   // eventfd: written once by the watcher
  HANDLE event_ = nullptr;
  std::atomic<int> signal_{0};  // written once by the watcher, read by any thread
  std::mutex hook_lock_;        // guards at_forced_exit_
  std::function<void()> at_forced_exit_;
  std::thread watcher_;
};

}  // namespace lynsim
