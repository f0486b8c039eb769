// Small helpers over the registry calls for the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"
#include "registry.h"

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

using Read = lyntest::RegValue;
// Reads a value of path below HKEY_LOCAL_MACHINE (size query, then the read).
inline Read Get(std::u16string_view path, LPCWSTR name) {
  return lyntest::ReadValue(path, name);
}

using lyntest::KeyExists;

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
