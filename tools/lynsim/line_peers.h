// lynsim's other peers: a scripted text from a file, and the counting wrapper that every
// scenario puts around an adapter's peer for its figures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/peer.h"

namespace lynsim {

// Sends a file's bytes toward the adapter while its RTS and DTR are on (an application has the
// port open and room for them), starting a moment after they first came on, and prints what
// comes back, line by line, marked "peer: ". Modem lines CTS/DSR/DCD on.
class TextPeer : public sim::Peer {
 public:
  // nullptr with *error when the file cannot be read.
  static std::shared_ptr<TextPeer> FromFile(const std::string& path, std::string* error);
  explicit TextPeer(std::string text);
  ~TextPeer() override;  // prints a last line that did not end

  void Bind(std::function<void()> wake) override;
  size_t Receive(const BYTE* data, size_t count) override;
  size_t Pending() override;
  size_t Transmit(sim::LineChar* out, size_t max) override;
  sim::PeerLines Lines() override;
  void AdapterLinesChanged(const sim::AdapterLines& lines) override;
  ULONGLONG NextPoll() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct LineFigures {
  uint64_t to_peer = 0;    // bytes the adapter put on the line that the peer took
  uint64_t from_peer = 0;  // bytes the peer put on the line toward the adapter
  uint64_t rts_stops = 0;  // times the adapter dropped RTS as flow control (see CountingPeer)
};

// Passes every call to `inner` (nullptr: nothing attached, the line open, modem inputs low)
// and counts what crosses the line.
class CountingPeer : public sim::Peer {
 public:
  // rts_is_flow_control: whether an RTS drop now is flow control (not the application's own);
  // called on the line thread, without the adapter's lock. Empty: every drop counts.
  explicit CountingPeer(std::shared_ptr<sim::Peer> inner, std::function<bool()> rts_is_flow_control = {});
  ~CountingPeer() override;
  LineFigures Figures() const;

  void Bind(std::function<void()> wake) override;
  size_t Receive(const BYTE* data, size_t count) override;
  size_t Pending() override;
  size_t Transmit(sim::LineChar* out, size_t max) override;
  sim::PeerLines Lines() override;
  void AdapterLinesChanged(const sim::AdapterLines& lines) override;
  ULONGLONG NextPoll() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lynsim
