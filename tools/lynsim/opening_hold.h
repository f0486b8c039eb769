// The pause a peer keeps after the port's opening: the driver raises DTR and RTS while it opens
// the port and then empties its buffers, so what a peer sends before that is done would be lost.
#pragma once

#include "host/host.h"

namespace lynsim {

// Not locked: the peer's own lock guards it.
class OpeningHold {
 public:
  static constexpr ULONGLONG kMs = 100;  // platform ms after the lines came on

  void Start() {
    until_ = host::Now() + kMs;
    unseen_ = true;
  }
  // Whether the peer may send; once it has seen the hold over, no poll is needed for it.
  bool Over() {
    if (host::Now() < until_) return false;
    unseen_ = false;
    return true;
  }
  // The time to have the line thread look again while bytes wait (0: none). The line thread asks
  // Pending and then NextPoll: a hold that ended between the two still asks for a poll, in the
  // past, until Over() has seen its end.
  ULONGLONG Poll(bool bytes_waiting) const { return unseen_ && bytes_waiting ? until_ : 0; }

 private:
  ULONGLONG until_ = 0;
  bool unseen_ = false;  // started, and its end not yet seen by Over()
};

}  // namespace lynsim
