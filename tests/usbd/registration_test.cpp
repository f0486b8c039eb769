// Client registration records and installation through the plain test client.
#include <string>

#include "registry.h"
#include "usbd_fixture.h"

namespace usbdtest {
namespace {

using lyntest::KeyExists;
using lyntest::ReadSz;

// Builds a full record from nine numbers in three groups of three: vendor, product, release; then
// device class, subclass, protocol; then the same three for the interface. The size goes in first
// because registration refuses a record whose dwCount is wrong.
USB_DRIVER_SETTINGS Settings(DWORD v, DWORD p, DWORD r, DWORD c, DWORD cs, DWORD cp, DWORD i, DWORD is,
                             DWORD ip) {
  return {sizeof(USB_DRIVER_SETTINGS), v, p, r, c, cs, cp, i, is, ip};
}

// Marks a field as not given. Zero is not the same: 255, 0, 0 yields "255_0_0", while 2, N, N
// yields just "2".
constexpr DWORD N = USB_NO_INFO;

// One settings record and the three key levels it must produce, one level for each group of three
// fields.
struct KeyCase {
  USB_DRIVER_SETTINGS settings;
  const char16_t* groups;  // below LoadClients, without the ID
};

class RegistrationTest : public UsbdTest {};

// Each row makes a full round trip: register, read the DLL value back, unregister, then unregister
// again, which must fail because the key is gone.
TEST_F(RegistrationTest, SettingsBecomeLoadClientsKeysWithDecimalNumbersAndDefault) {
  // Numbers are given in hex and expected in decimal: 0x3A5C is 14940, 0x0760 is 1888 and 0x0100
  // is 256. Within a group they are joined by underscores up to the first N, and a group that
  // starts with N becomes "Default".
  const KeyCase cases[] = {
      {Settings(0x3A5C, N, N, N, N, N, N, N, N), u"14940\\Default\\Default"},
      {Settings(0x3A5C, 0x0760, N, N, N, N, N, N, N), u"14940_1888\\Default\\Default"},
      {Settings(0x3A5C, 0x0760, 0x0100, N, N, N, N, N, N), u"14940_1888_256\\Default\\Default"},
      // A product without a vendor, or a release without a product, says nothing.
      {Settings(N, 0x0760, N, N, N, N, N, N, N), u"Default\\Default\\Default"},
      {Settings(0x3A5C, N, 0x0100, N, N, N, N, N, N), u"14940\\Default\\Default"},
      {Settings(N, N, N, 255, 0, 0, N, N, N), u"Default\\255_0_0\\Default"},
      {Settings(N, N, N, 2, N, N, 10, 0, N), u"Default\\2\\10_0"},
  };
  for (const KeyCase& c : cases) {
    const std::u16string key = std::u16string(u"Drivers\\USB\\LoadClients\\") + c.groups + u"\\MY_ID";
    SCOPED_TRACE(host::Narrow(key));
    ASSERT_TRUE(RegisterClientSettings(u"libmine.so", u"MY_ID", nullptr, &c.settings));
    EXPECT_EQ(ReadSz(key, u"DLL"), u"libmine.so");
    ASSERT_TRUE(UnRegisterClientSettings(u"MY_ID", nullptr, &c.settings));
    EXPECT_FALSE(KeyExists(key));
    // The group keys it created go with it.
    EXPECT_FALSE(KeyExists(std::u16string(u"Drivers\\USB\\LoadClients\\") +
                           std::u16string(c.groups).substr(0, std::u16string(c.groups).find(u'\\'))));
    // Cleared first, so that a nonzero error afterwards can only come from the failing call; which
    // error it is stays open here.
    SetLastError(0);
    EXPECT_FALSE(UnRegisterClientSettings(u"MY_ID", nullptr, &c.settings));
    EXPECT_NE(GetLastError(), 0u);
  }
}

// Both clients share the path 14940\Default\Default, so removing A may delete its own key but not
// the group keys that B still needs.
TEST_F(RegistrationTest, UnregisteringOneClientKeepsAnotherInTheSameGroup) {
  const USB_DRIVER_SETTINGS s = Settings(0x3A5C, N, N, N, N, N, N, N, N);
  ASSERT_TRUE(RegisterClientSettings(u"liba.so", u"A", nullptr, &s));
  ASSERT_TRUE(RegisterClientSettings(u"libb.so", u"B", nullptr, &s));
  ASSERT_TRUE(UnRegisterClientSettings(u"A", nullptr, &s));
  EXPECT_FALSE(KeyExists(u"Drivers\\USB\\LoadClients\\14940\\Default\\Default\\A"));
  EXPECT_EQ(ReadSz(u"Drivers\\USB\\LoadClients\\14940\\Default\\Default\\B", u"DLL"), u"libb.so");
  ASSERT_TRUE(UnRegisterClientSettings(u"B", nullptr, &s));
}

TEST_F(RegistrationTest, BadArgumentsAreRefusedAndWriteNothing) {
  const USB_DRIVER_SETTINGS good = Settings(0x3A5C, N, N, N, N, N, N, N, N);
  USB_DRIVER_SETTINGS short_count = good;
  // The structure is ten DWORDs, 40 bytes, so this claims 36.
  short_count.dwCount = sizeof(USB_DRIVER_SETTINGS) - 4;
  // Registry key names end at 255 characters.
  std::u16string too_long(300, u'x');
  // Each row spoils one argument and keeps the others valid, so a refusal can only be due to that
  // one.
  struct Case {
    const char* what;
    LPCWSTR lib;
    LPCWSTR id;
    const USB_DRIVER_SETTINGS* settings;
  } cases[] = {
      {"dwCount not 40", u"lib.so", u"ID", &short_count},
      {"no settings", u"lib.so", u"ID", nullptr},
      {"no library", nullptr, u"ID", &good},
      {"empty library", u"", u"ID", &good},
      {"no id", u"lib.so", nullptr, &good},
      {"empty id", u"lib.so", u"", &good},
      // An ID names one key; it may not reach into other parts of the registry.
      {"id with a separator", u"lib.so", u"..\\..\\ClientDrivers\\X", &good},
      {"id longer than a key name", u"lib.so", too_long.c_str(), &good},
  };
  // The exported text of the whole USB branch is compared again after the last refused call, which
  // catches a key or value written anywhere below it, including by the driver ID calls.
  const std::string before = host::ExportRegText(u"Drivers\\USB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(RegisterClientSettings(c.lib, c.id, nullptr, c.settings));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  SetLastError(0);
  EXPECT_FALSE(RegisterClientDriverID(u"A\\B"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(RegisterClientDriverID(nullptr));
  EXPECT_EQ(host::ExportRegText(u"Drivers\\USB"), before);
}

// Creating the key twice succeeds, but removing it twice does not: the second removal reports
// failure.
TEST_F(RegistrationTest, ClientDriverIdKeyIsCreatedAndRemoved) {
  ASSERT_TRUE(RegisterClientDriverID(u"MY_ID"));
  EXPECT_TRUE(KeyExists(u"Drivers\\USB\\ClientDrivers\\MY_ID"));
  ASSERT_TRUE(RegisterClientDriverID(u"MY_ID"));  // again: the key is there already
  ASSERT_TRUE(UnRegisterClientDriverID(u"MY_ID"));
  EXPECT_FALSE(KeyExists(u"Drivers\\USB\\ClientDrivers\\MY_ID"));
  EXPECT_FALSE(UnRegisterClientDriverID(u"MY_ID"));
  // The image's own client key is untouched.
  EXPECT_TRUE(KeyExists(u"Drivers\\USB\\ClientDrivers\\LYN_7x0"));
}

// Installing and uninstalling each call into the module once and must leave its reference count at
// 0, so neither keeps it loaded. The recorded calls accumulate, which is why the uninstall is
// found at index 1.
TEST_F(RegistrationTest, InstallCallsTheModuleWithItsFileNameAndReleasesIt) {
  Install();
  std::vector<usbclient::InstallCall> calls = usbclient::InstallCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].install);
  EXPECT_EQ(calls[0].file, usbclient::kModuleFile);
  EXPECT_EQ(ReadSz(u"Drivers\\USB\\LoadClients\\14940\\Default\\Default\\USB_TEST_CLIENT", u"DLL"),
            usbclient::kModuleFile);
  EXPECT_TRUE(KeyExists(u"Drivers\\USB\\ClientDrivers\\USB_TEST_CLIENT"));
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);

  EXPECT_TRUE(host::usb::UninstallClientDriver(usbclient::kModuleFile));
  calls = usbclient::InstallCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].install);
  EXPECT_TRUE(calls[1].result);
  // Checks the top group key rather than the client's own, since no other client was registered
  // under it and it must go too.
  EXPECT_FALSE(KeyExists(u"Drivers\\USB\\LoadClients\\14940"));
  EXPECT_FALSE(KeyExists(u"Drivers\\USB\\ClientDrivers\\USB_TEST_CLIENT"));
  EXPECT_EQ(host::ModuleRefCount(usbclient::kModuleFile), 0);
}

TEST_F(RegistrationTest, InstallOfAMissingModuleFails) {
  EXPECT_FALSE(host::usb::InstallClientDriver(u"libno_such_client.so"));
}

}  // namespace
}  // namespace usbdtest
