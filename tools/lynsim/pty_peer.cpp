#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "opening_hold.h"

namespace lynsim {

namespace {

// After a hang-up or error on the master (which the slave descriptor we hold should prevent),
// look again this often instead of letting poll() report it in a loop.
constexpr int kHangupRetryMs = 100;

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Why `link` cannot be made when something is there already, and what to do about it. A link
// whose pty is gone was left by a run that did not end cleanly (killed, or the machine
// stopped); lynsim still replaces nothing it did not make.
std::string ExistingLink(const std::string& link) {
  char target[256] = {};
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return link + " exists and is not a link: lynsim replaces no file; choose another path";
  struct stat st {};
  if (stat(link.c_str(), &st) != 0) {
    return link + " is a stale link to " + target +
           ", which is gone (left by a run that did not end cleanly): remove it with rm " + link;
  }
  return link + " already links to " + target + ": if no other lynsim uses it, remove it with rm " + link;
}

}  // namespace

struct PtyPeer::State {
  PtyPeerOptions opt;
  int master = -1;
  int slave = -1;    // ours, held open so the master never hangs up
  int wake_fd = -1;  // eventfd: the I/O thread looks at its state again
  std::string slave_path;
  bool link_made = false;
  std::thread io;

  // Guards the members below; taken before the adapter's lock (wake).
  mutable std::mutex mu;
  std::function<void()> wake;
  std::deque<BYTE> ahead;    // read from the pty, not yet on the line
  bool rts = false;          // the adapter's RTS as last seen
  bool dtr = false;          // and its DTR
  OpeningHold hold;          // what the program sent before the port's opening waits
  bool out_blocked = false;  // the pty refused bytes: the I/O thread waits until it takes more
  bool in_stalled = false;   // the I/O thread stopped reading the pty: no room ahead
  bool stopping = false;
  PtyFigures figures;

  void Kick() const {
    const eventfd_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }
  bool MaySendLocked() { return hold.Over() && (!opt.honour_rts || rts); }
  void Loop();
  ~State();
};

PtyPeer::State::~State() {
  if (io.joinable()) {
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
    }
    Kick();
    io.join();
  }
  if (link_made) {
    // Only our own link goes: a file someone put there since stays.
    char target[512] = {};
    const ssize_t n = readlink(opt.link.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_path == std::string(target, static_cast<size_t>(n))) unlink(opt.link.c_str());
  }
  for (int fd : {master, slave, wake_fd})
    if (fd >= 0) close(fd);
}

void PtyPeer::State::Loop() {
  bool hung_up = false;
  for (;;) {
    bool want_in, want_out;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
      want_in = ahead.size() < opt.read_ahead;
      in_stalled = !want_in;
      want_out = out_blocked;
    }
    pollfd fds[2] = {
        {hung_up ? -1 : master, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0},
        {wake_fd, POLLIN, 0}};
    const int r = poll(fds, 2, hung_up ? kHangupRetryMs : -1);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) {
      hung_up = false;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      eventfd_t v;
      (void)!read(wake_fd, &v, sizeof v);
    }
    bool notify = false;
    const short ev = fds[0].revents;
    if ((ev & POLLIN) && want_in) {
      BYTE buf[4096];
      size_t room;
      {
        std::lock_guard<std::mutex> l(mu);
        room = std::min(sizeof buf, opt.read_ahead - std::min(opt.read_ahead, ahead.size()));
      }
      const ssize_t n = room ? read(master, buf, room) : 0;
      if (n > 0) {
        std::lock_guard<std::mutex> l(mu);
        ahead.insert(ahead.end(), buf, buf + n);
        notify = true;
      } else if (n < 0 && errno == EIO) {
        hung_up = true;
      }
    }
    if ((ev & POLLOUT) && want_out) {
      std::lock_guard<std::mutex> l(mu);
      out_blocked = false;
      notify = true;
    }
    if ((ev & (POLLHUP | POLLERR)) && !(ev & POLLIN)) hung_up = true;
    if (notify) {
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> l(mu);
        w = wake;
      }
      if (w) w();
    }
  }
}

