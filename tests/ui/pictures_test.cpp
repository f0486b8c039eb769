// Pictures: a dialog drawn as SVG from its dialog units, with its controls as they are now.
#include "ui_fixture.h"

namespace uitest {
namespace {

using PicturesTest = UiTest;

// Windows are drawn with DrawSvg and the resulting text is searched for single pieces, such as a
// rectangle with its exact numbers. The expected pixels follow from the template's dialog units
// and the base units of its font, so a change to either changes the strings. DrawSvg shows the
// window as it is at the call, which is why some tests draw again after a change.
bool Has(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

TEST_F(PicturesTest, DialogBaseUnitsFollowTheTemplateFont) {
  struct Case {
    WORD points;
    int x, y;
  };
  // Four horizontal units make x pixels and eight vertical units make y. At 10 points, 100 x 30
  // units would be 100 * 7 / 4 = 175 by 30 * 16 / 8 = 60 pixels. Width and height need not grow
  // together: 8 and 9 points share the width 6.
  const Case cases[] = {{8, 6, 13}, {9, 6, 14}, {10, 7, 16}, {12, 9, 19}};
  for (const Case& c : cases) {
    const host::ui::BaseUnits u = host::ui::DialogBaseUnits(u"System", c.points);
    EXPECT_EQ(u.x, c.x) << c.points;
    EXPECT_EQ(u.y, c.y) << c.points;
  }
}

TEST_F(PicturesTest, TheDialogIsLaidOutFromItsDialogUnits) {
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // The outer size adds the frame on both sides and the caption: 210 + 6 = 216 and 65 + 20 + 6 =
  // 91.
  const std::string svg = host::ui::DrawSvg(h);
  // 140 x 40 units of an 8-point font (6 x 13 pixels per 4 x 8 units): a 210 x 65 client area,
  // a 3-pixel frame and a 20-pixel caption.
  EXPECT_TRUE(Has(svg, "width=\"216\" height=\"91\"")) << svg;
  EXPECT_TRUE(Has(svg, "<title>Counter</title>"));
  EXPECT_TRUE(Has(svg, "width=\"210\" height=\"65\"/></clipPath>"))
      << "the controls are clipped to the client area";
  // The Count button at 7,20 with 40 x 14 units.
  EXPECT_TRUE(Has(svg, "<rect x=\"11\" y=\"33\" width=\"60\" height=\"23\"")) << svg;
  // The button's rectangle is rounded to whole pixels and counted from the client area's corner: 7
  // * 6 / 4 = 10.5 gives 11, 20 * 13 / 8 = 32.5 gives 33, and 14 * 13 / 8 = 22.75 gives 23.
  EXPECT_TRUE(Has(svg, ">Count</text>"));
  EXPECT_TRUE(Has(svg, ">clicks: 0</text>"));
  EXPECT_TRUE(Has(svg, "stroke-width=\"2\"")) << "the default button's frame";
  SetDlgItemTextW(h, kCountText, u"clicks: 1");
  EXPECT_TRUE(Has(host::ui::DrawSvg(h), ">clicks: 1</text>")) << "drawn as it is now";
  EndDialog(h, 0);
  d.Result();
  EXPECT_EQ(host::ui::DrawSvg(h), "") << "a window that is gone";
}

TEST_F(PicturesTest, ControlsAreDrawnWithTheirStateAndHiddenOnesNot) {
  DialogThread d(module_, u"Controls", nullptr, FALSE);
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  // Adding items selects none. The second one holds characters that SVG text must escape.
  for (const char16_t* item : {u"first", u"<second & more>"})
    SendDlgItemMessageW(h, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  std::string svg = host::ui::DrawSvg(h);
  EXPECT_FALSE(Has(svg, "first")) << "no selection: the field is empty";
  EXPECT_FALSE(Has(svg, "Hidden"));
  EXPECT_TRUE(Has(svg, ">Disabled</text>"));
  EXPECT_TRUE(Has(svg, "fill=\"#808080\">Disabled<")) << "greyed";
  EXPECT_TRUE(Has(svg, ">Outside</text>")) << "drawn, and clipped by the client area";
  // The check box starts at 38 * 13 / 8, rounded to 62, and is 16 pixels high. Its 12-pixel box is
  // centred in that, at 62 + 2 = 64, and these points lie inside it.
  const std::string check_mark = "<polyline points=\"13,70 16,73 21,67\"";
  EXPECT_FALSE(Has(svg, check_mark)) << "no check mark yet";

  ASSERT_TRUE(host::ui::SelectItem(h, kCombo, 1));
  // One click both checks the box and gives it the focus; the drawing below shows both.
  ASSERT_TRUE(host::ui::Click(h, kAutoCheck));
  svg = host::ui::DrawSvg(h);
  EXPECT_TRUE(Has(svg, ">&lt;second &amp; more&gt;</text>")) << "the selected item, escaped";
  EXPECT_FALSE(Has(svg, ">first<"));
  // The check box at 7,38 (10 units high): its 12-pixel box, and the mark inside it.
  EXPECT_TRUE(Has(svg, "<rect x=\"11\" y=\"64\" width=\"12\" height=\"12\"")) << svg;
  EXPECT_TRUE(Has(svg, check_mark)) << "the check mark";
  EXPECT_TRUE(Has(svg, "stroke-dasharray")) << "the focus mark on the check box";
  EndDialog(h, 0);
  d.Result();
}

TEST_F(PicturesTest, AMessageBoxIsDrawnWithItsTextIconAndButtons) {
  BoxThread t(nullptr, u"Line one\r\nLine two", u"Pictured", MB_OKCANCEL | MB_ICONEXCLAMATION);
  HWND box = host::ui::WaitForMessageBox(u"Pictured", kWait);
  ASSERT_NE(box, nullptr);
  const std::string svg = host::ui::DrawSvg(box);
  // The line break in the text splits it into separate text elements, so each line is looked for
  // by itself.
  EXPECT_TRUE(Has(svg, ">Line one</text>"));
  EXPECT_TRUE(Has(svg, ">Line two</text>"));
  EXPECT_TRUE(Has(svg, ">OK</text>"));
  EXPECT_TRUE(Has(svg, ">Cancel</text>"));
  EXPECT_TRUE(Has(svg, "fill=\"#ffd800\"")) << "the exclamation icon";
  ASSERT_TRUE(host::ui::Answer(box, IDCANCEL));
  EXPECT_EQ(t.Result(), IDCANCEL);
}

// The text of the first <text> element that uses this clip attribute.
std::string TextClippedBy(const std::string& svg, const std::string& clip) {
  const size_t at = svg.find(clip + ">");
  if (at == std::string::npos) return "";
  const size_t begin = at + clip.size() + 1;
  return svg.substr(begin, svg.find("</text>", begin) - begin);
}

TEST_F(PicturesTest, ACaptionTooLongForItsBarEndsInAnEllipsisAfterWholeCharacters) {
  DialogThread d(module_, u"Counter");
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  const std::string caption_clip = " font-weight=\"bold\" clip-path=\"url(#caption)\"";
  EXPECT_EQ(TextClippedBy(host::ui::DrawSvg(h), caption_clip), "Counter") << "a title that fits is whole";

  const std::string title = "Counter with a caption far too long for the bar it is shown in";
  ASSERT_TRUE(SetWindowTextW(h, host::Widen(title).c_str()));
  const std::string svg = host::ui::DrawSvg(h);
  const std::string shown = TextClippedBy(svg, caption_clip);
  ASSERT_GE(shown.size(), 4u) << svg;
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  const std::string kept = shown.substr(0, shown.size() - 3);
  EXPECT_EQ(title.compare(0, kept.size(), kept), 0) << "the title's first characters: " << shown;
  EXPECT_GT(kept.size(), 10u) << "as many as the bar has room for";
  // 140 units of an 8-point font: 210 pixels of bar, less the close box (18) and the margins;
  // at the bold face's 7 pixels a character, the dots included.
  EXPECT_LE(static_cast<int>(shown.size()) * 7, 210 - 2 - 18 - 4);
  EXPECT_TRUE(Has(svg, "<title>" + title + "</title>")) << "the window keeps its whole title";
  EndDialog(h, 0);
  d.Result();
}

TEST_F(PicturesTest, AComboBoxsTextIsClippedWhereItsButtonBegins) {
  DialogThread d(module_, u"Controls", nullptr, FALSE);
  HWND h = d.WaitShown();
  ASSERT_NE(h, nullptr);
  const char16_t* item = u"an item far wider than the field";
  SendDlgItemMessageW(h, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  ASSERT_TRUE(host::ui::SelectItem(h, kCombo, 0));
  const std::string svg = host::ui::DrawSvg(h);
  // The combo box at 7,60 with 60 units across: its field from x 11, 90 pixels wide and 20
  // high from y 98; the button's 16 pixels at its right end, from x 84. The text's clip ends at
  // x 83, before the button.
  EXPECT_TRUE(Has(svg, "<rect x=\"84\" y=\"99\" width=\"16\" height=\"18\"")) << svg;
  const size_t clip = svg.find("<rect x=\"13\" y=\"99\" width=\"70\" height=\"18\"/></clipPath>");
  ASSERT_NE(clip, std::string::npos) << svg;
  const size_t id = svg.rfind("<clipPath id=\"", clip);
  ASSERT_NE(id, std::string::npos);
  const std::string name = svg.substr(id + 14, svg.find('"', id + 14) - id - 14);
  EXPECT_EQ(TextClippedBy(svg, " clip-path=\"url(#" + name + ")\""), host::Narrow(item));
  EndDialog(h, 0);
  d.Result();
}

}  // namespace
}  // namespace uitest
