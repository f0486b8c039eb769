// The kernel's text internals shared by the string routines, the formatter and the debug
// output. Not part of the platform API.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "pl/types.h"

namespace plat::text {

// wsprintfW's and NKDbgPrintfW's fixed limit: 1024 characters counting the terminator, so at
// most 1023 of text. A driver that sizes its buffer to the limit must be safe.
constexpr size_t kPrintfMaxCch = 1024;

struct FormatResult {
  size_t length;   // characters stored, without the terminator
  bool truncated;  // the output did not fit and was cut at the capacity
};

// The one formatter behind wsprintfW, StringCchPrintfW and NKDbgPrintfW. Stores at most
// capacity - 1 characters and always a terminator; capacity must be at least 1. Never writes
// past out[capacity - 1] and never reads an argument the format does not name.
FormatResult FormatV(WCHAR* out, size_t capacity, const WCHAR* format, va_list args);

// Appends the UTF-16 form of utf8 to out; every ill-formed subsequence becomes U+FFFD.
void AppendUtf8(std::u16string& out, std::string_view utf8);
// Appends the UTF-8 form of utf16 to out; an unpaired surrogate becomes U+FFFD.
void AppendUtf16(std::string& out, std::u16string_view utf16);

}  // namespace plat::text
