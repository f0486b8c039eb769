// lynsim --lyncfg at the terminal: a person's keys, raw while the utility runs, and its windows
// drawn as text.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/ui.h"
#include "lyncfg_parts.h"

namespace lynsim::lyncfg {
namespace {

// Raw keys from a terminal while it lives; from a pipe, the bytes as they come. A stop signal
// ends the keys as the end of the input does, so that the terminal gets its settings back on
// that way out too.
class Keys {
 public:
  explicit Keys(StopSignals& stop) : stop_(stop), tty_(isatty(STDIN_FILENO) == 1) {
    if (!tty_ || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    raw_ = true;
    const termios saved = saved_;
    stop_.SetAtForcedExit([saved] { tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
  }
  ~Keys() {
    if (!raw_) return;
    stop_.SetAtForcedExit({});
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool tty() const { return tty_; }

  // The next key by name: "tab", "backtab", "up", "down", "left", "right", "enter", "space",
  // "esc", or the character itself; "" at the end of the input.
  std::string Next() {
    int c = Read(-1);
    if (c < 0) return "";
    if (c == '\t') return "tab";
    if (c == '\r' || c == '\n') return "enter";
    if (c == ' ') return "space";
    if (c != 0x1B) return std::string(1, static_cast<char>(c));
    // A lone Esc, or the start of a key's sequence.
    const int next = Read(tty_ ? 50 : 0);
    if (next != '[') return "esc";
    switch (Read(50)) {
      case 'A': return "up";
      case 'B': return "down";
      case 'C': return "right";
      case 'D': return "left";
      case 'Z': return "backtab";
      default: return "";
    }
  }

 private:
  // A byte within `wait_ms` (-1: no limit; 0: only one that is there already); -1 once a stop
  // signal came.
  int Read(int wait_ms) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.Descriptor(), POLLIN, 0}};
    int n;
    do {
      n = poll(fds, 2, wait_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLHUP))) return -1;
    unsigned char b = 0;
    return read(STDIN_FILENO, &b, 1) == 1 ? b : -1;
  }

  StopSignals& stop_;
  bool tty_;
  bool raw_ = false;  // the terminal is in raw mode and gets saved_ back
  termios saved_{};
};

}  // namespace

int Interactive(DWORD process, Pictures* pictures, const std::string& pictures_dir, StopSignals& stop) {
  Keys keys(stop);
  std::string note =
      "Tab/arrows move, Space/Enter press, Esc cancels, x close box, o caption OK, p picture, q quit";
  int shots = 0;
  for (;;) {
    HWND h = Active(process);
    if (!h) break;
    pictures->Take(h, true);
    WindowInfo w;
    if (!host::ui::GetWindowInfo(h, &w)) continue;
    std::printf("%s%s", keys.tty() ? "\x1b[H\x1b[2J" : "\n", TextPicture(w).c_str());
    if (w.kind == host::ui::WindowKind::kMessageBox)
      std::printf("  (a message box: Tab to a button, Enter to press)\n");
    std::printf("  %s\n", note.c_str());
    std::fflush(stdout);
    note.clear();
    const std::string key = keys.Next();
    if (stop.Stopped()) {
      std::printf("lynsim: %s: stopping\n", stop.Name());
      break;
    }
    if (key.empty() || key == "q") break;
    std::string why;
    bool ok = true;
    if (key == "tab" || key == "right")
      ok = host::ui::PressKey(h, VK_TAB, false, &why);
    else if (key == "backtab" || key == "left")
      ok = host::ui::PressKey(h, VK_TAB, true, &why);
    else if (key == "up")
      ok = host::ui::PressKey(h, VK_UP, false, &why);
    else if (key == "down")
      ok = host::ui::PressKey(h, VK_DOWN, false, &why);
    else if (key == "enter")
      ok = host::ui::PressKey(h, VK_RETURN, false, &why);
    else if (key == "space")
      ok = host::ui::PressKey(h, VK_SPACE, false, &why);
    else if (key == "esc")
      ok = host::ui::PressKey(h, VK_ESCAPE, false, &why);
    else if (key == "x")
      ok = host::ui::CloseBox(h, &why);
    else if (key == "o")
      ok = host::ui::CaptionOk(h, &why);
    else if (key == "p") {
      const std::string path = (pictures_dir.empty() ? std::string(".") : pictures_dir) + "/lyncfg-" +
                               std::to_string(++shots) + ".svg";
      if (Pictures::Save(path, host::ui::DrawSvg(h))) note = "saved " + path;
    } else {
      note = "no action on \"" + key + "\"";
    }
    if (!ok) note = why;
  }
  CloseAll(process);
  int code = 0;
  host::ui::WaitProgramExit(process, kStepMs, &code);
  return code;
}

}  // namespace lynsim::lyncfg
