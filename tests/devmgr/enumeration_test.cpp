// Enumeration: the fields of each record, the wildcard patterns, and the record size check.
#include <thread>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

// Owns copies of the strings, since the search reuses one information structure for all its
// records.
struct Record {
  HANDLE handle;
  std::u16string legacy;
  std::u16string key;
  std::u16string name;
};

// Every record of one search, or an empty list with the search's error.
std::vector<Record> Search(DeviceSearchType type, const char16_t* pattern, DWORD* error = nullptr) {
  std::vector<Record> out;
  DEVMGR_DEVICE_INFORMATION info{};
  info.dwSize = sizeof info;
  SetLastError(0);
  HANDLE h = FindFirstDevice(type, pattern, &info);
  if (h == INVALID_HANDLE_VALUE) {
    // Written only when the search fails to start; after a successful search the caller's variable
    // keeps its old value.
    if (error) *error = GetLastError();
    return out;
  }
  // FindFirstDevice has already delivered a record, so the body runs before the first
  // FindNextDevice.
  do {
    EXPECT_EQ(info.dwSize, sizeof info);
    EXPECT_EQ(info.hParentDevice, nullptr);
    EXPECT_EQ(info.szBusName[0], 0);
    out.push_back({info.hDevice, info.szLegacyName, info.szDeviceKey, info.szDeviceName});
    // Clearing keeps the previous record's strings from passing as the next one's. It also wipes
    // dwSize, which has to be right at every call.
    info = {};
    info.dwSize = sizeof info;
  } while (FindNextDevice(h, &info));
  // Shows that the loop ended because the devices ran out and not on another error. It is read
  // before FindClose, which could change the last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(FindClose(h));
  return out;
}

// Tests put their devices in devs_ and TearDown deactivates them before the platform goes. A test
// that deactivates one itself must take it out of the list, or the second deactivation fails.
class EnumerationTest : public DevMgrTest {
 protected:
  void TearDown() override {
    for (HANDLE d : devs_) EXPECT_TRUE(DeactivateDevice(d));
    DevMgrTest::TearDown();
  }
  void ActivateIndexed(const std::u16string& prefix, DWORD index) {
    // Prefix and index make the path, such as Drivers\Test\COM10, so several fixed-index devices
    // have keys side by side.
    const std::u16string key = u"Drivers\\Test\\" + prefix + host::Widen(std::to_string(index));
    WriteDeviceKey(key, {.prefix = prefix, .has_index = true, .index = index});
    HANDLE d = Activate(index, key);
    ASSERT_NE(d, nullptr);
    devs_.push_back(d);
  }
  std::vector<HANDLE> devs_;
};

TEST_F(EnumerationTest, EachRecordCarriesTheDevicesNamesKeyAndHandle) {
  // Eleven is the fewest that reaches past the ten single-digit names.
  for (int i = 0; i < 11; ++i) {
    devs_.push_back(Activate());
    ASSERT_NE(devs_.back(), nullptr);
  }
  std::vector<Record> all = Search(DeviceSearchByDeviceName, u"*");
  ASSERT_EQ(all.size(), 11u);
  for (size_t i = 0; i < all.size(); ++i) {
    // Position 0 gives index 1, position 8 gives 9, position 9 gives 0 and position 10 gives 10,
    // the order in which free indexes are handed out.
    const DWORD index = i < 9 ? static_cast<DWORD>(i + 1) : (i == 9 ? 0 : 10);
    const std::u16string number = host::Widen(std::to_string(index));
    EXPECT_EQ(all[i].handle, devs_[i]);
    EXPECT_EQ(all[i].key, kDeviceKey);
    EXPECT_EQ(all[i].name, u"$device\\COM" + number);
    EXPECT_EQ(all[i].legacy, index < 10 ? u"COM" + number + u":" : u"");
  }
  // What the configuration utility takes from a record: the five characters after the
  // namespace prefix.
  EXPECT_EQ(all[10].name.substr(8, 5), u"COM10");
}

// The expected names stand in activation order, and the comparison depends on that order.
struct PatternCase {
  const char* label;
  DeviceSearchType type;
  const char16_t* pattern;
  std::vector<std::u16string> found;
};

class PatternTest : public EnumerationTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternTest, WildcardsMatchTheNameAfterTheNamespace) {
  // The set gives the patterns something to separate: one and two digits, a shared last digit in
  // COM2 and COM12, and a second prefix. COM10 and COM12 have no legacy name.
  ActivateIndexed(u"COM", 1);
  ActivateIndexed(u"COM", 2);
  ActivateIndexed(u"COM", 10);
  ActivateIndexed(u"COM", 12);
  ActivateIndexed(u"LYN", 3);
  const PatternCase& c = GetParam();
  DWORD error = 0;
  std::vector<Record> found = Search(c.type, c.pattern, &error);
  std::vector<std::u16string> names;
  // Device names are compared without "$device\", which is 8 characters long, so "$device\COM10"
  // becomes "COM10".
  for (const Record& r : found)
    names.push_back(c.type == DeviceSearchByLegacyName ? r.legacy : r.name.substr(8));
  EXPECT_EQ(names, c.found);
  // An empty list alone could also mean a refused search; the error tells that nothing matched.
  if (c.found.empty()) {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  }
}

