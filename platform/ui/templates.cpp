// The binary dialog template: read field by field through copies that never fault, within the
// bytes the template may occupy.
#include <cstring>

#include "ui/ui.h"

namespace ui {
namespace {

// Longest caption, face name and class name a template may hold.
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxFace = 32;
constexpr size_t kMaxClass = 256;
// More controls than any dialog the system could show.
constexpr WORD kMaxControls = 1024;
// The first DWORD of the extended template (DLGTEMPLATEEX), which this system does not read.
constexpr DWORD kExtendedSignature = 0xFFFF0001u;

// A cursor over the template. Its position never passes the limit, so limit_ - pos_ cannot wrap,
// and comparing n with that difference avoids the overflow that pos_ + n could have.
class Reader {
 public:
  Reader(const void* base, size_t limit) : base_(static_cast<const BYTE*>(base)), limit_(limit) {}

  // On failure the position stays where it was.
  bool Bytes(void* out, size_t n) {
    if (n > limit_ - pos_ || !CeSafeCopyMemory(out, base_ + pos_, static_cast<DWORD>(n))) return false;
    pos_ += n;
    return true;
  }
  bool Word(WORD* w) { return Bytes(w, sizeof *w); }
  // Only the limit is checked here; whether the memory can be read shows at the next Bytes call.
  bool Skip(size_t n) {
    if (n > limit_ - pos_) return false;
    pos_ += n;
    return true;
  }
  // Items begin at the next DWORD boundary from the template's start.
  bool AlignDword() { return Skip((4 - pos_ % 4) % 4); }
  // Reads up to the terminator, which does not count towards max_chars. The terminator is tested
  // before the length, so a string of exactly max_chars characters is accepted.
  bool String(size_t max_chars, std::u16string* out) {
    out->clear();
    for (;;) {
      WORD c = 0;
      if (!Word(&c)) return false;
      if (c == 0) return true;
      if (out->size() == max_chars) return false;
      out->push_back(static_cast<char16_t>(c));
    }
  }
  // A string, or 0xFFFF and an ordinal.
  bool StringOrOrdinal(size_t max_chars, std::u16string* out, WORD* ordinal) {
    WORD first = 0;
    if (!Word(&first)) return false;
    *ordinal = 0;
    out->clear();
    // An ordinal of 0 gives the same result as an empty string, so callers can tell an ordinal
    // only when it is non-zero.
    if (first == 0xFFFF) return Word(ordinal);
    if (first == 0) return true;
    out->push_back(static_cast<char16_t>(first));
    std::u16string rest;
    // One character has already been taken, so the remainder may hold one less.
    if (!String(max_chars - 1, &rest)) return false;
    *out += rest;
    return true;
  }

 private:
  const BYTE* base_;
  size_t limit_;
  size_t pos_ = 0;
};

// Reads one control and leaves the position after its creation data. It writes *error only for an
// unknown class atom; other failures keep the value ParseTemplate set beforehand.
bool ReadControl(Reader& r, ControlTemplate* c, DWORD* error) {
  DLGITEMTEMPLATE item;
  if (!r.AlignDword() || !r.Bytes(&item, sizeof item)) return false;
  c->style = item.style;
  c->ex_style = item.dwExtendedStyle;
  c->x = item.x;
  c->y = item.y;
  c->cx = item.cx;
  c->cy = item.cy;
  c->id = item.id;
  WORD atom = 0;
  if (!r.StringOrOrdinal(kMaxClass, &c->class_name, &atom)) return false;
  if (atom) {
    c->class_name.clear();
    // Turns the atom into the canonical name, so that 0x0080 becomes "Button" and both ways of
    // naming a class look alike afterwards.
    for (const ClassAtom& a : kClassAtoms)
      if (a.atom == atom) c->class_name = a.name;
    if (c->class_name.empty()) {
      *error = ERROR_CANNOT_FIND_WND_CLASS;
      return false;
    }
  } else {
    // ControlTypeOf compares exactly, so "BUTTON" must become "Button" here. Names not in the
    // table stay as written.
    for (const ClassAtom& a : kClassAtoms)
      if (EqualNoCase(c->class_name, a.name)) c->class_name = a.name;
  }
  WORD ordinal = 0;
  if (!r.StringOrOrdinal(kMaxText, &c->text, &ordinal)) return false;
  WORD extra = 0;
  if (!r.Word(&extra)) return false;
  // The creation data is stepped over unread; the next control's alignment starts from its end.
  return r.Skip(extra);
}

}  // namespace

// Builds the result in a local and moves it out at the end, so a failure leaves *out untouched.
// The error starts as ERROR_INVALID_PARAMETER, which lets the structural checks simply return
// false.
bool ParseTemplate(const void* data, size_t limit, DialogTemplate* out, DWORD* error) {
  *error = ERROR_INVALID_PARAMETER;
  if (!data) return false;
  Reader r(data, limit);
  DLGTEMPLATE head;
  if (!r.Bytes(&head, sizeof head) || head.style == kExtendedSignature || head.cdit > kMaxControls)
    return false;
  DialogTemplate t;
  t.style = head.style;
  t.ex_style = head.dwExtendedStyle;
  t.x = head.x;
  t.y = head.y;
  t.cx = head.cx;
  t.cy = head.cy;
  std::u16string menu, cls;
  WORD menu_id = 0, class_atom = 0;
  // Dialogs here have neither menus nor window classes of their own.
  if (!r.StringOrOrdinal(kMaxClass, &menu, &menu_id) || !menu.empty() || menu_id) return false;
  if (!r.StringOrOrdinal(kMaxClass, &cls, &class_atom) || !cls.empty() || class_atom) return false;
  if (!r.String(kMaxText, &t.caption)) return false;
  // Without DS_SETFONT the template carries no size or face, and the defaults of DialogTemplate
  // stand.
  if (t.style & DS_SETFONT) {
    if (!r.Word(&t.point_size) || t.point_size == 0 || !r.String(kMaxFace, &t.face)) return false;
  }
  for (WORD i = 0; i < head.cdit; ++i) {
    ControlTemplate c;
    if (!ReadControl(r, &c, error)) return false;
    ControlType type;
    // The atom table holds more classes than are implemented: "Edit" passes ReadControl by atom
    // 0x0081 and is turned down here.
    if (!ControlTypeOf(c, &type)) {
      *error = ERROR_CANNOT_FIND_WND_CLASS;
      return false;
    }
    t.controls.push_back(std::move(c));
  }
  *out = std::move(t);
  *error = ERROR_SUCCESS;
  return true;
}

bool ControlTypeOf(const ControlTemplate& c, ControlType* type) {
  if (c.class_name == u"Static") {
    *type = ControlType::kStatic;
    return true;
  }
  if (c.class_name == u"ComboBox") {
    *type = ControlType::kComboBox;
    return true;
  }
  if (c.class_name != u"Button") return false;
  // The low style bits choose what a Button is. Types outside the list, such as radio buttons,
  // return false with *type unset.
  switch (c.style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON: *type = ControlType::kPushButton; return true;
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE: *type = ControlType::kCheckBox; return true;
    case BS_GROUPBOX: *type = ControlType::kGroupBox; return true;
    default: return false;
  }
}

}  // namespace ui
