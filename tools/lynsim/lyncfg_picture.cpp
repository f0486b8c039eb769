// lynsim --lyncfg's pictures of the utility's windows: as text for the terminal, and as SVG files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "lyncfg_parts.h"

namespace lynsim::lyncfg {
namespace {

// A window on a grid of characters: three dialog units across and six down per character.
class TextGrid {
 public:
  // A window of 200 by 100 units gives 67 columns and 17 rows; the added one makes room for the
  // remainder of the division.
  explicit TextGrid(const WindowInfo& w) : cols_(w.cx / 3 + 1), rows_(w.cy / 6 + 1) {
    grid_.assign(static_cast<size_t>(rows_), std::string(static_cast<size_t>(cols_), ' '));
    // Group boxes go first, since later writes replace earlier ones: drawn afterwards, a frame or
    // its caption could cover the controls.
    for (const ControlInfo& c : w.controls)
      if (c.visible && c.class_name == u"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX) Group(c);
    for (const ControlInfo& c : w.controls) {
      if (!c.visible || (c.class_name == u"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX)) continue;
      Control(w, c);
    }
    std::string title = host::Narrow(w.title) + (w.enabled ? "" : " (waiting for a window it owns)");
    std::string buttons = std::string(w.caption_ok ? " [OK]" : "") + (w.close_box ? " [x]" : "");
    // The title is cut or padded to what the buttons leave, which puts them at the right edge: 67
    // columns less the 9 of " [OK] [x]" leave 58. The min keeps the unsigned subtraction from
    // wrapping in a very narrow window.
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
  // All drawing on the grid goes through here: characters outside it are dropped one by one, so
  // callers may pass positions beyond the edges. Text does not wrap.
  void Put(int row, int col, const std::string& text) {
    if (row < 0 || row >= rows_) return;
    for (size_t i = 0; i < text.size(); ++i) {
      const int c = col + static_cast<int>(i);
      if (c >= 0 && c < cols_) grid_[static_cast<size_t>(row)][static_cast<size_t>(c)] = text[i];
    }
  }
  // Both round to the nearest cell: 7 units give column 2 and 8 give column 3; 8 units give row 1
  // and 9 give row 2.
  static int Col(int units) { return (units + 1) / 3; }
  static int Row(int units) { return (units + 3) / 6; }

  void Group(const ControlInfo& c) {
    // The right edge is one column before the box's end, so a neighbour starting there keeps its
    // first column.
    const int top = Row(c.y), bottom = Row(c.y + c.cy), left = Col(c.x), right = Col(c.x + c.cx) - 1;
    for (int col = left; col <= right; ++col) {
      Put(top, col, "-");
      Put(bottom, col, "-");
    }
    for (int row = top; row <= bottom; ++row) {
      Put(row, left, row == top || row == bottom ? "+" : "|");
      Put(row, right, row == top || row == bottom ? "+" : "|");
    }
    // Written last, over the top edge; it is clipped by the grid, not by the frame's width.
    Put(top, left + 2, " " + host::Narrow(c.text) + " ");
  }

  void Control(const WindowInfo& w, const ControlInfo& c) {
    const int col = Col(c.x);
    const int width = std::max(1, Col(c.x + c.cx) - col);
    const bool list = c.class_name == u"ComboBox";
    // A combo box's height can include its dropped list, so its row is taken from 6 units below
    // the top; other controls use their middle.
    const int row = Row(c.y + (list ? 6 : c.cy / 2));
    const std::string open = c.focused ? ">" : "[", close = c.focused ? "<" : "]";
    if (list) {
      // A selection outside the items, such as -1 for none, shows as blank.
      std::string shown = c.selection >= 0 && c.selection < static_cast<int>(c.items.size())
                              ? host::Narrow(c.items[static_cast<size_t>(c.selection)])
                              : "";
      // The brackets, the space and the "v" take 4 columns, so a width of 20 leaves 16 for the
      // item, which resize cuts or pads.
      const size_t room = static_cast<size_t>(std::max(1, width - 4));
      shown.resize(room, ' ');
      // Only plain and default push buttons pass this test; other button types fall to the check
      // mark below.
      Put(row, col, open + shown + " v" + close);
    } else if (c.class_name == u"Button" && (c.style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON) {
      const bool def = (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      std::string label = (def ? "[" : " ") + host::Narrow(c.text) + (def ? "]" : " ");
      // For a width of 16 the default button "[OK]" gets 5 spaces on each side. An odd remainder
      // leaves the button a column narrower, and a label too long gets no padding and runs past
      // the width.
      const int pad = std::max(0, (width - 2 - static_cast<int>(label.size())) / 2);
      Put(row, col,
          open + std::string(static_cast<size_t>(pad), ' ') + label +
              std::string(static_cast<size_t>(pad), ' ') + close);
    } else if (c.class_name == u"Button") {
      Put(row, col,
          open + std::string(c.check == BST_CHECKED ? "x" : " ") + close + " " + host::Narrow(c.text));
    } else if ((c.style & SS_TYPEMASK) == SS_ICON) {
      // The picture is chosen by the message box type of the window, not by the control; a type
      // matching none of the three gives "(i)".
      const UINT icon = w.box_type & MB_ICONMASK;
      Put(row, col,
          icon == MB_ICONEXCLAMATION ? "/!\\"
          : icon == MB_ICONHAND      ? "(X)"
          : icon == MB_ICONQUESTION  ? "(?)"
                                     : "(i)");
    } else {
      std::stringstream text(host::Narrow(c.text));
      std::string line;
      // One grid row per line of text, so long text runs down over rows below the control's own
      // height.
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

}  // namespace

std::string TextPicture(const WindowInfo& w) {
  return TextGrid(w).str();
}

Pictures::Pictures(std::string dir) : dir_(std::move(dir)) {
  std::error_code ec;
  // An empty directory turns the pictures off. The error code keeps a failure from throwing; it
  // shows when a picture is written.
  if (!dir_.empty()) std::filesystem::create_directories(dir_, ec);
}

void Pictures::Take(HWND hwnd, bool quiet) {
  if (dir_.empty() || !hwnd) return;
  WindowInfo info;
  if (!host::ui::GetWindowInfo(hwnd, &info)) return;
  const std::string svg = host::ui::DrawSvg(hwnd);
  // Compared per window handle, so a window that returns to an earlier look is saved again.
  if (svg.empty() || last_[hwnd] == svg) return;
  last_[hwnd] = svg;
  std::string slug;
  // The number runs across all windows and keeps names unique within a run: a first picture titled
  // "Port 1: Setup" becomes "01-port-1--setup.svg".
  for (char c : host::Narrow(info.title))
    slug += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  char name[32];
  std::snprintf(name, sizeof name, "%02d-", ++count_);
  const std::string path = dir_ + "/" + name + slug + ".svg";
  if (Save(path, svg) && !quiet) std::printf("lynsim: picture %s\n", path.c_str());
}

bool Pictures::Save(const std::string& path, const std::string& svg) {
  std::ofstream f(path, std::ios::binary);
  f << svg;
  if (!f) std::fprintf(stderr, "lynsim: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

}  // namespace lynsim::lyncfg
