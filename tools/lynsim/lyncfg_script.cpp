// lynsim --lyncfg --script: the actions of a script file on the utility's windows and on the
// adapters and their ports.
#include <cstdlib>
#include <istream>
#include <map>
#include <string>

#include "host/host.h"
#include "lyncfg_bench.h"
#include "lyncfg_parts.h"

namespace lynsim::lyncfg {
namespace {

// "\r" and "\n" in a script's text stand for the line-end characters.
std::u16string Unescape(const std::string& s) {
  // A backslash counts only when r or n follows it. Any other backslash, the last character of the
  // text included, goes through unchanged, so a\r\nb in the script, six characters, becomes four.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      // The increment steps onto the letter, and the loop's own one then passes it, so the letter
      // is not copied as well.
      out += s[++i] == 'r' ? '\r' : '\n';
    } else {
      out += s[i];
    }
  }
  return host::Widen(out);
}

// The interface mode an adapter runs for an interface text: RS-422 and RS-485 four-wire are one
// mode on the adapter.
bool ModeOfText(const std::string& text, BYTE* mode) {
  // The keys are lower case because the text is lowered before the search. An unknown text leaves
  // *mode as it was.
  static const std::map<std::string, BYTE> modes = {
      {"rs-232", 0}, {"rs-485 2w", 1}, {"rs-422", 2}, {"rs-485 4w", 2}};
  auto it = modes.find(Lower(text));
  if (it == modes.end()) return false;
  *mode = it->second;
  return true;
}

// A control by its id, its text, or the static label beside it (for a combo box).
const ControlInfo* FindControl(const WindowInfo& w, const std::string& name) {
  // A name that strtol reads to its end is an id, and the texts are then not searched even if no
  // control has it. "9600 baud" stops at the blank and is taken as a text.
  char* end = nullptr;
  const long id = std::strtol(name.c_str(), &end, 10);
  if (!name.empty() && end && *end == 0) return w.Control(static_cast<int>(id));
  const std::string wanted = Lower(name);
  // Static controls are passed over here, or a label would be returned in place of the combo box
  // beside it.
  for (const ControlInfo& c : w.controls)
    if (c.class_name != u"Static" && Lower(host::Narrow(c.text)) == wanted) return &c;
  for (const ControlInfo& label : w.controls) {
    if (label.class_name != u"Static" || Lower(host::Narrow(label.text)) != wanted) continue;
    // The box must start no further left than the label and have the label's middle within 14
    // units below its top. A label at y 20 with height 8 has its middle at 24, so boxes with y
    // from 10 to 24 qualify.
    const int middle = label.y + label.cy / 2;
    const ControlInfo* best = nullptr;
    for (const ControlInfo& c : w.controls) {
      if (c.class_name != u"ComboBox" || c.x < label.x || middle < c.y || middle > c.y + 14) continue;
      // The leftmost box of the row wins; at equal x the earlier one in the list stays.
      if (!best || c.x < best->x) best = &c;
    }
    // A label without a box in its row does not end the search, since a later label may have the
    // same text.
    if (best) return best;
  }
  return nullptr;
}

