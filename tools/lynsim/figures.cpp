/*
 * Turns a run's byte totals and the driver's debug messages into a progress line and a closing
 * summary. Losses come from two sources, the adapters' total passed in and the counts read out of
 * the captured messages, and are added together. Two clocks are in use: rates and elapsed time
 * follow the platform's, while the terminal repaint is paced in real time. CPU use covers the
 * whole process since the RunFigures object was made.
 */
#include "figures.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/host.h"

namespace lynsim {

namespace {

constexpr long long kRefreshMs = 250;               // real ms between refreshes
constexpr unsigned long long kRateWindowMs = 1000;  // platform ms over which the rate is taken

void CpuSeconds(double* user, double* system) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
  *system = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// 9999 gives "9999 B", 10000 gives "10.0 kB" and 10000000 gives "10.0 MB".
std::string Bytes(uint64_t n) {
  char s[32];
  if (n < 10000)
    std::snprintf(s, sizeof s, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 10000000)
    std::snprintf(s, sizeof s, "%.1f kB", static_cast<double>(n) / 1e3);
  else
    std::snprintf(s, sizeof s, "%.1f MB", static_cast<double>(n) / 1e6);
  return s;
}

long long RealMs() {
  timespec t{};
  // Monotonic, so setting the system's clock cannot hold up or hurry the repaint.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Starts after the messages already captured, so losses logged earlier are not charged to this
// run. The predicate returns true at once and the timeout is 0: the call serves as a locked read,
// not a wait.
DriverLosses::DriverLosses() {
  host::WaitDebug(
      [&](const std::vector<std::u16string>& messages) {
        seen_ = messages.size();
        if (seen_) last_ = messages.back();
        return true;
      },
      0);
}

// "Tossed 12 bytes" gives 12. Only spaces may stand between the word and its number; otherwise the
// result is false and *bytes is left alone.
bool DriverLosses::Parse(const std::u16string& message, uint64_t* bytes) {
  static const std::u16string kTossed = u"Tossed";
  const size_t at = message.find(kTossed);
  if (at == std::u16string::npos) return false;
  size_t i = at + kTossed.size();
  while (i < message.size() && message[i] == u' ') ++i;
  uint64_t n = 0;
  bool digits = false;
  for (; i < message.size() && message[i] >= u'0' && message[i] <= u'9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(message[i] - u'0');
    digits = true;
  }
  if (!digits) return false;
  *bytes = n;
  return true;
}

uint64_t DriverLosses::Count() {
  // Runs with the capture locked: reads only, copies nothing but the last message.
  host::WaitDebug(
      [&](const std::vector<std::u16string>& messages) {
        size_t from = seen_;
        // seen_ still marks the place only if the message just before it is the last one read.
        if (seen_ && (seen_ > messages.size() || messages[seen_ - 1] != last_)) {
          // The capture dropped its oldest messages: the last one read is further up now.
          from = 0;
          // Say five were read, the two oldest were dropped and one arrived: four remain, the
          // search from the end finds the last one read at index 2, and counting resumes at 3. If
          // it is gone too, everything left is new.
          for (size_t i = std::min(seen_, messages.size()); i > 0; --i) {
            if (messages[i - 1] == last_) {
              from = i;
              break;
            }
          }
        }
        for (size_t i = from; i < messages.size(); ++i) {
          uint64_t n = 0;
          if (Parse(messages[i], &n)) bytes_ += n;
        }
        seen_ = messages.size();
        if (seen_) last_ = messages.back();
        return true;
      },
      0);
  return bytes_;
}

// rate_ms_ is initialised from start_ms_, so start_ms_ has to be declared first in the class.
RunFigures::RunFigures() : start_ms_(host::Now()), rate_ms_(start_ms_) {
  CpuSeconds(&cpu_user_, &cpu_system_);
}

double RunFigures::ElapsedSeconds() const {
  return static_cast<double>(host::Now() - start_ms_) / 1000.0;
}

std::string RunFigures::Progress(const LineTotals& t) {
  const unsigned long long now = host::Now();
  // Recomputed once the window has passed, over the time that really went by: 5000 bytes in 1250
  // ms give 4000 B/s. Calls in between repeat the last rate.
  if (now - rate_ms_ >= kRateWindowMs) {
    rate_ = static_cast<double>(t.out + t.in - rate_bytes_) * 1000.0 / static_cast<double>(now - rate_ms_);
    rate_ms_ = now;
    rate_bytes_ = t.out + t.in;
  }
  const double rate = rate_;
  char line[200];
  const uint64_t lost = t.adapter_lost + driver_lost_.Count();
  std::snprintf(line, sizeof line, "out %s, in %s, %.0f B/s, %llu lost, %llu flow stops",
                Bytes(t.out).c_str(), Bytes(t.in).c_str(), rate, static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(t.stops));
  return line;
}

std::string RunFigures::Final(const LineTotals& t) {
  const uint64_t driver_lost = driver_lost_.Count();
  const double s = ElapsedSeconds();
  double user, system;
  CpuSeconds(&user, &system);
  // A run that ends within its first platform millisecond has s = 0 and reports a rate of 0
  // instead of dividing by it.
  const double out_rate = s > 0 ? static_cast<double>(t.out) / s : 0;
  const double in_rate = s > 0 ? static_cast<double>(t.in) / s : 0;
  char capacity[96] = "unpaced lines";
  // Each direction is compared with the full capacity: 4800 B/s out on 9600 B/s lines is 50.0%. A
  // capacity of 0 keeps the text above and avoids the division.
  if (t.capacity > 0)
    std::snprintf(capacity, sizeof capacity, "%.1f%% and %.1f%% of the lines' %.0f B/s",
                  100.0 * out_rate / t.capacity, 100.0 * in_rate / t.capacity, t.capacity);
  char line[400];
  std::snprintf(line, sizeof line,
                "lynsim: figures: %llu bytes out, %llu in, in %.1f platform s: %.0f and %.0f B/s (%s); "
                "%llu bytes lost (%llu by the adapters, %llu by the driver), %llu flow-control stops; "
                "CPU %.3f s user, %.3f s system",
                static_cast<unsigned long long>(t.out), static_cast<unsigned long long>(t.in), s, out_rate,
                in_rate, capacity, static_cast<unsigned long long>(t.adapter_lost + driver_lost),
                static_cast<unsigned long long>(t.adapter_lost), static_cast<unsigned long long>(driver_lost),
                static_cast<unsigned long long>(t.stops), user - cpu_user_, system - cpu_system_);
  return line;
}

// Off when stdout is not a terminal, so redirected output gets no escape sequences.
ProgressDisplay::ProgressDisplay(bool enabled) : active_(enabled && isatty(STDOUT_FILENO)) {}

ProgressDisplay::~ProgressDisplay() {
  Clear();
}

void ProgressDisplay::Show(const std::string& line) {
  if (!active_) return;
  const long long now = RealMs();
  // The first line, and the first after Clear, appears at once; others within the interval are
  // dropped, not queued.
  if (shown_ && now - last_ms_ < kRefreshMs) return;
  last_ms_ = now;
  shown_ = true;
  // Returns to the start of the row and erases what follows the text, so a shorter line leaves no
  // tail of a longer one. There is no newline, hence the flush.
  std::printf("\r%s\033[K", line.c_str());
  std::fflush(stdout);
}

// To be called before printing anything else, which would otherwise continue on the progress row.
void ProgressDisplay::Clear() {
  if (!active_ || !shown_) return;
  std::printf("\r\033[K");
  std::fflush(stdout);
  shown_ = false;
}

}  // namespace lynsim
