// lynsim --lyncfg: see lyncfg_scenario.h. Everything here goes through the platform as a user
// or the simulated device's hardware would: the adapters on the bus, the utility as a process,
// and its dialogs through the window system's automation interface.
#include "lyncfg_scenario.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/ui.h"
#include "host/usb.h"
#include "models.h"
#include "sim/adapter.h"
#include "stop_signals.h"

namespace lynsim {
namespace {

using host::ui::ControlInfo;
using host::ui::WindowInfo;

constexpr DWORD kStepMs = 60000;  // platform ms any step may take
constexpr char16_t kProgram[] = u"lyncfg.exe";

struct Options {
  std::string registry = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  double speed = 5.0;
  bool echo = false;
  bool quiet = false;
  std::vector<WORD> adapters = {0x0760, 0x0720, 0x0740};
  std::string script;  // "-": standard input
  bool interactive = false;
  std::string pictures;  // directory for the pictures of what was shown, empty for none
};

void Usage() {
  std::printf(
      "usage: lynsim --lyncfg [--adapters LIST] [--script FILE | --interactive] [--pictures DIR]\n"
      "              [--speed FACTOR] [--registry FILE] [--echo] [--quiet]\n"
      "\n"
      "Boots the simulated platform, plugs the adapters of LIST (default 760,720,740: COM1:,\n"
      "COM2:, COM3:) with the drivers loaded, and runs the configuration utility lyncfg.exe.\n"
      "The device manager names the ports COM1: to COM9: in the order plugged, the tenth COM0:\n"
      "(lyncfg lists it as COM10:), and from the eleventh on gives only the device names\n"
      "$device\\COM10, $device\\COM11 ... (lyncfg names them COM11:, COM12: ...).\n"
      "\n"
      "  --script FILE    drives the utility with the actions of FILE (- for standard input):\n"
      "                     select NAME: TEXT     pick an item of the combo box NAME\n"
      "                     click NAME            press a button (or check box)\n"
      "                     check NAME: on|off    set a check box\n"
      "                     key enter|esc|tab|backtab|space|up|down\n"
      "                     close | captionok     the caption's close box or OK button\n"
      "                     answer ok|cancel|yes|no|abort|retry|ignore   a message box\n"
      "                     expect-box TEXT       the message box shown says TEXT\n"
      "                     expect NAME: TEXT     the control NAME shows TEXT\n"
      "                     picture FILE          the SVG picture of the window shown\n"
      "                     wait-exit CODE        the utility ends with CODE\n"
      "                   and on the hardware side:\n"
      "                     expect-adapter N: TEXT  the adapter plugged N-th (from 1) runs the\n"
      "                                           interface TEXT: RS-232, RS-485 2W, RS-422 or\n"
      "                                           RS-485 4W (the last two are one mode on the\n"
      "                                           adapter, so either text matches either)\n"
      "                     hold PORT             an application opens PORT and holds it open\n"
      "                     release PORT          ... and closes it\n"
      "                     replug N              the adapter plugged N-th is unplugged and\n"
      "                                           plugged again (a hold of its port is\n"
      "                                           released first)\n"
      "                   NAME is a control's text (Save, Apply All Ports), the label beside a\n"
      "                   combo box (Ports, Interface), or its id; PORT a name the device\n"
      "                   manager gives (COM3:, COM0:, $device\\COM10); \\r and \\n stand for\n"
      "                   line ends in texts; lines starting with # are comments. When a line\n"
      "                   fails, lynsim holds every port open and then closes the utility, so\n"
      "                   that a change it has not saved is not saved on the way out (the\n"
      "                   save it is asked for fails), and ends with exit code 1.\n"
      "  --interactive    a person drives it at the terminal (the default without a script):\n"
      "                   Tab/Shift-Tab or Left/Right move the focus, Up/Down change a list,\n"
      "                   Space and Enter press, Esc cancels, x the close box, o the caption's\n"
      "                   OK button, p a picture, q quits. Ctrl-C (or SIGTERM) closes the\n"
      "                   utility too, and ends with exit code 130 (143).\n"
      "  --pictures DIR   saves an SVG picture of every new look of a window in DIR\n"
      "  --adapters LIST  models by product: %s, comma-separated; none for no\n"
      "                   adapter (the utility says \"Cannot find any Lynex device.\" and ends)\n"
      "  --speed FACTOR   platform clock speed against real time (default 5)\n"
      "  --echo           echo the drivers' debug output (on stderr)\n"
      "  --quiet          print only failures and what the script expects\n",
      ModelIds(", ").c_str());
}

bool ParseOptions(int argc, char** argv, Options* o, int* rc) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--lyncfg") continue;
    if (a == "--help" || a == "-h") {
      Usage();
      *rc = 0;
      return false;
    } else if (a == "--registry" && has_value) {
      o->registry = argv[++i];
    } else if (a == "--speed" && has_value) {
      char* end = nullptr;
      o->speed = std::strtod(argv[++i], &end);
      if (!end || *end || o->speed <= 0) {
        std::fprintf(stderr, "lynsim: --speed needs a positive number\n");
        return false;
      }
    } else if (a == "--adapters" && has_value) {
      if (std::string(argv[i + 1]) == "none") {
        o->adapters.clear();
        ++i;
      } else if (!ParseModels(argv[++i], &o->adapters)) {
        std::fprintf(stderr, "lynsim: --adapters takes %s, comma-separated\n", ModelIds(" and ").c_str());
        return false;
      }
    } else if (a == "--script" && has_value) {
      o->script = argv[++i];
    } else if (a == "--interactive") {
      o->interactive = true;
    } else if (a == "--pictures" && has_value) {
      o->pictures = argv[++i];
    } else if (a == "--echo") {
      o->echo = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      std::fprintf(stderr, "lynsim: unknown option %s\n", a.c_str());
      Usage();
      return false;
    }
  }
  if (o->script.empty()) o->interactive = true;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "\r" and "\n" in a script's text stand for the line-end characters.
std::u16string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      out += s[++i] == 'r' ? '\r' : '\n';
    } else {
      out += s[i];
    }
  }
  return host::Widen(out);
}

