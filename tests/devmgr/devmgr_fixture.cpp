/*
 * Builds the device manager tests' state in layers: a platform with a device key, then an active
 * device, then an open port. Each SetUp runs its base first and stops if that failed fatally,
 * since a fatal assertion returns only from the function it stands in. Each TearDown undoes its
 * own layer before calling its base, so the port closes before the device is deactivated. The free
 * functions write and list registry keys and check that calls on a port fail.
 */
#include "devmgr_fixture.h"

#include <cstring>

namespace devmgrtest {
namespace {

LONG SetBytes(HKEY key, const char16_t* name, DWORD type, const void* data, size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

LONG SetSz(HKEY key, const char16_t* name, const std::u16string& text) {
  // The size is in bytes and counts the terminator: "COM" is stored as (3 + 1) * 2 = 8 bytes.
  return SetBytes(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

}  // namespace

void WriteDeviceKey(const std::u16string& path, const DeviceKeyValues& values) {
  // Starts from an empty key, so a value left out below cannot survive from an earlier write. The
  // result is ignored because the key may not exist yet.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // An empty string leaves the value out altogether, which lets a test write an incomplete key.
  if (!values.dll.empty()) {
    EXPECT_EQ(SetSz(key, u"Dll", values.dll), ERROR_SUCCESS);
  }
  if (!values.prefix.empty()) {
    EXPECT_EQ(SetSz(key, u"Prefix", values.prefix), ERROR_SUCCESS);
  }
  if (values.has_index) {
    EXPECT_EQ(SetBytes(key, u"Index", REG_DWORD, &values.index, sizeof values.index), ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

std::vector<std::u16string> ActiveKeys() {
  std::vector<std::u16string> names;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[MAX_KEY_NAME_CCH + 1];
    // Set again on each pass: the call takes the buffer size here and replaces it with the name's
    // length, without the terminator.
    DWORD chars = MAX_KEY_NAME_CCH + 1;
    if (RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  RegCloseKey(k);
  return names;
}

void ExpectCallsRefused(HANDLE port, DWORD error) {
  BYTE b = 0;
  DWORD n = 0;
  // Cleared before each call, so that an error left by the previous one cannot pass for this
  // one's.
  SetLastError(0);
  EXPECT_FALSE(ReadFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), error);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), error);
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), error);
}

void DevMgrTest::SetUp() {
  lyntest::PlatformTest::SetUp();
  if (HasFatalFailure()) return;
  streamfixture::Configure({});
  WriteDeviceKey(kDeviceKey, {});
  // Taken with the key written but no device active, so a test can compare against it after
  // deactivation.
  baseline_ = host::GetCounters();
}

void DevMgrTest::TearDown() {
  streamfixture::Release();
  EXPECT_EQ(streamfixture::HoldTimeouts(), 0) << "a call was held inside the driver until its limit";
  lyntest::PlatformTest::TearDown();
}

HANDLE DevMgrTest::Activate(DWORD_PTR client_info, const std::u16string& key) {
  return ActivateDevice(key.c_str(), client_info);
}

HANDLE DevMgrTest::Open(const std::u16string& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

host::devmgr::Device DevMgrTest::Find(const std::u16string& name) {
  host::devmgr::Device d;
  EXPECT_TRUE(host::devmgr::FindDevice(name, &d)) << host::Narrow(name);
  return d;
}

void ActiveDeviceTest::SetUp() {
  DevMgrTest::SetUp();
  if (HasFatalFailure()) return;
  dev_ = Activate();
  ASSERT_NE(dev_, nullptr);
  context_ = Find(u"COM1:").context;
  activated_ = host::GetCounters();
}

void ActiveDeviceTest::TearDown() {
  streamfixture::Release();
  for (const host::devmgr::Device& d : host::devmgr::Devices()) {
    // A device the test has already deactivated is no longer listed, so it is not deactivated
    // twice.
    if (d.handle == dev_) {
      EXPECT_TRUE(DeactivateDevice(dev_));
    }
  }
  DevMgrTest::TearDown();
}

void OpenPortTest::SetUp() {
  ActiveDeviceTest::SetUp();
  if (HasFatalFailure()) return;
  port_ = Open(u"COM1:");
  ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  streamfixture::Configure({});
}

void OpenPortTest::TearDown() {
  streamfixture::Release();
  // A test that closes port_ itself must set it back to INVALID_HANDLE_VALUE, or this second close
  // fails the test.
  if (port_ != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(port_));
  }
  ActiveDeviceTest::TearDown();
}

}  // namespace devmgrtest
