// Small readers and writers of registry values below HKEY_LOCAL_MACHINE, for arranging what a
// test boots with and checking what the stack left behind. Each opens the key, does its one
// thing and closes it again, so that the open-key counter is back at its baseline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace lyntest {

// The bytes of a value as the registry keeps them.
inline std::vector<BYTE> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}
inline std::vector<BYTE> DwordBytes(DWORD v) {
  return Bytes(&v, sizeof v);
}
// A wide string with its terminator, as a REG_SZ holds it.
inline std::vector<BYTE> SzBytes(std::u16string_view s) {
  const std::u16string with(s);
  return Bytes(with.c_str(), (with.size() + 1) * sizeof(char16_t));
}

bool KeyExists(std::u16string_view key);

// A value as RegQueryValueExW gives it (size query, then the read); rc is the first failure.
struct RegValue {
  LONG rc = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
RegValue ReadValue(std::u16string_view key, const char16_t* name);
bool HasValue(std::u16string_view key, const char16_t* name);

// A REG_DWORD value; nothing when the key or value is missing or of another type or size.
std::optional<DWORD> ReadDword(std::u16string_view key, const char16_t* name);
// The same for a check and a read in one: false, *value untouched, when there is none.
bool ReadDword(std::u16string_view key, const char16_t* name, DWORD* value);
// A REG_SZ value without its terminator; empty when it is missing or of another type.
std::u16string ReadSz(std::u16string_view key, const char16_t* name);

// Create the key when it is missing and set the value; a failure fails the test.
void WriteDword(std::u16string_view key, const char16_t* name, DWORD value);
void WriteSz(std::u16string_view key, const char16_t* name, std::u16string_view text);
// Removes the value when the key exists.
void DeleteValue(std::u16string_view key, const char16_t* name);

}  // namespace lyntest
