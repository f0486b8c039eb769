/*
 * Supplies what sits at the far end of an adapter's line: one peer plays a fixed text and prints
 * what comes back, the other wraps a peer and counts the bytes and RTS drops passing through. The
 * text flows only while RTS and DTR are on and the opening hold is over; Pending and Transmit then
 * hand out the unsent rest, and a drop of either line pauses it at the same position. The wrapper
 * never holds its own lock while calling the wrapped peer.
 */
#include "line_peers.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/host.h"
#include "opening_hold.h"

namespace lynsim {

// ---- TextPeer ---------------------------------------------------------------------------------

struct TextPeer::State {
  // Guards the members below; taken before the adapter's lock (wake).
  std::mutex mu;
  std::string text;
  size_t sent = 0;
  bool go = false;   // the adapter's RTS and DTR are on
  OpeningHold hold;  // and the text starts a moment later, as from a device that answers the opening
  std::string line;  // received since the last line end
  std::function<void()> wake;

  // Pending and Transmit both ask here, so they agree on whether the text may flow.
  bool MaySendLocked() { return hold.Over() && go; }
  // Drops every CR, so a line ending in CR LF prints clean, and writes other bytes outside
  // printable ASCII as hex: ESC becomes \x1B, a tab \x09. The cast to unsigned char keeps bytes
  // from 0x80 up from turning negative.
  void PrintLineLocked() {
    std::string shown;
    for (unsigned char c : line) {
      if (c == '\r') continue;
      if (c < 0x20 || c >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += hex;
      } else {
        shown += static_cast<char>(c);
      }
    }
    std::printf("peer: %s\n", shown.c_str());
    std::fflush(stdout);
    line.clear();
  }
};

std::shared_ptr<TextPeer> TextPeer::FromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it still gives a peer, one with nothing
  // to send.
  if (in) ss << in.rdbuf();
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  return std::make_shared<TextPeer>(ss.str());
}

TextPeer::TextPeer(std::string text) : s_(std::make_unique<State>()) {
  s_->text = std::move(text);
}

// Takes no lock, so no other thread may still be using the peer.
TextPeer::~TextPeer() {
  if (!s_->line.empty()) s_->PrintLineLocked();
}

void TextPeer::Bind(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->wake = std::move(wake);
}

// Takes everything offered. With "ab\ncd" it prints "ab" and keeps "cd" until the next line feed
// or the destructor.
size_t TextPeer::Receive(const BYTE* data, size_t count) {
  std::lock_guard<std::mutex> l(s_->mu);
  for (size_t i = 0; i < count; ++i) {
    if (data[i] == '\n') {
      s_->PrintLineLocked();
    } else {
      s_->line += static_cast<char>(data[i]);
    }
  }
  return count;
}

size_t TextPeer::Pending() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->MaySendLocked() ? s_->text.size() - s_->sent : 0;
}

size_t TextPeer::Transmit(sim::LineChar* out, size_t max) {
  std::lock_guard<std::mutex> l(s_->mu);
  // With 10 characters of text, 4 sent and room for 8, n is 6; sent never passes the end, so the
  // subtraction cannot wrap.
  const size_t n = s_->MaySendLocked() ? std::min(max, s_->text.size() - s_->sent) : 0;
  for (size_t i = 0; i < n; ++i) out[i] = sim::LineChar{static_cast<BYTE>(s_->text[s_->sent + i]), 0};
  s_->sent += n;
  return n;
}

sim::PeerLines TextPeer::Lines() {
  sim::PeerLines p;
  p.cts = p.dsr = p.dcd = true;
  return p;
}

void TextPeer::AdapterLinesChanged(const sim::AdapterLines& lines) {
  std::lock_guard<std::mutex> l(s_->mu);
  // DTR comes on when an application opens the port: what is sent before that is lost.
  const bool go = lines.rts && lines.dtr;
  // Each rise of the lines starts the hold as long as nothing has been sent; a pause in mid-text
  // resumes without a new one.
  if (go && !s_->go && s_->sent == 0) s_->hold.Start();
  const bool resumed = !s_->go && go && s_->sent < s_->text.size();
  s_->go = go;
  // go is already set here, but on an opening the hold may still keep Pending at 0.
  if (resumed && s_->wake) s_->wake();
}

ULONGLONG TextPeer::NextPoll() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->hold.Poll(s_->go && s_->sent < s_->text.size());
}

// ---- CountingPeer -----------------------------------------------------------------------------

struct CountingPeer::State {
  std::shared_ptr<sim::Peer> inner;
  std::function<bool()> rts_is_flow_control;
  // Guards the members below; a leaf lock (nothing is called with it held).
  mutable std::mutex mu;
  LineFigures figures;
  bool rts = false;
};

CountingPeer::CountingPeer(std::shared_ptr<sim::Peer> inner, std::function<bool()> rts_is_flow_control)
    : s_(std::make_unique<State>()) {
  s_->inner = std::move(inner);
  s_->rts_is_flow_control = std::move(rts_is_flow_control);
}
CountingPeer::~CountingPeer() = default;

LineFigures CountingPeer::Figures() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->figures;
}

void CountingPeer::Bind(std::function<void()> wake) {
  if (s_->inner) s_->inner->Bind(std::move(wake));
}

size_t CountingPeer::Receive(const BYTE* data, size_t count) {
  // With no inner peer all bytes count as taken. The min keeps the count within what was offered.
  const size_t n = s_->inner ? std::min(count, s_->inner->Receive(data, count)) : count;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->figures.to_peer += n;
  return n;
}

size_t CountingPeer::Pending() {
  return s_->inner ? s_->inner->Pending() : 0;
}

size_t CountingPeer::Transmit(sim::LineChar* out, size_t max) {
  const size_t n = s_->inner ? s_->inner->Transmit(out, max) : 0;
  // A break is a line condition, not a byte.
  size_t bytes = 0;
  // Five characters with one break among them return 5 but add 4 to the figure.
  for (size_t i = 0; i < n; ++i) bytes += (out[i].error & sim::kCharBreak) == 0;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->figures.from_peer += bytes;
  return n;
}

sim::PeerLines CountingPeer::Lines() {
  return s_->inner ? s_->inner->Lines() : sim::PeerLines{};
}

void CountingPeer::AdapterLinesChanged(const sim::AdapterLines& lines) {
  // Asked before the lock is taken, because the callback may take locks of its own.
  const bool flow = !s_->rts_is_flow_control || s_->rts_is_flow_control();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    // Only a change from on to off counts; rts starts false, so a first report with RTS off is no
    // stop.
    if (s_->rts && !lines.rts && flow) ++s_->figures.rts_stops;
    s_->rts = lines.rts;
  }
  if (s_->inner) s_->inner->AdapterLinesChanged(lines);
}

ULONGLONG CountingPeer::NextPoll() {
  return s_->inner ? s_->inner->NextPoll() : 0;
}

}  // namespace lynsim
