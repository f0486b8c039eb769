// The pieces of a scenario that its runner (scenario.cpp) and its serve loop (serve.cpp)
// share: the lines with their adapters and peers, and the applications on their ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "echo_app.h"
#include "figures.h"
#include "line_peers.h"
#include "loopback_app.h"
#include "options.h"
#include "pty_peer.h"
#include "sim/adapter.h"
#include "stop_signals.h"

namespace lynsim {

constexpr DWORD kStepTimeoutMs = 30000;  // platform ms for each step of the scenario

// One adapter with what is at both ends of its line.
struct ScenarioLine {
  WORD product = 0;
  std::unique_ptr<sim::Adapter> adapter;
  std::shared_ptr<CountingPeer> counter;  // around the peer below
  std::shared_ptr<PtyPeer> pty;           // when the peer is a pty
  std::string peer_name;                  // "loopback plug" ...
  std::u16string port;                    // its port's name while plugged ("COM1:")
  bool app_here = false;                  // the scenario's application runs on this port
  // The application's thread while it runs, and what it reported.
  HANDLE app = nullptr;
  DWORD baud = 115200;  // the echo application's
  std::string text;     // the loopback application's text
  LoopbackReport loopback;
  EchoReport echo;
};

class Scenario {
 public:
  explicit Scenario(const ScenarioOptions& o) : o_(o) {}
  int Run();

 private:
  bool Boot();
  bool MakeLines();
  bool PlugOne(ScenarioLine& line);
  bool Restarts() const;  // after an accepted download
  bool PlugAll();
  bool UnplugAll();
  bool Replug();
  bool RunLoopbackApps();
  void StartEchoApps();
  bool JoinApps();
  LineTotals Totals() const;
  void ShowPorts() const;
  bool Serve();  // serve.cpp: until SIGINT or SIGTERM
  // Once SIGINT or SIGTERM came: "lynsim: SIGINT: stopping", said once.
  bool Stopping();

  const ScenarioOptions& o_;
  std::vector<ScenarioLine> lines_;
  RunFigures figures_;
  std::unique_ptr<StopSignals> stop_;  // from the boot on
  bool stop_told_ = false;             // the main thread's: "stopping" said
};

// "lynsim: what" on standard output when ok, "lynsim: failed: what" on standard error if not.
bool Step(bool ok, const std::string& what);

}  // namespace lynsim