std::string Visible(const std::u16string& s) {
  std::string out;
  for (char c : host::Narrow(s)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// ---- the hardware side ---------------------------------------------------------------------------
const char* ModeText(BYTE mode) {
  return mode == 0 ? "RS-232" : mode == 1 ? "RS-485 2W" : mode == 2 ? "RS-422 or RS-485 4W" : "an unknown mode";
}

// The adapters in the order plugged, each with its port as the device manager named it, and the
// ports the script's application holds open.
class Bench {
 public:
  ~Bench() { Unplug(); }

  // Plugs an adapter and waits until its port is active; false (with a message) when it is not.
  bool Plug(WORD product, bool quiet) {
    adapters_.push_back(std::make_unique<sim::Adapter>(product));
    ports_.emplace_back();
    adapters_.back()->Connect(std::make_shared<sim::Loopback>());
    return Arrive(adapters_.size() - 1, quiet);
  }

  // The adapter plugged n-th (from 1), null when there is none.
  sim::Adapter* Adapter(size_t n) const { return n >= 1 && n <= adapters_.size() ? adapters_[n - 1].get() : nullptr; }

  bool Replug(size_t n, bool quiet, std::string* why) {
    sim::Adapter* a = Adapter(n);
    if (!a) {
      *why = "there is no adapter " + std::to_string(n);
      return false;
    }
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.device == ports_[n - 1].handle) {
        CloseHandle(it->second.port);
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
    a->Unplug();
    if (!a->WaitGone(kStepMs)) {
      *why = "its removal did not finish";
      return false;
    }
    if (!Arrive(n - 1, quiet)) {
      *why = "its port did not come back";
      return false;
    }
    return true;
  }

  bool Hold(const std::string& port, std::string* why) {
    const std::u16string name = host::Widen(port);
    host::devmgr::Device d;
    if (holds_.count(port) || !host::devmgr::FindDevice(name, &d)) {
      *why = holds_.count(port) ? "it is held already" : "the device manager has no port " + port;
      return false;
    }
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *why = "it does not open (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    holds_[port] = {h, d.handle};
    return true;
  }

  bool Release(const std::string& port, std::string* why) {
    auto it = holds_.find(port);
    if (it == holds_.end()) {
      *why = "it is not held";
      return false;
    }
    CloseHandle(it->second.port);
    holds_.erase(it);
    return true;
  }

  // Every port not held yet is held (the scenario's devices are all the serial driver's): the
  // utility can then save nothing.
  void HoldAll() {
    for (const host::devmgr::Device& d : host::devmgr::Devices()) {
      if (d.removing) continue;
      const std::string name = host::Narrow(d.device_name);
      bool held = false;
      for (const auto& h : holds_) held = held || h.second.device == d.handle;
      std::string ignored;
      if (!held) Hold(name, &ignored);
    }
  }

  // What each adapter runs, on stderr.
  void Report() const {
    for (size_t n = 1; n <= adapters_.size(); ++n)
      std::fprintf(stderr, "lynsim: adapter %zu runs %s\n", n, ModeText(adapters_[n - 1]->Line().interface_mode));
  }

  void ReleaseAll() {
    for (auto& h : holds_) CloseHandle(h.second.port);
    holds_.clear();
  }

  void Unplug() {
    ReleaseAll();
    for (auto& a : adapters_) a->Unplug();
    for (auto& a : adapters_) a->WaitGone(kStepMs);
    adapters_.clear();
    ports_.clear();
  }

 private:
  struct Held {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE device = nullptr;  // the device manager's handle of the device behind it
  };

  // Plugs adapter i (from 0) and waits for a port that was not there: the device manager's name
  // for it depends on which names are taken.
  bool Arrive(size_t i, bool quiet) {
    std::vector<HANDLE> before;
    for (const host::devmgr::Device& d : host::devmgr::Devices()) before.push_back(d.handle);
    sim::Adapter* a = adapters_[i].get();
    a->Plug(sim::Mode::kOperating);
    host::devmgr::Device found;
    const bool arrived = host::devmgr::WaitDevices(
        [&](const std::vector<host::devmgr::Device>& devices) {
          for (const host::devmgr::Device& d : devices) {
            if (d.removing || std::find(before.begin(), before.end(), d.handle) != before.end())
              continue;
            found = d;
            return true;
          }
          return false;
        },
        kStepMs);
    if (!arrived) {
      std::fprintf(stderr, "lynsim: the %s plugged %zu-th did not appear as a port\n", ModelName(a->ProductId()),
                   i + 1);
      return false;
    }
    ports_[i] = found;
    if (!quiet) {
      if (found.legacy_name.empty())
        std::printf("lynsim: %s on %s (no COM name)\n", ModelName(a->ProductId()), host::Narrow(found.device_name).c_str());
      else
        std::printf("lynsim: %s on %s\n", ModelName(a->ProductId()), host::Narrow(found.legacy_name).c_str());
    }
    return true;
  }

  std::vector<std::unique_ptr<sim::Adapter>> adapters_;
  std::vector<host::devmgr::Device> ports_;  // by adapter: its port when it last arrived
  std::map<std::string, Held> holds_;
};

// The interface mode an adapter runs for an interface text: RS-422 and RS-485 four-wire are one
// mode on the adapter.
bool ModeOfText(const std::string& text, BYTE* mode) {
  static const std::map<std::string, BYTE> modes = {
      {"rs-232", 0}, {"rs-485 2w", 1}, {"rs-422", 2}, {"rs-485 4w", 2}};
  auto it = modes.find(Lower(text));
  if (it == modes.end()) return false;
  *mode = it->second;
  return true;
}

// ---- the utility's windows ---------------------------------------------------------------------
// The window the user deals with now: the newest shown and enabled window of the process,
// once its thread waits for the user. NULL when the process has ended.
HWND Active(DWORD process) {
  return host::ui::WaitForProcessWindow(process, kStepMs);
}

// Whatever the utility still shows is closed as a user who gives up would: boxes answered with
// their last button, the warning with its caption's OK, dialogs with Esc. Each box answered is
// told unless `quiet`. Bounded: a box for each of the most ports the utility lists, and some.
void CloseAll(DWORD process, bool quiet = true) {
  for (int round = 0; round < 300; ++round) {
    HWND h = Active(process);
    WindowInfo w;
    if (!h || !host::ui::GetWindowInfo(h, &w)) return;
    if (w.kind == host::ui::WindowKind::kMessageBox) {
      if (!quiet) std::printf("lynsim: closing: \"%s\" answered\n", Visible(w.message).c_str());
      host::ui::Answer(h, w.buttons.back());
    } else if (w.caption_ok) {
      host::ui::CaptionOk(h);
    } else {
      host::ui::PressKey(h, VK_ESCAPE);
    }
  }
}

// A control by its id, its text, or the static label beside it (for a combo box).
const ControlInfo* FindControl(const WindowInfo& w, const std::string& name) {
  char* end = nullptr;
  const long id = std::strtol(name.c_str(), &end, 10);
  if (!name.empty() && end && *end == 0) return w.Control(static_cast<int>(id));
  const std::string wanted = Lower(name);
  for (const ControlInfo& c : w.controls)
    if (c.class_name != u"Static" && Lower(host::Narrow(c.text)) == wanted) return &c;
  for (const ControlInfo& label : w.controls) {
    if (label.class_name != u"Static" || Lower(host::Narrow(label.text)) != wanted) continue;
    const int middle = label.y + label.cy / 2;
    const ControlInfo* best = nullptr;
    for (const ControlInfo& c : w.controls) {
      if (c.class_name != u"ComboBox" || c.x < label.x || middle < c.y || middle > c.y + 14) continue;
      if (!best || c.x < best->x) best = &c;
    }
    if (best) return best;
  }
  return nullptr;
}

int ButtonId(const std::string& answer) {
  static const std::map<std::string, int> ids = {{"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
                                                 {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},
                                                 {"no", IDNO}};
  auto it = ids.find(Lower(answer));
  return it == ids.end() ? 0 : it->second;
}

bool KeyCode(const std::string& key, UINT* vk, bool* shift) {
  static const std::map<std::string, UINT> keys = {{"enter", VK_RETURN}, {"esc", VK_ESCAPE},  {"tab", VK_TAB},
                                                   {"backtab", VK_TAB},  {"space", VK_SPACE}, {"up", VK_UP},
                                                   {"down", VK_DOWN}};
  auto it = keys.find(Lower(key));
  if (it == keys.end()) return false;
  *vk = it->second;
  *shift = Lower(key) == "backtab";
  return true;
}

// ---- drawing as text -----------------------------------------------------------------------------
// A window on a grid of characters: three dialog units across and six down per character.
class TextPicture {
 public:
  explicit TextPicture(const WindowInfo& w) : cols_(w.cx / 3 + 1), rows_(w.cy / 6 + 1) {
    grid_.assign(static_cast<size_t>(rows_), std::string(static_cast<size_t>(cols_), ' '));
    for (const ControlInfo& c : w.controls)
      if (c.visible && c.class_name == u"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX) Group(c);
    for (const ControlInfo& c : w.controls) {
      if (!c.visible || (c.class_name == u"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX)) continue;
      Control(w, c);
    }
    std::string title = host::Narrow(w.title) + (w.enabled ? "" : " (waiting for a window it owns)");
    std::string buttons = std::string(w.caption_ok ? " [OK]" : "") + (w.close_box ? " [x]" : "");
    const size_t room =
        static_cast<size_t>(cols_) - std::min<size_t>(buttons.size(), static_cast<size_t>(cols_));
    if (title.size() > room) title.resize(room);
    caption_ = title + std::string(room - title.size(), ' ') + buttons;
  }

  std::string str() const {
    const std::string edge = "+" + std::string(static_cast<size_t>(cols_), '-') + "+\n";
    std::string out = edge + "|" + caption_ + "|\n" + edge;
    for (const std::string& row : grid_) out += "|" + row + "|\n";
    return out + edge;
  }

 private:
  void Put(int row, int col, const std::string& text) {
    if (row < 0 || row >= rows_) return;
    for (size_t i = 0; i < text.size(); ++i) {
      const int c = col + static_cast<int>(i);
      if (c >= 0 && c < cols_) grid_[static_cast<size_t>(row)][static_cast<size_t>(c)] = text[i];
    }
  }
  static int Col(int units) { return (units + 1) / 3; }
  static int Row(int units) { return (units + 3) / 6; }

  void Group(const ControlInfo& c) {
    const int top = Row(c.y), bottom = Row(c.y + c.cy), left = Col(c.x), right = Col(c.x + c.cx) - 1;
    for (int col = left; col <= right; ++col) {
      Put(top, col, "-");
      Put(bottom, col, "-");
    }
    for (int row = top; row <= bottom; ++row) {
      Put(row, left, row == top || row == bottom ? "+" : "|");
      Put(row, right, row == top || row == bottom ? "+" : "|");
    }
    Put(top, left + 2, " " + host::Narrow(c.text) + " ");
  }

  void Control(const WindowInfo& w, const ControlInfo& c) {
    const int col = Col(c.x);
    const int width = std::max(1, Col(c.x + c.cx) - col);
    const bool list = c.class_name == u"ComboBox";
    const int row = Row(c.y + (list ? 6 : c.cy / 2));
    const std::string open = c.focused ? ">" : "[", close = c.focused ? "<" : "]";
    if (list) {
      std::string shown = c.selection >= 0 && c.selection < static_cast<int>(c.items.size())
                              ? host::Narrow(c.items[static_cast<size_t>(c.selection)])
                              : "";
      const size_t room = static_cast<size_t>(std::max(1, width - 4));
      shown.resize(room, ' ');
      Put(row, col, open + shown + " v" + close);
    } else if (c.class_name == u"Button" && (c.style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON) {
      const bool def = (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      std::string label = (def ? "[" : " ") + host::Narrow(c.text) + (def ? "]" : " ");
      const int pad = std::max(0, (width - 2 - static_cast<int>(label.size())) / 2);
      Put(row, col,
          open + std::string(static_cast<size_t>(pad), ' ') + label +
              std::string(static_cast<size_t>(pad), ' ') + close);
    } else if (c.class_name == u"Button") {
      Put(row, col,
          open + std::string(c.check == BST_CHECKED ? "x" : " ") + close + " " + host::Narrow(c.text));
    } else if ((c.style & SS_TYPEMASK) == SS_ICON) {
      const UINT icon = w.box_type & MB_ICONMASK;
      Put(row, col,
          icon == MB_ICONEXCLAMATION ? "/!\\"
          : icon == MB_ICONHAND      ? "(X)"
          : icon == MB_ICONQUESTION  ? "(?)"
                                     : "(i)");
    } else {
      std::stringstream text(host::Narrow(c.text));
      std::string line;
      int r = Row(c.y + 3);
      while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Put(r++, col, line);
      }
    }
  }

  int cols_;
  int rows_;
  std::string caption_;
  std::vector<std::string> grid_;
};

// ---- pictures ------------------------------------------------------------------------------------
class Pictures {
 public:
  explicit Pictures(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::create_directories(dir_, ec);
  }
  // Saves the window's picture when it looks different from the last one saved of it.
  void Take(HWND hwnd, bool quiet) {
    if (dir_.empty() || !hwnd) return;
    WindowInfo info;
    if (!host::ui::GetWindowInfo(hwnd, &info)) return;
    const std::string svg = host::ui::DrawSvg(hwnd);
    if (svg.empty() || last_[hwnd] == svg) return;
    last_[hwnd] = svg;
    std::string slug;
    for (char c : host::Narrow(info.title))
      slug += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    char name[32];
    std::snprintf(name, sizeof name, "%02d-", ++count_);
    const std::string path = dir_ + "/" + name + slug + ".svg";
    if (Save(path, svg) && !quiet) std::printf("lynsim: picture %s\n", path.c_str());
  }
  static bool Save(const std::string& path, const std::string& svg) {
    std::ofstream f(path, std::ios::binary);
    f << svg;
    if (!f) std::fprintf(stderr, "lynsim: cannot write %s\n", path.c_str());
    return static_cast<bool>(f);
  }

 private:
  std::string dir_;
  std::map<HWND, std::string> last_;
  int count_ = 0;
};

// ---- the script ----------------------------------------------------------------------------------
class Script {
 public:
  Script(DWORD process, Pictures* pictures, Bench* bench, bool quiet)
      : process_(process), pictures_(pictures), bench_(bench), quiet_(quiet) {}

  // Runs every line; false at the first that fails (with a message naming the line).
  bool Run(std::istream& in) {
    pictures_->Take(Active(process_), quiet_);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      std::string why;
      if (!Step(line, &why)) {
        std::fprintf(stderr, "lynsim: script line %d \"%s\": %s\n", number, line.c_str(), why.c_str());
        return false;
      }
      pictures_->Take(Active(process_), quiet_);
    }
    return true;
  }

  int exit_code() const { return exit_code_; }

 private:
  bool Step(const std::string& line, std::string* why) {
    const size_t blank = line.find(' ');
    const std::string verb = Lower(line.substr(0, blank));
    const std::string rest = blank == std::string::npos ? "" : Trim(line.substr(blank + 1));
    const size_t colon = rest.find(':');
    const std::string name = Trim(rest.substr(0, colon));
    const std::string value = colon == std::string::npos ? "" : Trim(rest.substr(colon + 1));
    if (verb == "wait-exit") return WaitExit(rest, why);
    if (verb == "expect-adapter" || verb == "hold" || verb == "release" || verb == "replug") {
      if (!quiet_) std::printf("lynsim: %s\n", line.c_str());
      return Hardware(verb, rest, name, value, why);
    }
    HWND h = Active(process_);
    if (!h) {
      *why = "the utility has ended";
      return false;
    }
    WindowInfo w;
    host::ui::GetWindowInfo(h, &w);
    if (!quiet_) std::printf("lynsim: %s\n", line.c_str());
    if (verb == "select" || verb == "click" || verb == "check" || verb == "expect") {
      const ControlInfo* c = FindControl(w, verb == "click" ? rest : name);
      if (!c) {
        *why = "\"" + host::Narrow(w.title) + "\" has no control \"" + (verb == "click" ? rest : name) + "\"";
        return false;
      }
      if (verb == "select") return host::ui::SelectText(h, c->id, host::Widen(value), why);
      if (verb == "click") return host::ui::Click(h, c->id, why);
      if (verb == "check") return host::ui::SetCheck(h, c->id, Lower(value) == "on", why);
      const std::u16string shown = c->class_name == u"ComboBox" && c->selection >= 0
                                       ? c->items[static_cast<size_t>(c->selection)]
                                       : c->text;
      return Expect(shown, Unescape(value), why);
    }
    if (verb == "key") {
      UINT vk = 0;
      bool shift = false;
      if (!KeyCode(rest, &vk, &shift)) {
        *why = "no key " + rest;
        return false;
      }
      return host::ui::PressKey(h, vk, shift, why);
    }
    if (verb == "close") return host::ui::CloseBox(h, why);
    if (verb == "captionok") return host::ui::CaptionOk(h, why);
    if (verb == "answer") {
      const int id = ButtonId(rest);
      if (!id) *why = "no button " + rest;
      return id && host::ui::Answer(h, id, why);
    }
    if (verb == "expect-box") {
      if (w.kind != host::ui::WindowKind::kMessageBox) {
        *why = "no message box is shown, but \"" + host::Narrow(w.title) + "\"";
        return false;
      }
      return Expect(w.message, Unescape(rest), why);
    }
    if (verb == "picture") return Pictures::Save(rest, host::ui::DrawSvg(h)) || (*why = "not written", false);
    *why = "no action " + verb;
    return false;
  }

  // The actions on the adapters and their ports, which need no window of the utility.
  bool Hardware(const std::string& verb, const std::string& rest, const std::string& name,
                const std::string& value, std::string* why) {
    if (verb == "hold") return bench_->Hold(rest, why);
    if (verb == "release") return bench_->Release(rest, why);
    const std::string number = verb == "replug" ? rest : name;
    char* end = nullptr;
    const unsigned long n = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || !end || *end || !bench_->Adapter(n)) {
      *why = "there is no adapter " + number;
      return false;
    }
    if (verb == "replug") return bench_->Replug(n, quiet_, why);
    BYTE wanted = 0;
    if (!ModeOfText(value, &wanted)) {
      *why = "no interface " + value + " (RS-232, RS-485 2W, RS-422 or RS-485 4W)";
      return false;
    }
    // A save reconfigures the port before the utility answers; a port just plugged is
    // configured while its driver initialises it. The bound only keeps a wrong guess short.
    const sim::Adapter* a = bench_->Adapter(n);
    if (a->WaitUntil([&] { return a->Line().interface_mode == wanted; }, 1000)) return true;
    *why = "it runs " + std::string(ModeText(a->Line().interface_mode));
    return false;
  }

  bool Expect(const std::u16string& shown, const std::u16string& wanted, std::string* why) {
    if (shown == wanted) return true;
    *why = "shows \"" + Visible(shown) + "\", not \"" + Visible(wanted) + "\"";
    return false;
  }

  bool WaitExit(const std::string& code, std::string* why) {
    int got = 0;
    if (!host::ui::WaitProgramExit(process_, kStepMs, &got)) {
      *why = "the utility did not end";
      return false;
    }
    exit_code_ = got;
    if (!code.empty() && std::atoi(code.c_str()) != got) {
      *why = "it ended with " + std::to_string(got);
      return false;
    }
    return true;
  }

  DWORD process_;
  Pictures* pictures_;
  Bench* bench_;
  bool quiet_;
  int exit_code_ = 0;
};

// ---- the terminal --------------------------------------------------------------------------------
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

int Interactive(DWORD process, Pictures* pictures, const Options& o, StopSignals& stop) {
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
    std::printf("%s%s", keys.tty() ? "\x1b[H\x1b[2J" : "\n", TextPicture(w).str().c_str());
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
      const std::string path = (o.pictures.empty() ? std::string(".") : o.pictures) + "/lyncfg-" +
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

}  // namespace

bool WantsLyncfg(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--lyncfg") return true;
  return false;
}

int RunLyncfg(int argc, char** argv) {
  Options o;
  int rc = 2;
  if (!ParseOptions(argc, argv, &o, &rc)) return rc;
  // Steps on stdout and failures on stderr come out in the order they happened.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At the terminal, Ctrl-C (or SIGTERM) closes the utility and leaves the terminal as it was;
  // a script run keeps the signals' own action.
  if (o.interactive) BlockStopSignals();
  host::Reset();
  host::SetClockSpeed(o.speed);
  std::string error;
  if (!host::ImportRegFile(o.registry, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", o.registry.c_str(), error.c_str());
    return 1;
  }
  host::SetDebugEcho(o.echo);
  if (!host::usb::InstallClientDriver(u"liblynusb.so")) {
    std::fprintf(stderr, "lynsim: liblynusb.so could not be installed\n");
    return 1;
  }
  Bench bench;
  for (WORD product : o.adapters)
    if (!bench.Plug(product, o.quiet)) return 1;

  const DWORD process = host::ui::StartProgram(kProgram, u"", &error);
  if (!process) {
    std::fprintf(stderr, "lynsim: cannot start %s: %s\n", host::Narrow(kProgram).c_str(), error.c_str());
    return 1;
  }
  if (!o.quiet) std::printf("lynsim: lyncfg.exe started; it looks for the adapters for 3 s\n");
  std::fflush(stdout);
  Pictures pictures(o.pictures);
  rc = 0;
  if (!o.interactive) {
    Script script(process, &pictures, &bench, o.quiet);
    bool ok;
    if (o.script == "-") {
      ok = script.Run(std::cin);
    } else {
      std::ifstream in(o.script);
      if (!in) std::fprintf(stderr, "lynsim: cannot read %s\n", o.script.c_str());
      ok = in && script.Run(in);
    }
    if (!ok) rc = 1;
    if (host::ui::ProgramRunning(process)) {
      if (ok) std::fprintf(stderr, "lynsim: the script ended while the utility still runs\n");
      rc = 1;
      // The way out may ask "Save configuration settings?" with a single OK, which saves: with
      // every port held by an application first, that save reaches no port and no registry key.
      std::fprintf(stderr, "lynsim: every port is held open while the utility is closed, so that it saves nothing\n");
      bench.HoldAll();
      CloseAll(process, o.quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      bench.ReleaseAll();
      bench.Report();
    }
  } else {
    auto stop = StopSignals::Start(&error);
    if (!stop) {
      std::fprintf(stderr, "lynsim: %s\n", error.c_str());
      CloseAll(process, o.quiet);
      host::ui::WaitProgramExit(process, kStepMs);
      rc = 1;
    } else {
      const int code = Interactive(process, &pictures, o, *stop);
      if (!o.quiet) std::printf("lynsim: lyncfg.exe ended with %d\n", code);
      if (stop->Stopped()) rc = stop->ExitCode();
    }
  }
  bench.Unplug();
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepMs);
  return rc;
}

}  // namespace lynsim
