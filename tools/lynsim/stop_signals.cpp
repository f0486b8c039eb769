#include "stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lynsim {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<StopSignals> StopSignals::Start(std::string* error) {
  std::unique_ptr<StopSignals> s(new StopSignals);
  const sigset_t set = StopSet();
  s->signals_ = signalfd(-1, &set, SFD_CLOEXEC);
  s->quit_ = eventfd(0, EFD_CLOEXEC);
  s->raised_ = eventfd(0, EFD_CLOEXEC);
  if (s->signals_ < 0 || s->quit_ < 0 || s->raised_ < 0) {
    *error = std::string("the stop signals: ") + std::strerror(errno);
    return nullptr;  // the destructor closes what was opened
  }
  s->event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->event_) {
    *error = "the stop signals: no event: error " + std::to_string(GetLastError());
    return nullptr;
  }
  s->watcher_ = std::thread([p = s.get()] { p->Watch(); });
  return s;
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!write(quit_, &one, sizeof one);
    watcher_.join();
  }
  if (event_) CloseHandle(event_);
  CloseIfOpen(signals_);
  CloseIfOpen(quit_);
  CloseIfOpen(raised_);
}

void StopSignals::SetAtForcedExit(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(hook_lock_);
  at_forced_exit_ = std::move(hook);
}

const char* StopSignals::Name() const {
  return Signal() == SIGINT ? "SIGINT" : Signal() == SIGTERM ? "SIGTERM" : "no signal";
}

void StopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {quit_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // The first one stops the run; the next one ends it where it is.
    int none = 0;
    if (!signal_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo))) {
      std::fprintf(stderr,
                   "\nlynsim: a second stop signal: ending at once, without finishing what it keeps\n");
      {
        std::lock_guard<std::mutex> hold(hook_lock_);
        if (at_forced_exit_) at_forced_exit_();
      }
      std::fflush(stdout);
      _exit(ExitCode());
    }
    SetEvent(event_);
    const uint64_t one = 1;
    (void)!write(raised_, &one, sizeof one);
  }
}

}  // namespace lynsim
