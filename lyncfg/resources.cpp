// The utility's resources: the main dialog, the warning dialog, the string table and the
// application icon, as the platform's resource script.
#include "lyncfg.h"
#include "resource.h"

namespace {

// Holds the utility's dialogs, strings and icon as constant tables that build on one another.
// Controls hang from their dialogs, pixel rows and palettes from icon images, and those from an
// icon group. ResourceScript at the end gathers the top tables with their counts. Dialog positions
// and sizes are in dialog units, not pixels.
constexpr DWORD kVisible = WS_CHILD | WS_VISIBLE;

// A combo box's height covers its opened list, so 57 and 60 are not the height of the closed
// field. Neither combo box has CBS_SORT: InterfacePosition computes a position from the interface
// value, which alphabetical sorting would upset. The group box's text is only a start value, as
// OnPortChanged replaces it with the chosen port.
const RESOURCE_CONTROL kMainControls[] = {
    {TEXT("COMBOBOX"), TEXT(""), IDC_PORTS, kVisible | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 55, 7,
     50, 57},
    {TEXT("COMBOBOX"), TEXT(""), IDC_INTERFACE, kVisible | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 55,
     35, 52, 60},
    {TEXT("STATIC"), TEXT("Interface"), IDC_INTERFACE_LABEL, kVisible | SS_LEFT | WS_GROUP, 0, 20, 38, 30, 8},
    {TEXT("STATIC"), TEXT("Ports"), IDC_PORTS_LABEL, kVisible | SS_LEFT | WS_GROUP, 0, 19, 9, 18, 8},
    {TEXT("BUTTON"), TEXT("Apply All Ports"), IDC_APPLY_ALL, kVisible | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 9,
     62, 63, 10},
    {TEXT("BUTTON"), TEXT("Save"), IDC_SAVE, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 21, 76, 29, 14},
    {TEXT("BUTTON"), TEXT("Exit"), IDC_EXIT, kVisible | BS_PUSHBUTTON | WS_TABSTOP, 0, 72, 76, 29, 14},
    {TEXT("BUTTON"), TEXT("COM2:"), IDC_PORT_GROUP, kVisible | BS_GROUPBOX, 0, 8, 23, 106, 37},
};

// Both buttons lie below the dialog's 45 units: the caption's OK button closes it.
const RESOURCE_CONTROL kWarningControls[] = {
    {TEXT("BUTTON"), TEXT("OK"), IDOK, kVisible | BS_DEFPUSHBUTTON, 0, 79, 73, 50, 14},
    {TEXT("BUTTON"), TEXT("Cancel"), IDCANCEL, WS_CHILD | BS_PUSHBUTTON, 0, 7, 73, 50, 14},
    {TEXT("STATIC"), TEXT("Static"), IDC_WARNING_TEXT, kVisible | SS_LEFT, 0, 7, 7, 140, 21},
};

// The units scale with the font that DS_SETFONT brings in, so changing size 8 or 10 resizes the
// whole dialog. DS_CENTER makes the position 25, 5 irrelevant. One dialog is known by a string,
// the other by a number, and a lookup has to use the same form.
const RESOURCE_DIALOG kDialogs[] = {
    {IDD_MAIN, WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT, 0, 25, 5, 120,
     97, TEXT("Lynex Configuration Utility"), 8, TEXT("System"), kMainControls,
     sizeof kMainControls / sizeof kMainControls[0]},
    {MAKEINTRESOURCE(IDD_WARNING), WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT,
     WS_EX_CAPTIONOKBTN, 25, 5, 150, 45, TEXT("Warning"), 10, TEXT("System"), kWarningControls,
     sizeof kWarningControls / sizeof kWarningControls[0]},
};

// SavePort refuses a value with one of the last two texts. ApplyAllRefusal repeats them as
// literals, so a change of wording belongs in both places.
const RESOURCE_STRING kStrings[] = {
    {IDS_SAVE_QUESTION, TEXT("Save configuration settings?\r\n")},
    {IDS_NO_RS232_ON_740, TEXT("%s RS-232 not supported by Lynex 740.\r\n")},
    {IDS_ONLY_RS232_ON_720, TEXT("%s Lynex 720 supports RS-232 only. \r\n")},
};

// A D-sub connector on a blue plate. 4 colours: black, navy, silver, white; 16 colours: the
// standard palette.
const DWORD kFourColours[] = {0x000000, 0x000080, 0xC0C0C0, 0xFFFFFF};
// Colours are 0xRRGGBB, the reverse byte order of a COLORREF. A hex digit in the drawing is an
// index here: 4 is navy, B is yellow.
const DWORD kSixteenColours[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                 0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

const char* const k32x32x4[] = {
    "................................", "................................",
    "......00000000000000000000......", "....001111111111111111111100....",
    "...01111111111111111111111110...", "...01111111111111111111111110...",
    "..0111111111111111111111111110..", "..0111111111111111111111111110..",
    "..0111000000000000000000001110..", "..0111033333333333333333301110..",
    "..0111103333333333333333011110..", "..0111103333333333333333011110..",
    "..0111103300330033003333011110..", "..0111110300330033003330111110..",
    "..0111110333333333333330111110..", "..0111111033333333333301111110..",
    "..0111111033003300333301111110..", "..0111111033003300333301111110..",
    "..0111111103333333333011111110..", "..0111111100000000000011111110..",
    "..0111111111111111111111111110..", "..0111111111111111111111111110..",
    "..0111112222222222222222111110..", "..0111112222222222222222111110..",
    "..0111112222222222222222111110..", "..0111112222222222222222111110..",
    "...01111111111111111111111110...", "...01111111111111111111111110...",
    "....001111111111111111111100....", "......00000000000000000000......",
    "................................", "................................",
};
// The same shape as the four-colour drawing with other indexes: the plate is 4 instead of 1, the
// connector's face F instead of 3. A change of outline has to be made in both.
const char* const k32x32x16[] = {
    "................................", "................................",
    "......00000000000000000000......", "....004444444444444444444400....",
    "...04444444444444444444444440...", "...04444444444444444444444440...",
    "..0444444444444444444444444440..", "..0444444444444444444444444440..",
    "..0444888888888888888888884440..", "..04448FFFFFFFFFFFFFFFFFF84440..",
    "..044448FFFFFFFFFFFFFFFF844440..", "..044448FFFFFFFFFFFFFFFF844440..",
    "..044448FF00FF00FF00FFFF844440..", "..0444448F00FF00FF00FFF8444440..",
    "..0444448FFFFFFFFFFFFFF8444440..", "..04444448FFFFFFFFFFFF84444440..",
    "..04444448FF00FF00FFFF84444440..", "..04444448FF00FF00FFFF84444440..",
    "..044444448FFFFFFFFFF844444440..", "..0444444488888888888844444440..",
    "..0444444444444444444444444440..", "..0444444444444444444444444440..",
    "..044444BBBBBBBBBBBBBBBB444440..", "..044444BBBBBBBBBBBBBBBB444440..",
    "..044444BBBBBBBBBBBBBBBB444440..", "..044444BBBBBBBBBBBBBBBB444440..",
    "...04444444444444444444444440...", "...04444444444444444444444440...",
    "....004444444444444444444400....", "......00000000000000000000......",
    "................................", "................................",
};
const char* const k16x16x4[] = {
    "................", "..000000000000..", ".01111111111110.", ".01111111111110.",
    ".01000000000010.", ".01033333333010.", ".01100303030110.", ".01103333330110.",
    ".01110030301110.", ".01110000001110.", ".01111111111110.", ".01122222222110.",
    ".01122222222110.", ".01111111111110.", "..000000000000..", "................",
};

// The third number is the bits per pixel and must match the palette: 2 bits reach 4 entries, 4
// bits 16. No count accompanies a drawing, so its rows and characters must agree with the stated
// height and width.
const RESOURCE_ICON_IMAGE kIconImages[] = {
    {32, 32, 2, kFourColours, k32x32x4},
    {32, 32, 4, kSixteenColours, k32x32x16},
    {16, 16, 2, kFourColours, k16x16x4},
};

const RESOURCE_ICON_GROUP kIcons[] = {
    {MAKEINTRESOURCE(IDI_LYNCFG), kIconImages, sizeof kIconImages / sizeof kIconImages[0]},
};

}  // namespace

// A new table entry is counted by sizeof without a change here.
const RESOURCE_SCRIPT ResourceScript = {
    kDialogs, sizeof kDialogs / sizeof kDialogs[0], kStrings, sizeof kStrings / sizeof kStrings[0],
    kIcons,   sizeof kIcons / sizeof kIcons[0],
};
