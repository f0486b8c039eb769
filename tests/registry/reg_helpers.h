// Small helpers over the registry calls for the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"

namespace regtest {

inline std::vector<BYTE> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// The bytes of a wide string with its terminator, as a REG_SZ holds it.
inline std::vector<BYTE> SzBytes(std::u16string_view s) {
  std::u16string with(s);
  return Bytes(with.c_str(), (with.size() + 1) * sizeof(char16_t));
}

inline std::vector<BYTE> DwordBytes(DWORD v) {
  return Bytes(&v, sizeof v);
}

// Creates path below HKEY_LOCAL_MACHINE and sets one value; closes the key.
inline void Set(std::u16string_view path, LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(path).c_str(), 0, nullptr, 0, 0, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  RegCloseKey(k);
}

struct Read {
  LONG rc = ERROR_SUCCESS;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Reads a value of path below HKEY_LOCAL_MACHINE (size query, then the read).
inline Read Get(std::u16string_view path, LPCWSTR name) {
  Read r;
  HKEY k = nullptr;
  r.rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(path).c_str(), 0, 0, &k);
  if (r.rc != ERROR_SUCCESS) return r;
  DWORD cb = 0;
  r.rc = RegQueryValueExW(k, name, nullptr, &r.type, nullptr, &cb);
  if (r.rc == ERROR_SUCCESS) {
    r.data.resize(cb);
    r.rc = RegQueryValueExW(k, name, nullptr, &r.type, r.data.data(), &cb);
  }
  RegCloseKey(k);
  return r;
}

inline bool KeyExists(std::u16string_view path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(path).c_str(), 0, 0, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// Sub key names of path in enumeration order.
inline std::vector<std::u16string> SubKeys(HKEY k) {
  std::vector<std::u16string> out;
  for (DWORD i = 0; i < 1000; ++i) {
    WCHAR name[MAX_KEY_NAME_CCH + 1];
    DWORD cch = MAX_KEY_NAME_CCH + 1;
    const LONG rc = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

inline std::vector<std::u16string> ValueNames(HKEY k) {
  std::vector<std::u16string> out;
  for (DWORD i = 0; i < 1000; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    const LONG rc = RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

}  // namespace regtest
