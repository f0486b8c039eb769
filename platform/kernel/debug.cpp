// Debug output: NKDbgPrintfW's capture, which tests read, and its optional echo to stderr.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "internal/plat.h"
#include "kernel/text_format.h"

namespace {

// A long simulator run prints without end; past this many messages the oldest quarter goes,
// so the capture stays bounded while tests (which print far fewer) see every message.
constexpr size_t kMaxMessages = size_t{1} << 18;

struct DebugState {
  std::mutex mu;  // guards messages and echo; a leaf lock (only stderr's own lock is taken under it)
  std::condition_variable changed;  // a message was appended
  std::vector<std::u16string> messages;
  bool echo = false;
};

// Never destroyed: threads that outlive static destruction may still print.
DebugState& State() {
  static DebugState* state = new DebugState;
  return *state;
}

void ResetDebug() {
  DebugState& s = State();
  std::lock_guard lock(s.mu);
  s.messages.clear();
  s.echo = false;
}

[[maybe_unused]] const bool kResetHookRegistered = (plat::AddResetHook(30, &ResetDebug), true);

void Append(std::u16string text) {
  DebugState& s = State();
  {
    std::lock_guard lock(s.mu);
    // Echo under the lock so that stderr shows the messages in the capture's order.
    if (s.echo) {
      const std::string utf8 = host::Narrow(text);
      std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    }
    if (s.messages.size() >= kMaxMessages) {
      s.messages.erase(s.messages.begin(), s.messages.begin() + kMaxMessages / 4);
    }
    s.messages.push_back(std::move(text));
  }
  s.changed.notify_all();
}

}  // namespace

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  if (!lpszFmt) return;
  WCHAR buffer[plat::text::kPrintfMaxCch];
  va_list ap;
  va_start(ap, lpszFmt);
  const auto r = plat::text::FormatV(buffer, sizeof buffer / sizeof buffer[0], lpszFmt, ap);
  va_end(ap);
  Append(std::u16string(buffer, r.length));
}

namespace host {

std::vector<std::u16string> DebugMessages() {
  DebugState& s = State();
  std::lock_guard lock(s.mu);
  return s.messages;
}

std::vector<std::string> DebugMessagesUtf8() {
  std::vector<std::string> out;
  for (const auto& m : DebugMessages()) out.push_back(Narrow(m));
  return out;
}

void ClearDebugMessages() {
  DebugState& s = State();
  std::lock_guard lock(s.mu);
  s.messages.clear();
}

void SetDebugEcho(bool on) {
  DebugState& s = State();
  std::lock_guard lock(s.mu);
  s.echo = on;
}

// pred runs with the capture locked, each time a message arrives: it must not print.
bool WaitDebug(const std::function<bool(const std::vector<std::u16string>&)>& pred, DWORD timeout_ms) {
  DebugState& s = State();
  std::unique_lock lock(s.mu);
  return plat::WaitFor(s.changed, lock, timeout_ms, [&] { return pred(s.messages); });
}

bool WaitDebugMessage(std::u16string_view text, DWORD timeout_ms) {
  return WaitDebug(
      [text](const std::vector<std::u16string>& messages) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
      },
      timeout_ms);
}

}  // namespace host
