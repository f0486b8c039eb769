// The .reg text format's pieces shared by its decoding, import and export.
#pragma once

#include <string>
#include <string_view>

namespace regfile {

inline constexpr std::string_view kHeader4 = "REGEDIT4";
inline constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// Without blanks and tabs at either end.
std::string_view Trim(std::string_view s);
// "line N: why", as every refusal of a text says where it is.
std::string Fail(int line, const std::string& why);
// "U+00XX".
std::string UnitName(char16_t c);

// The file's bytes as characters, checked whole: see regfile_decode.cpp.
bool DecodeText(std::string_view raw, std::u16string* out, bool* marked, std::string* error);
// False, with the line, when the text holds a NUL character.
bool NoNul(const std::u16string& text, std::string* error);

}  // namespace regfile