using V = std::vector<std::u16string>;
// A pattern has to cover the whole name: "CO" finds nothing, and "COM?" finds COM1 but not COM10,
// as the question mark stands for exactly one character. The legacy search for "*" skips COM10 and
// COM12, which have no legacy name to match.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    ::testing::Values(
        PatternCase{"All", DeviceSearchByDeviceName, u"*", V{u"COM1", u"COM2", u"COM10", u"COM12", u"LYN3"}},
        PatternCase{"Prefix", DeviceSearchByDeviceName, u"COM*", V{u"COM1", u"COM2", u"COM10", u"COM12"}},
        PatternCase{"AnyCase", DeviceSearchByDeviceName, u"com1*", V{u"COM1", u"COM10", u"COM12"}},
        PatternCase{"OneChar", DeviceSearchByDeviceName, u"COM?", V{u"COM1", u"COM2"}},
        PatternCase{"TwoDigits", DeviceSearchByDeviceName, u"COM1?", V{u"COM10", u"COM12"}},
        PatternCase{"Suffix", DeviceSearchByDeviceName, u"*2", V{u"COM2", u"COM12"}},
        PatternCase{"Inner", DeviceSearchByDeviceName, u"*M1*", V{u"COM1", u"COM10", u"COM12"}},
        PatternCase{"Exact", DeviceSearchByDeviceName, u"LYN3", V{u"LYN3"}},
        PatternCase{"WithNamespace", DeviceSearchByDeviceName, u"$device\\COM1", V{u"COM1"}},
        PatternCase{"NoMatch", DeviceSearchByDeviceName, u"X*", V{}},
        PatternCase{"Empty", DeviceSearchByDeviceName, u"", V{}},
        PatternCase{"TooShort", DeviceSearchByDeviceName, u"CO", V{}},
        PatternCase{"Legacy", DeviceSearchByLegacyName, u"COM?:", V{u"COM1:", u"COM2:"}},
        PatternCase{"LegacyAll", DeviceSearchByLegacyName, u"*", V{u"COM1:", u"COM2:", u"LYN3:"}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.label); });

TEST_F(EnumerationTest, ARecordOfAnotherSizeOrAnUnknownSearchIsRefused) {
  // With a device active, a valid search would succeed, so a failure below comes from the argument
  // under test.
  devs_.push_back(Activate());
  ASSERT_NE(devs_.back(), nullptr);
  DEVMGR_DEVICE_INFORMATION info{};
  // 1584 is the size where handles are 32 bits; this host's record is larger.
  for (DWORD size : {0u, 1584u, static_cast<DWORD>(sizeof info - 1), static_cast<DWORD>(sizeof info + 1)}) {
    info.dwSize = size;
    SetLastError(0);
    EXPECT_EQ(FindFirstDevice(DeviceSearchByDeviceName, u"*", &info), INVALID_HANDLE_VALUE) << size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The size is made valid again so that the null pointers and search types below are the only
  // reason to refuse.
  info.dwSize = sizeof info;
  SetLastError(0);
  EXPECT_EQ(FindFirstDevice(DeviceSearchByDeviceName, u"*", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(FindFirstDevice(DeviceSearchByDeviceName, nullptr, &info), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (DeviceSearchType t : {DeviceSearchByBusName, DeviceSearchByGuid, DeviceSearchByParent}) {
    SetLastError(0);
    EXPECT_EQ(FindFirstDevice(t, u"*", &info), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  }

  // FindNextDevice checks the record it is given too; the search goes on with a good one.
  devs_.push_back(Activate());
  HANDLE h = FindFirstDevice(DeviceSearchByDeviceName, u"*", &info);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  info.dwSize = 1584;
  SetLastError(0);
  EXPECT_FALSE(FindNextDevice(h, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  info.dwSize = sizeof info;
  // Getting COM2 shows that the refused call did not use up a record; with two devices, a skipped
  // one would have ended the search here.
  EXPECT_TRUE(FindNextDevice(h, &info));
  EXPECT_EQ(std::u16string(info.szDeviceName), u"$device\\COM2");
  EXPECT_TRUE(FindClose(h));
  SetLastError(0);
  // The record still has a valid size, so the error can only concern the closed search handle.
  EXPECT_FALSE(FindNextDevice(h, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A device on its way out is no longer reported, nor opened.
TEST_F(EnumerationTest, ADeviceBeingRemovedIsNotReported) {
  devs_.push_back(Activate());
  HANDLE h = Open(u"COM1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Set after the open, so that the control request is what gets held.
  streamfixture::Configure(streamfixture::Holding(Entry::kIOControl));
  std::thread caller(
      [&] { DeviceIoControl(h, IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0, nullptr, nullptr); });
  // The request must be inside the driver before removal starts, or the device could be gone
  // before anyone sees it being removed.
  ASSERT_TRUE(streamfixture::WaitHeld(1, kWait));
  // Deactivation gets its own thread because the test has to go on while the held request keeps
  // the removal unfinished.
  std::thread remover([&] { EXPECT_TRUE(DeactivateDevice(devs_[0])); });
  // The device is still in the manager's list at this point, marked as removing, so the search
  // below has to leave it out by that state.
  ASSERT_TRUE(
      host::devmgr::WaitDevices([](const auto& list) { return !list.empty() && list[0].removing; }, kWait));
  DWORD error = 0;
  EXPECT_TRUE(Search(DeviceSearchByDeviceName, u"*", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SetLastError(0);
  EXPECT_EQ(Open(u"COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Must come before the joins, since both threads depend on the held request returning.
  streamfixture::Release();
  caller.join();
  remover.join();
  // The remover has already deactivated the device, so TearDown must not try again. Clearing waits
  // for the join because that thread reads devs_[0].
  devs_.clear();
  // The port handle outlives its device and still has to close successfully.
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace devmgrtest
