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

using lyntest::Bytes;
using lyntest::DwordBytes;
using lyntest::SzBytes;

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
