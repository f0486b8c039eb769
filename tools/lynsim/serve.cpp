// Serve mode: the scenario's ports stay up until SIGINT or SIGTERM, with the RFC 2217 server,
// the echo applications, the progress line and the re-plugs that were asked for.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "host/host.h"
#include "rfc2217.h"
#include "scenario_parts.h"

namespace lynsim {

namespace {

constexpr int kProgressRefreshMs = 250;  // real ms

// Real milliseconds until the platform time `at`, for poll().
int RealMsUntil(ULONGLONG at) {
  const ULONGLONG now = host::Now();
  if (at <= now) return 0;
  const double ms = std::ceil(static_cast<double>(at - now) / host::ClockSpeed());
  return static_cast<int>(std::min(ms, 1e9));
}

// The RFC 2217 server's session lines, from its thread to the serve loop, which prints them
// between refreshes of the progress line.
class SessionLines {
 public:
  SessionLines() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~SessionLines() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  std::deque<std::string> Take() {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(lines_);
  }

 private:
  const int fd_;
  std::mutex mu_;  // guards lines_; a leaf lock
  std::deque<std::string> lines_;
};

}  // namespace

bool Scenario::Serve() {
  const int signals = stop_->Descriptor();
  std::unique_ptr<Rfc2217Server> server;
  SessionLines session_lines;
  if (o_.rfc2217_port) {
    Rfc2217Options ro;
    ro.port_name = lines_[0].port;
    ro.tcp_port = o_.rfc2217_port;
    // One line per session unless --quiet.
    if (o_.debug_echo) ro.sessions = [&session_lines](const std::string& line) { session_lines.Add(line); };
    std::string error;
    server = Rfc2217Server::Start(ro, &error);
    if (!server) {
      std::fprintf(stderr, "lynsim: the RFC 2217 server on 127.0.0.1:%u: %s\n", o_.rfc2217_port,
                   error.c_str());
      return false;
    }
    std::printf("lynsim: RFC 2217 server for %s on 127.0.0.1:%u\n", host::Narrow(ro.port_name).c_str(),
                server->Port());
  }
  auto start_apps = [&] {
    if (o_.app == AppKind::kEcho) StartEchoApps();
    return o_.app != AppKind::kLoopback || RunLoopbackApps();
  };
  bool ok = start_apps();
  if (ok) std::printf("lynsim: ready: serving until SIGINT or SIGTERM\n");
  std::fflush(stdout);

  ProgressDisplay progress(o_.progress);
  bool keys = o_.replug_key;
  ULONGLONG next_replug = o_.replug_after_ms ? host::Now() + o_.replug_after_ms : 0;
  while (ok) {
    int timeout = progress.Active() ? kProgressRefreshMs : -1;
    if (next_replug)
      timeout = timeout < 0 ? RealMsUntil(next_replug) : std::min(timeout, RealMsUntil(next_replug));
    pollfd fds[3] = {
        {signals, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}, {session_lines.Fd(), POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[2].revents & POLLIN) {
      progress.Clear();
      for (const std::string& line : session_lines.Take()) std::printf("lynsim: %s\n", line.c_str());
      std::fflush(stdout);
    }
    if (fds[0].revents & POLLIN) {
      progress.Clear();
      Stopping();
      break;
    }
    bool replug = false;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) keys = false;  // end of input: no more keys to wait for
      replug = n > 0 && std::find(buf, buf + n, '\n') != buf + n;
    }
    if (next_replug && host::Now() >= next_replug) {
      replug = true;
      next_replug = host::Now() + o_.replug_after_ms;
    }
    if (replug) {
      progress.Clear();
      ok = Replug() && start_apps();
      if (ok) std::printf("lynsim: ready again\n");
      std::fflush(stdout);
    }
    progress.Show(figures_.Progress(Totals()));
  }
  progress.Clear();
  // The server's session closes its port before the adapters go.
  server.reset();
  for (const std::string& line : session_lines.Take()) std::printf("lynsim: %s\n", line.c_str());
  return ok;
}

}  // namespace lynsim
