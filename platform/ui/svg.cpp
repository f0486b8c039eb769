// Pictures: a dialog or message box drawn as SVG from its dialog units, as it is now.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/host.h"
#include "ui/ui.h"

namespace ui {
namespace {

using host::ui::BaseUnits;

// The window's frame and caption bar, in pixels.
constexpr int kFrame = 3;
// The bar is filled one pixel shorter than this, so a line of window face shows between it and the
// client area.
constexpr int kCaption = 20;
constexpr int kCaptionButton = 16;
constexpr int kCheckSize = 12;
constexpr int kComboButton = 16;
constexpr const char* kFace = "#d4d0c8";
constexpr const char* kShadow = "#808080";
constexpr const char* kDark = "#404040";
constexpr const char* kGrey = "#808080";

// The two measures come from different formulas: `units` scales dialog units and estimates text
// widths, while `pixels` is the font size written to the SVG and sets the baseline.
struct Font {
  BaseUnits units;
  int pixels = 11;  // character height of the template font
};

Font FontOf(std::u16string_view face, WORD point_size) {
  Font f;
  f.units = host::ui::DialogBaseUnits(face, point_size);
  // Points become pixels at 96 per inch, and adding 36, half the divisor, rounds to nearest: 8
  // points give (768 + 36) / 72 = 11.
  f.pixels = (point_size * 96 + 36) / 72;
  return f;
}

// Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
// height, so callers pass 4 or 8 as `per`. With a base of 6 by 13, a 50 by 14 button becomes 75 by
// 23 pixels (22.75 rounded).
int Px(int units, int base, int per) {
  return static_cast<int>(std::lround(static_cast<double>(units) * base / per));
}

// Used for element content and for attribute values alike, which is why the double quote is
// replaced too: a face name goes inside font-family="...".
std::string Escape(std::u16string_view text) {
  std::string out;
  for (char c : host::Narrow(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Num(int v) {
  return std::to_string(v);
}

struct Box {
  int x, y, w, h;
};

class Svg {
 public:
  // `extra` is pasted in verbatim after the last attribute, so it has to begin with a space of its
  // own.
  void Rect(const Box& b, const char* fill, const char* stroke, int stroke_width = 1,
            const char* extra = "") {
    out_ += "<rect x=\"" + Num(b.x) + "\" y=\"" + Num(b.y) + "\" width=\"" + Num(b.w) + "\" height=\"" +
            Num(b.h) + "\" fill=\"" + fill + "\" stroke=\"" + stroke + "\" stroke-width=\"" +
            Num(stroke_width) + "\"" + extra + "/>\n";
  }
  // 35 percent of the font height, rounded down: for 11 pixels the baseline lies 3 pixels below
  // the centre that Text is given.
  explicit Svg(int font_pixels) : baseline_(font_pixels * 35 / 100) {}
  // anchor: start, middle or end; y is the line's vertical centre (the baseline lies a third of
  // the font's height below it).
  void Text(int x, int y, std::u16string_view text, const char* anchor, const char* fill,
            const char* extra = "") {
    out_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y + baseline_) + "\" text-anchor=\"" + anchor +
            "\" fill=\"" + fill + "\"" + extra + ">" + Escape(text) + "</text>\n";
  }
  // Nothing is escaped here; a caller that puts window text or a face name into the markup passes
  // it through Escape first.
  void Raw(const std::string& s) { out_ += s; }
  // A clipping rectangle of its own for the drawing that follows; the attribute that uses it.
  std::string Clip(const Box& b) {
    // Numbering keeps the ids unique within one picture, and the digits keep them apart from the
    // fixed ids "caption" and "client" that Draw uses.
    const std::string id = "clip" + Num(++clips_);
    // The definition is written at once, so it precedes the element that refers to it. A negative
    // size, which SVG does not allow, becomes 0 and hides the clipped drawing entirely.
    out_ += "<clipPath id=\"" + id + "\"><rect x=\"" + Num(b.x) + "\" y=\"" + Num(b.y) + "\" width=\"" +
            Num(std::max(0, b.w)) + "\" height=\"" + Num(std::max(0, b.h)) + "\"/></clipPath>\n";
    return " clip-path=\"url(#" + id + ")\"";
  }
  const std::string& str() const { return out_; }

 private:
  int baseline_;
  int clips_ = 0;
  std::string out_;
};

// The lines a static control shows: line ends break, words wrap at the control's width.
std::vector<std::u16string> WrapLines(std::u16string_view text, int width_px, int char_px) {
  // Width is reckoned in average characters, not measured: 75 pixels at 6 per character allow 12.
  // Both max calls guard against a zero, in the divisor and in the line length.
  const size_t per_line = static_cast<size_t>(std::max(1, width_px / std::max(1, char_px)));
  std::vector<std::u16string> lines(1);
  std::u16string word;
  // Callers check that the word isn't empty, as flushing an empty one would add a stray space. A
  // word longer than the line is never split; it gets a line to itself and runs over.
  auto flush_word = [&] {
    std::u16string& line = lines.back();
    // The 1 counts the joining space. emplace_back may move the vector's storage and leave `line`
    // dangling, so the code after it asks for lines.back() again.
    if (!line.empty() && line.size() + 1 + word.size() > per_line) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += u' ';
    lines.back() += word;
    word.clear();
  };
  for (WCHAR c : text) {
    if (c == u'\r') continue;
    // The pending word belongs to the line being ended, so it is flushed first. Two breaks in a
    // row leave an empty line, which keeps the gap between paragraphs.
    if (c == u'\n') {
      if (!word.empty()) flush_word();
      lines.emplace_back();
    } else if (c == u' ') {
      // Only a pending word is flushed, so runs of spaces shrink to one and leading spaces vanish.
      if (!word.empty()) flush_word();
    } else {
      word += c;
    }
  }
  if (!word.empty()) flush_word();
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// A title cut to whole characters that fit `width_px`, ending with "..." when it is cut, as the
// window manager draws a caption too long for its bar.
std::u16string FitWithEllipsis(std::u16string_view text, int width_px, int char_px) {
  // Clamped before the cast, since a negative width turned into size_t would count as enormous
  // room. 100 pixels at 7 per character fit 14, so a longer title keeps at most 11 characters plus
  // the dots.
  const size_t fit = static_cast<size_t>(std::max(0, width_px / std::max(1, char_px)));
  if (text.size() <= fit) return std::u16string(text);
  const std::u16string_view dots = u"...";
  // With room for three characters or fewer only that many dots are drawn, none at all for 0; this
  // also keeps the subtraction below from wrapping around.
  if (fit <= dots.size()) return std::u16string(dots.substr(0, fit));
  std::u16string cut(text.substr(0, fit - dots.size()));
  while (!cut.empty() && cut.back() == u' ') cut.pop_back();
  return cut + std::u16string(dots);
}

void Sunken(Svg& svg, const Box& b) {
  svg.Rect(b, "#ffffff", kShadow);
}

void Raised(Svg& svg, const Box& b, bool default_button) {
  svg.Rect(b, kFace, default_button ? "#000000" : kDark, default_button ? 2 : 1);
  // A white line up the left side and along the top, one pixel inside the border, gives the raised
  // look; it must follow the filled rectangle or be covered by it.
  svg.Raw("<polyline points=\"" + Num(b.x + 1) + "," + Num(b.y + b.h - 2) + " " + Num(b.x + 1) + "," +
          Num(b.y + 1) + " " + Num(b.x + b.w - 2) + "," + Num(b.y + 1) +
          "\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1\"/>\n");
}

void FocusMark(Svg& svg, const Box& b) {
  svg.Rect({b.x + 3, b.y + 3, b.w - 6, b.h - 6}, "none", "#000000", 1, " stroke-dasharray=\"1,1\"");
}

void Icon(Svg& svg, const Box& b, UINT type) {
  const int cx = b.x + b.w / 2, cy = b.y + b.h / 2, r = std::min(b.w, b.h) / 2;
  // The icon is one value within the mask, not separate flags, so it is compared whole. Question,
  // information and no icon at all share the blue disc of the default case.
  switch (type & MB_ICONMASK) {
    case MB_ICONEXCLAMATION:
      svg.Raw("<polygon points=\"" + Num(cx) + "," + Num(b.y) + " " + Num(b.x + b.w) + "," + Num(b.y + b.h) +
              " " + Num(b.x) + "," + Num(b.y + b.h) + "\" fill=\"#ffd800\" stroke=\"#000000\"/>\n");
      // The mark sits a quarter radius below the centre, where the triangle is wide enough to hold
      // it.
      svg.Text(cx, cy + r / 4, u"!", "middle", "#000000", " font-weight=\"bold\"");
      break;
    case MB_ICONHAND:
      svg.Raw("<circle cx=\"" + Num(cx) + "\" cy=\"" + Num(cy) + "\" r=\"" + Num(r) +
              "\" fill=\"#d00000\"/>\n");
      svg.Text(cx, cy, u"\u00d7", "middle", "#ffffff", " font-weight=\"bold\"");
      break;
    default:
      svg.Raw("<circle cx=\"" + Num(cx) + "\" cy=\"" + Num(cy) + "\" r=\"" + Num(r) +
              "\" fill=\"#1060d0\"/>\n");
      svg.Text(cx, cy, (type & MB_ICONMASK) == MB_ICONQUESTION ? u"?" : u"i", "middle", "#ffffff",
               " font-weight=\"bold\"");
  }
}

// Coordinates are relative to the client area; the group that Draw opens around the controls moves
// them past the frame and caption. `d` supplies the focus, the message box type and its own
// disabled state, which greys the text of its controls too.
void DrawControl(Svg& svg, const Window& d, const Window& c, const Font& f) {
  const BaseUnits& u = f.units;
  const Box b{Px(c.x, u.x, 4), Px(c.y, u.y, 8), Px(c.cx, u.x, 4), Px(c.cy, u.y, 8)};
  const bool enabled = !(c.style & WS_DISABLED) && !(d.style & WS_DISABLED);
  const char* ink = enabled ? "#000000" : kGrey;
  const bool focused = d.focus == c.handle;
  switch (c.control) {
    case ControlType::kStatic: {
      if ((c.style & SS_TYPEMASK) == SS_ICON) {
        Icon(svg, b, d.box_type);
        break;
      }
      // The alignments are values of the same type field as SS_ICON, so they are compared and not
      // tested as bits; any other type is drawn from the left.
      const DWORD align = c.style & SS_TYPEMASK;
      const char* anchor = align == SS_CENTER ? "middle" : align == SS_RIGHT ? "end" : "start";
      const int x = align == SS_CENTER ? b.x + b.w / 2 : align == SS_RIGHT ? b.x + b.w : b.x;
      const std::vector<std::u16string> lines = WrapLines(c.text, b.w, u.x);
      for (size_t i = 0; i < lines.size(); ++i)
        svg.Text(x, b.y + u.y / 2 + static_cast<int>(i) * u.y, lines[i], anchor, ink);
      break;
    }
    case ControlType::kPushButton:
      Raised(svg, b, (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      svg.Text(b.x + b.w / 2, b.y + b.h / 2, c.text, "middle", ink);
      if (focused) FocusMark(svg, b);
      break;
    case ControlType::kCheckBox: {
      // The square is centred on the control's height: a control 16 pixels high puts it 2 pixels
      // down. The tick and the grey block below are placed relative to it.
      const Box box{b.x, b.y + (b.h - kCheckSize) / 2, kCheckSize, kCheckSize};
      Sunken(svg, box);
      if (c.check == BST_CHECKED) {
        svg.Raw("<polyline points=\"" + Num(box.x + 2) + "," + Num(box.y + 6) + " " + Num(box.x + 5) + "," +
                Num(box.y + 9) + " " + Num(box.x + 10) + "," + Num(box.y + 3) +
                "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2\"/>\n");
      } else if (c.check == BST_INDETERMINATE) {
        svg.Rect({box.x + 3, box.y + 3, kCheckSize - 6, kCheckSize - 6}, kGrey, kGrey);
      }
      svg.Text(b.x + kCheckSize + 4, b.y + b.h / 2, c.text, "start", ink);
      if (focused) FocusMark(svg, {b.x + kCheckSize, b.y, b.w - kCheckSize, b.h});
      break;
    }
    case ControlType::kGroupBox: {
      // The frame's top edge starts half a character height down, so that it runs through the
      // middle of the caption.
      svg.Rect({b.x, b.y + u.y / 2, b.w, b.h - u.y / 2}, "none", kShadow);
      if (!c.text.empty()) {
        const int width = static_cast<int>(c.text.size()) * u.x + 4;
        // This patch of window colour interrupts the frame behind the caption, so it must come
        // after the frame and before the text. Its width is an estimate: 4 characters at 6 pixels
        // plus 4 make 28.
        svg.Rect({b.x + 6, b.y, width, u.y}, kFace, "none", 0);
        svg.Text(b.x + 8, b.y + u.y / 2, c.text, "start", ink);
      }
      break;
    }
    case ControlType::kComboBox: {
      // The template height includes the dropped list, so only the closed part is drawn: 12 units
      // at a base height of 13 make 19.5, rounded to 20 pixels, or less if the control itself is
      // lower.
      const Box field{b.x, b.y, b.w, std::min(b.h, Px(kComboFieldUnits, u.y, 8))};
      Sunken(svg, field);
      const Box button{field.x + field.w - kComboButton - 1, field.y + 1, kComboButton, field.h - 2};
      Raised(svg, button, false);
      const int ax = button.x + button.w / 2, ay = button.y + button.h / 2;
      svg.Raw("<polygon points=\"" + Num(ax - 4) + "," + Num(ay - 2) + " " + Num(ax + 4) + "," + Num(ay - 2) +
              " " + Num(ax) + "," + Num(ay + 2) + "\" fill=\"" + ink + "\"/>\n");
      // CB_ERR, or an index beyond the items, leaves the field empty. Otherwise the focus
      // highlight goes down first and the item's text, white on it, is clipped over it.
      if (c.selection >= 0 && c.selection < static_cast<int>(c.items.size())) {
        if (focused)
          svg.Rect({field.x + 2, field.y + 2, button.x - field.x - 4, field.h - 4}, "#0a246a", "none", 0);
        // The text ends where the button begins, as the control draws it.
        const std::string clip = svg.Clip({field.x + 2, field.y + 1, button.x - field.x - 3, field.h - 2});
        svg.Text(field.x + 3, field.y + field.h / 2, c.items[static_cast<size_t>(c.selection)], "start",
                 focused ? "#ffffff" : ink, clip.c_str());
      }
      break;
    }
  }
}

// Paints from back to front: window face, caption bar with its title and buttons, then the
// controls inside a clipped group. It reads live window state and calls the Locked helpers, so
// S().mu has to be held throughout.
std::string Draw(const Window& w) {
  const Font f = FontOf(w.face, w.point_size);
  // WS_CAPTION consists of two style bits, so a window with just one of them, such as a plain
  // border, must not count as having a caption.
  const bool caption = (w.style & WS_CAPTION) == WS_CAPTION;
  const int client_w = Px(w.cx, f.units.x, 4), client_h = Px(w.cy, f.units.y, 8);
  const int top = kFrame + (caption ? kCaption : 0);
  const int width = client_w + 2 * kFrame, height = client_h + top + kFrame;
  Svg svg(f.pixels);
  svg.Raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) + "\" height=\"" + Num(height) +
          "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) + "\" font-family=\"" + Escape(w.face) +
          ", Tahoma, Verdana, sans-serif\" font-size=\"" + Num(f.pixels) + "px\">\n");
  svg.Raw("<title>" + Escape(w.text) + "</title>\n");
  svg.Rect({0, 0, width, height}, kFace, kDark, 1);
  if (caption) {
    const bool active = !(w.style & WS_DISABLED);
    svg.Rect({kFrame, kFrame, client_w, kCaption - 1}, active ? "#0a246a" : kShadow, "none", 0);
    int right = kFrame + client_w - 2;
    // These widths have to match the layout below, including the 2-pixel gaps. With a client width
    // of 300 and only a close box, `right` is 301 and the room 280, so the title ends at 283, 2
    // pixels short of the button at 285.
    const int buttons = (HasCloseBoxLocked(w) ? kCaptionButton + 2 : 0) +
                        ((w.ex_style & WS_EX_CAPTIONOKBTN) ? 2 * kCaptionButton + 2 : 0);
    // A title too long for the room before the caption's buttons ends in an ellipsis, reckoned
    // with the bold face's wider characters; the clip stays for a face wider still.
    const int room = right - buttons - kFrame;
    svg.Raw("<clipPath id=\"caption\"><rect x=\"" + Num(kFrame) + "\" y=\"" + Num(kFrame) + "\" width=\"" +
            Num(std::max(0, room)) + "\" height=\"" + Num(kCaption) + "\"/></clipPath>\n");
    svg.Text(kFrame + 4, kFrame + kCaption / 2, FitWithEllipsis(w.text, room - 4, f.units.x + 1), "start",
             "#ffffff", " font-weight=\"bold\" clip-path=\"url(#caption)\"");
    if (HasCloseBoxLocked(w)) {
      const Box close{right - kCaptionButton, kFrame + 2, kCaptionButton, kCaption - 5};
      Raised(svg, close, false);
      svg.Text(close.x + close.w / 2, close.y + close.h / 2, u"\u00d7", "middle", "#000000",
               " font-weight=\"bold\"");
      // The OK button is placed from `right`, so it moves left of the close box when there is one
      // and takes the corner when there isn't.
      right = close.x - 2;
    }
    if (w.ex_style & WS_EX_CAPTIONOKBTN) {
      const Box ok{right - 2 * kCaptionButton, kFrame + 2, 2 * kCaptionButton, kCaption - 5};
      Raised(svg, ok, false);
      svg.Text(ok.x + ok.w / 2, ok.y + ok.h / 2, u"OK", "middle", "#000000", " font-weight=\"bold\"");
    }
  }
  // The clip starts at 0,0 because the group that uses it is translated, and a clip path is
  // measured in the coordinates of the element it is applied to.
  svg.Raw("<defs><clipPath id=\"client\"><rect x=\"0\" y=\"0\" width=\"" + Num(client_w) + "\" height=\"" +
          Num(client_h) + "\"/></clipPath></defs>\n");
  svg.Raw("<g transform=\"translate(" + Num(kFrame) + "," + Num(top) + ")\" clip-path=\"url(#client)\">\n");
  // List order is paint order, so a later control covers an earlier one. Handles no longer found
  // and controls without WS_VISIBLE are skipped.
  for (HWND h : w.controls) {
    const Window* c = FindLocked(h);
    if (c && (c->style & WS_VISIBLE)) DrawControl(svg, w, *c, f);
  }
  svg.Raw("</g>\n</svg>\n");
  return svg.str();
}

}  // namespace
}  // namespace ui

namespace host::ui {

BaseUnits DialogBaseUnits(std::u16string_view face_name, WORD point_size) {
  // The template font's character cell at 96 dots per inch: the height with its leading, and
  // the average width of its characters.
  BaseUnits u;
  // The height is 1.6 times the point size, rounded: 8 points give 66 / 5 = 13. The width then
  // follows as 6/13 of that height, rounded: 84 / 13 = 6.
  u.y = (point_size * 8 + 2) / 5;
  u.x = (u.y * 6 + 6) / 13;
  return u;
}

// Gives an empty string for an unknown handle, a control or a host window; only dialogs and
// message boxes are drawn. The lock is held until the text is complete, so the picture shows one
// consistent state.
std::string DrawSvg(HWND hwnd) {
  std::lock_guard<std::mutex> lock(::ui::S().mu);
  const ::ui::Window* w = ::ui::FindLocked(hwnd);
  if (!w || w->kind == ::ui::Kind::kControl || w->kind == ::ui::Kind::kHost) return "";
  return ::ui::Draw(*w);
}

}  // namespace host::ui
