// The utility's small rules: the notification token, interface texts and list positions, model
// labels, and the names it builds.
#include "lyncfg.h"

// Stateless helpers that turn interface values, models and port names into list positions, label
// formats and paths, and a list text back into its value. The interface value indexes this table,
// so the order of the texts must follow the values.
const WCHAR* const InterfaceTexts[4] = {TEXT("RS-232"), TEXT("RS-485 2W"), TEXT("RS-422"), TEXT("RS-485 4W")};

namespace {

struct ModelLabel {
  DWORD Model;
  LPCWSTR Format;
};

const ModelLabel ModelLabels[] = {
    {lynex::kLynex720, TEXT("Lynex 720 --%s")},
    {lynex::kLynex740, TEXT("Lynex 740 --%s")},
    {lynex::kLynex760, TEXT("Lynex 760 --%s")},
    {lynex::kLynex760I, TEXT("Lynex 760I --%s")},
};

const WCHAR UnknownModelLabel[] = TEXT("%s  Lynex nkown");

}  // namespace

// *Rest is set whether or not the token matches, and still begins with the separator that ended
// the token. The comparison ignores case.
BOOL IsNotificationToken(LPCWSTR CommandLine, LPCWSTR* Rest) {
  WCHAR Token[kTokenChars + 1];
  int Length = 0;
  while (Length < kTokenChars && CommandLine[Length] > 0x20) {
    Token[Length] = CommandLine[Length];
    ++Length;
  }
  Token[Length] = 0;
  *Rest = CommandLine + Length;
  return _wcsicmp(Token, APP_RUN_TO_HANDLE_NOTIFICATION) == 0;
}

DWORD InterfaceFromText(LPCWSTR Text) {
  for (DWORD Value = lynex::kInterfaceRs485TwoWire; Value <= lynex::kInterfaceRs485FourWire; ++Value)
    if (wcscmp(Text, InterfaceTexts[Value]) == 0) return Value;
  // Reached for RS-232 itself and for an unknown or empty text.
  return lynex::kInterfaceRs232;
}

int InterfacePosition(DWORD Value, DWORD Model) {
  if (Model == lynex::kLynex720) return 0;
  // This model's list lacks RS-232, so value 2 sits at position 1; value 0 gives -1, which
  // CB_SETCURSEL takes as no selection.
  if (Model == lynex::kLynex740) return static_cast<int>(Value) - 1;
  return static_cast<int>(Value);
}

LPCWSTR ModelLabelFormat(DWORD Model) {
  for (const ModelLabel& Label : ModelLabels)
    if (Label.Model == Model) return Label.Format;
  return UnknownModelLabel;
}

BOOL ActiveKeyPath(int Number, WCHAR* Path, size_t Capacity) {
  LPCWSTR Format = Number < 10 ? lynex::kActiveKeyFormatBelowTen : lynex::kActiveKeyFormat;
  return SUCCEEDED(StringCchPrintfW(Path, Capacity, Format, Number));
}

// "COM2:" becomes "$device/COM2". The last character is dropped whatever it is, so Port must carry
// its colon.
BOOL PortDevicePath(LPCWSTR Port, WCHAR* Path, size_t Capacity) {
  WCHAR Name[kPortNameChars];
  if (FAILED(StringCchCopyW(Name, kPortNameChars, Port))) return FALSE;
  const size_t Length = wcslen(Name);
  if (Length > 0) Name[Length - 1] = 0;  // the colon
  return SUCCEEDED(StringCchPrintfW(Path, Capacity, TEXT("$device/%s"), Name));
}
