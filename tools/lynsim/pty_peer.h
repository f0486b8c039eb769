// A Linux pseudo-terminal at the far end of an adapter's line, so that an ordinary program
// (picocom, screen, a pyserial script) on its slave side talks to the simulated device.
//
// Threading: the adapter's line thread calls the Peer methods; the peer's own I/O thread polls
// the pty master and the peer's wake-up descriptor and never spins; any thread may read the
// figures. The peer holds a descriptor of the slave open itself, so a program may open, close
// and reopen the slave at any time: the master never sees a hang-up, and what the device sent
// meanwhile waits in the slave's input queue (bounded by the kernel, which then stops the line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/peer.h"

namespace lynsim {

struct PtyPeerOptions {
  bool lines_on = true;  // CTS, DSR and DCD toward the adapter (the pty has no modem lines)
  // Send toward the adapter only while its RTS is on. Either way the peer holds what the program
  // sent until a moment after the adapter's DTR came on (an application opened the port).
  bool honour_rts = true;
  std::string link;         // a symlink to the slave made at this path (not replacing a file)
  size_t read_ahead = 256;  // bytes taken from the pty ahead of the line
};

struct PtyFigures {
  uint64_t to_pty = 0;     // bytes the adapter sent that the pty took
  uint64_t from_pty = 0;   // bytes taken from the pty and put on the line
  uint64_t pty_full = 0;   // times the pty refused more (the line toward it then waits)
  uint64_t rts_stops = 0;  // times the adapter's RTS stopped the peer's transmitter
};

class PtyPeer : public sim::Peer {
 public:
  // Opens the pty (raw mode on the slave) and starts the I/O thread; nullptr with *error.
  static std::shared_ptr<PtyPeer> Open(const PtyPeerOptions& options, std::string* error);
  // Stops and joins the I/O thread, closes the pty and removes the link.
  ~PtyPeer() override;

  const std::string& SlavePath() const;
  const std::string& Link() const;  // empty when none was asked for
  PtyFigures Figures() const;

  void Bind(std::function<void()> wake) override;
  size_t Receive(const BYTE* data, size_t count) override;
  size_t Pending() override;
  size_t Transmit(sim::LineChar* out, size_t max) override;
  sim::PeerLines Lines() override;
  void AdapterLinesChanged(const sim::AdapterLines& lines) override;
  ULONGLONG NextPoll() override;

  struct State;
  explicit PtyPeer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
};

}  // namespace lynsim
