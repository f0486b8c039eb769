/*
 * Reads and writes values below HKEY_LOCAL_MACHINE for tests. The typed readers go through
 * ReadValue and check the stored type before they touch the bytes, and the writers go through
 * SetValue, which creates the key first. A failed read comes back as an error code, an empty
 * result or false, while a failed write is recorded as a gtest failure and the test carries on.
 * Nothing is cached, so each read asks the registry again.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/host.h"

namespace lyntest {
namespace {

// Returns null on any failure, so a missing key and a refused access look the same. A key that is
// returned is the caller's to close.
HKEY OpenKey(std::u16string_view key, DWORD access) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(key).c_str(), 0, access, &k) != ERROR_SUCCESS)
    return nullptr;
  return k;
}

HKEY CreateKey(std::u16string_view key) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << host::Narrow(key);
  return k;
}

void SetValue(std::u16string_view key, const char16_t* name, DWORD type, const void* data, DWORD size) {
  HKEY k = CreateKey(key);
  if (!k) return;
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS)
      << host::Narrow(key) << " " << host::Narrow(name ? name : u"");
  RegCloseKey(k);
}

}  // namespace

bool KeyExists(std::u16string_view key) {
  HKEY k = OpenKey(key, KEY_QUERY_VALUE);
  if (k) RegCloseKey(k);
  return k != nullptr;
}

RegValue ReadValue(std::u16string_view key, const char16_t* name) {
  RegValue v;
  HKEY k = nullptr;
  v.rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(key).c_str(), 0, KEY_QUERY_VALUE, &k);
  if (v.rc != ERROR_SUCCESS) return v;
  DWORD size = 0;
  // With no buffer this call yields only the type and the size to allocate.
  v.rc = RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &size);
  if (v.rc == ERROR_SUCCESS) {
    v.data.resize(size);
    v.rc = RegQueryValueExW(k, name, nullptr, &v.type, v.data.data(), &size);
    // The second query sets size again, so a value that shrank between the two calls loses its
    // stale tail.
    v.data.resize(size);
  }
  RegCloseKey(k);
  return v;
}

bool HasValue(std::u16string_view key, const char16_t* name) {
  return ReadValue(key, name).rc == ERROR_SUCCESS;
}

std::optional<DWORD> ReadDword(std::u16string_view key, const char16_t* name) {
  const RegValue v = ReadValue(key, name);
  // The size test keeps the memcpy below from reading past a short value.
  if (v.rc != ERROR_SUCCESS || v.type != REG_DWORD || v.data.size() != sizeof(DWORD)) return std::nullopt;
  DWORD value = 0;
  std::memcpy(&value, v.data.data(), sizeof value);
  return value;
}

bool ReadDword(std::u16string_view key, const char16_t* name, DWORD* value) {
  const std::optional<DWORD> v = ReadDword(key, name);
  if (v) *value = *v;
  return v.has_value();
}

std::u16string ReadSz(std::u16string_view key, const char16_t* name) {
  const RegValue v = ReadValue(key, name);
  if (v.rc != ERROR_SUCCESS || v.type != REG_SZ) return u"";
  // Integer division drops an odd last byte: 7 stored bytes give 3 characters, and 6 bytes are
  // copied.
  std::u16string text(v.data.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), v.data.data(), text.size() * sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

void WriteDword(std::u16string_view key, const char16_t* name, DWORD value) {
  SetValue(key, name, REG_DWORD, &value, sizeof value);
}

void WriteSz(std::u16string_view key, const char16_t* name, std::u16string_view text) {
  const std::u16string with(text);
  // The size is in bytes and counts the terminator: a text of 4 characters is stored as 10 bytes.
  SetValue(key, name, REG_SZ, with.c_str(), static_cast<DWORD>((with.size() + 1) * sizeof(char16_t)));
}

void DeleteValue(std::u16string_view key, const char16_t* name) {
  HKEY k = OpenKey(key, KEY_ALL_ACCESS);
  if (!k) return;
  RegDeleteValueW(k, name);
  RegCloseKey(k);
}

}  // namespace lyntest