std::shared_ptr<PtyPeer> PtyPeer::Open(const PtyPeerOptions& options, std::string* error) {
  auto s = std::make_unique<State>();
  s->opt = options;
  if (s->opt.read_ahead == 0) s->opt.read_ahead = 1;
  s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->master < 0) {
    *error = Errno("posix_openpt");
    return nullptr;
  }
  char name[256] = {};
  if (grantpt(s->master) != 0 || unlockpt(s->master) != 0 || ptsname_r(s->master, name, sizeof name) != 0) {
    *error = Errno("the pty's slave");
    return nullptr;
  }
  s->slave_path = name;
  s->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (s->slave < 0 || tcgetattr(s->slave, &t) != 0) {
    *error = Errno(name);
    return nullptr;
  }
  // Raw until the program on the slave sets its own mode: no echo of the device's bytes back
  // to it, no line editing, no translation of line ends.
  cfmakeraw(&t);
  tcsetattr(s->slave, TCSANOW, &t);
  const int flags = fcntl(s->master, F_GETFL);
  if (flags < 0 || fcntl(s->master, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = Errno("the pty's master");
    return nullptr;
  }
  s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) {
    *error = Errno("eventfd");
    return nullptr;
  }
  if (!s->opt.link.empty()) {
    if (symlink(name, s->opt.link.c_str()) != 0) {
      *error = errno == EEXIST ? ExistingLink(s->opt.link)
                               : Errno(("cannot make the link " + s->opt.link).c_str());
      return nullptr;
    }
    s->link_made = true;
  }
  State* raw = s.get();
  s->io = std::thread([raw] { raw->Loop(); });
  return std::make_shared<PtyPeer>(std::move(s));
}

PtyPeer::PtyPeer(std::unique_ptr<State> state) : s_(std::move(state)) {}
PtyPeer::~PtyPeer() = default;

const std::string& PtyPeer::SlavePath() const {
  return s_->slave_path;
}

const std::string& PtyPeer::Link() const {
  return s_->opt.link;
}

PtyFigures PtyPeer::Figures() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->figures;
}

void PtyPeer::Bind(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->wake = std::move(wake);
}

size_t PtyPeer::Receive(const BYTE* data, size_t count) {
  if (count == 0) return 0;
  const ssize_t n = write(s_->master, data, count);
  const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
  bool kick = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->figures.to_pty += taken;
    if (taken < count && !s_->out_blocked) {
      // The rest stays in the adapter's TX FIFO; the I/O thread wakes the line once the pty
      // takes more.
      s_->out_blocked = true;
      ++s_->figures.pty_full;
      kick = true;
    }
  }
  if (kick) s_->Kick();
  return taken;
}

size_t PtyPeer::Pending() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->MaySendLocked() ? s_->ahead.size() : 0;
}

size_t PtyPeer::Transmit(sim::LineChar* out, size_t max) {
  bool kick = false;
  size_t n;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    n = s_->MaySendLocked() ? std::min(max, s_->ahead.size()) : 0;
    for (size_t i = 0; i < n; ++i) {
      out[i] = sim::LineChar{s_->ahead.front(), 0};
      s_->ahead.pop_front();
    }
    s_->figures.from_pty += n;
    if (n && s_->in_stalled) {
      s_->in_stalled = false;
      kick = true;
    }
  }
  if (kick) s_->Kick();
  return n;
}

sim::PeerLines PtyPeer::Lines() {
  sim::PeerLines p;
  p.cts = p.dsr = p.dcd = s_->opt.lines_on;
  return p;
}

void PtyPeer::AdapterLinesChanged(const sim::AdapterLines& lines) {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->rts && !lines.rts) ++s_->figures.rts_stops;
  if (!s_->dtr && lines.dtr) s_->hold.Start();
  const bool resumed = !s_->rts && lines.rts && !s_->ahead.empty();
  s_->rts = lines.rts;
  s_->dtr = lines.dtr;
  // What waited for RTS may go now: have the line thread look again.
  if (resumed && s_->wake) s_->wake();
}

ULONGLONG PtyPeer::NextPoll() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->hold.Poll(!s_->ahead.empty());
}

}  // namespace lynsim
