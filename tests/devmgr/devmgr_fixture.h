// The device manager tests' fixture: a fresh platform with a device key for the fixture
// stream driver, and small helpers over activation, opens and the registry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "host/devmgr.h"
#include "platform.h"
#include "registry.h"
#include "stream_fixture.h"

namespace devmgrtest {

using streamfixture::Entry;

constexpr DWORD kWait = 5000;  // platform ms for any bounded wait
inline constexpr const char16_t* kDeviceKey = u"Drivers\\Test\\Serial";

struct DeviceKeyValues {
  std::u16string dll = streamfixture::kModuleFile;
  std::u16string prefix = u"COM";
  bool has_index = false;
  DWORD index = 0;
};

using Value = lyntest::RegValue;

// Creates (or rewrites) a device key below HKEY_LOCAL_MACHINE.
void WriteDeviceKey(const std::u16string& path, const DeviceKeyValues& values);
using lyntest::KeyExists;
using lyntest::ReadSz;
using lyntest::ReadValue;
// The names of the keys below Drivers\Active.
std::vector<std::u16string> ActiveKeys();

// Read, write and a control request on `port` each fail with `error`.
void ExpectCallsRefused(HANDLE port, DWORD error);

class DevMgrTest : public lyntest::PlatformTest {
 protected:
  // Fresh platform, the fixture driver in its default configuration, kDeviceKey written.
  void SetUp() override;
  // Held calls are let go first, so that a failed test does not leave threads blocked.
  void TearDown() override;

  // ActivateDevice on kDeviceKey (or `key`); the handle, NULL on failure.
  static HANDLE Activate(DWORD_PTR client_info = 0x5EC0DE, const std::u16string& key = kDeviceKey);
  // CreateFileW for reading and writing, no sharing, as applications open a port.
  static HANDLE Open(const std::u16string& name);
  static host::devmgr::Device Find(const std::u16string& name);
};

// One device active on kDeviceKey: COM1:.
class ActiveDeviceTest : public DevMgrTest {
 protected:
  void SetUp() override;
  // Held calls are let go, and the device deactivated unless the test has done so.
  void TearDown() override;
  HANDLE dev_ = nullptr;
  DWORD_PTR context_ = 0;     // what COM_Init returned
  host::Counters activated_;  // with the device active and nothing open
};

// COM1: active and open; the fixture driver's records start after the open.
class OpenPortTest : public ActiveDeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

}  // namespace devmgrtest