// The button ids start at 1, so 0 is free to mean an unknown word.
int ButtonId(const std::string& answer) {
  static const std::map<std::string, int> ids = {{"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
                                                 {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},
                                                 {"no", IDNO}};
  auto it = ids.find(Lower(answer));
  return it == ids.end() ? 0 : it->second;
}

// Tab and backtab share one key code and differ only in *shift. Neither output is written for an
// unknown key.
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

// One run of a script against one utility process. The pictures and the bench are borrowed from
// the caller and must outlive it.
class Script {
 public:
  Script(DWORD process, Pictures* pictures, Bench* bench, bool quiet)
      : process_(process), pictures_(pictures), bench_(bench), quiet_(quiet) {}

  // Runs every line; false at the first that fails (with a message naming the line).
  bool Run(std::istream& in) {
    // The first picture shows the window before any action. Later ones follow each step that
    // succeeded, so a failing line adds none.
    pictures_->Take(Active(process_), quiet_);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Blank lines and comments are counted too, so that the number in a message is the line's
      // place in the file.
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
    // "select Interface: RS-485 2W" gives the verb select, the name Interface and the value RS-485
    // 2W. Only the first colon splits, so a value may contain more of them.
    const size_t blank = line.find(' ');
    const std::string verb = Lower(line.substr(0, blank));
    const std::string rest = blank == std::string::npos ? "" : Trim(line.substr(blank + 1));
    const size_t colon = rest.find(':');
    const std::string name = Trim(rest.substr(0, colon));
    const std::string value = colon == std::string::npos ? "" : Trim(rest.substr(colon + 1));
    // This comes before the window lookup, which would fail the line once the utility has ended as
    // expected.
    if (verb == "wait-exit") return WaitExit(rest, why);
    if (verb == "expect-adapter" || verb == "hold" || verb == "release" || verb == "replug") {
      if (!quiet_) std::printf("lynsim: %s\n", line.c_str());
      return Hardware(verb, rest, name, value, why);
    }
    // The window is looked up afresh for each line, because the action before may have opened or
    // closed one.
    HWND h = Active(process_);
    if (!h) {
      *why = "the utility has ended";
      return false;
    }
    WindowInfo w;
    host::ui::GetWindowInfo(h, &w);
    if (!quiet_) std::printf("lynsim: %s\n", line.c_str());
    if (verb == "select" || verb == "click" || verb == "check" || verb == "expect") {
      // A click takes the whole rest of the line, so a button's text may contain a colon.
      const ControlInfo* c = FindControl(w, verb == "click" ? rest : name);
      if (!c) {
        *why = "\"" + host::Narrow(w.title) + "\" has no control \"" + (verb == "click" ? rest : name) + "\"";
        return false;
      }
      if (verb == "select") return host::ui::SelectText(h, c->id, host::Widen(value), why);
      if (verb == "click") return host::ui::Click(h, c->id, why);
      if (verb == "check") return host::ui::SetCheck(h, c->id, Lower(value) == "on", why);
      // A combo box is judged by its selected item, and by its own text while nothing is selected.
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
      // With id 0 the && ends the line as failed before Answer is called, and the message set
      // above stays.
      return id && host::ui::Answer(h, id, why);
    }
    if (verb == "expect-box") {
      if (w.kind != host::ui::WindowKind::kMessageBox) {
        *why = "no message box is shown, but \"" + host::Narrow(w.title) + "\"";
        return false;
      }
      return Expect(w.message, Unescape(rest), why);
    }
    // The comma expression sets the message and still yields false, so both outcomes fit in one
    // return.
    if (verb == "picture") return Pictures::Save(rest, host::ui::DrawSvg(h)) || (*why = "not written", false);
    *why = "no action " + verb;
    return false;
  }

  // The actions on the adapters and their ports, which need no window of the utility.
  bool Hardware(const std::string& verb, const std::string& rest, const std::string& name,
                const std::string& value, std::string* why) {
    // Hold and release take the whole rest, because a port name such as COM3: ends in the colon
    // that would split it.
    if (verb == "hold") return bench_->Hold(rest, why);
    if (verb == "release") return bench_->Release(rest, why);
    const std::string number = verb == "replug" ? rest : name;
    char* end = nullptr;
    const unsigned long n = std::strtoul(number.c_str(), &end, 10);
    // The number must fill its text and name an adapter on the bench: "2x" and an empty text are
    // refused.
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

  // The comparison is exact, letter case included, unlike the search for a control's name. The
  // message shows line ends as \r and \n so that a difference in them can be seen.
  bool Expect(const std::u16string& shown, const std::u16string& wanted, std::string* why) {
    if (shown == wanted) return true;
    *why = "shows \"" + Visible(shown) + "\", not \"" + Visible(wanted) + "\"";
    return false;
  }

  // Without a code any exit code passes. With one, the utility must end within kStepMs and with
  // that number.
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

}  // namespace

bool RunScript(std::istream& in, DWORD process, Pictures* pictures, Bench* bench, bool quiet) {
  return Script(process, pictures, bench, quiet).Run(in);
}

}  // namespace lynsim::lyncfg
