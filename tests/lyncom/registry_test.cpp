// The port's registry at activation and removal: where its interface value comes from (the
// record of its name, a searched record, the device key, nothing), the model rules, the claiming
// and freeing of records, and names that do not fit.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

// The configuration COM_Init sends when it found an interface value: 115200 baud 8N1, DTR and
// RTS low (its DCB has no line settings yet), and the interface mode last.
std::vector<BYTE> InitRecord(BYTE mode) {
  return {0x00, 0x08, 0x70, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, mode};
}

constexpr DWORD kNone = 0xFFFFFFFF;  // no value

struct InterfaceCase {
  const char* name;
  WORD product;
  DWORD device_key;  // "Interface" of the device key (kNone: deleted)
  DWORD record;      // "Interface" of CONFIG\COM1: (kNone: the record has none)
  bool has_record;   // CONFIG\COM1: exists
  DWORD active;      // "Interface" expected in the active key (kNone: none)
  BYTE mode;         // interface mode of COM_Init's configuration (when `active` is set)
};

void PrintTo(const InterfaceCase& c, std::ostream* os) {
  *os << c.name;
}

class InterfaceSourceTest : public LyncomTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceSourceTest, COM_InitTakesTheSettingAndPublishesIt) {
  const InterfaceCase& c = GetParam();
  if (c.device_key == kNone) {
    DeleteValue(lynex::kDeviceKey, u"Interface");
  } else {
    WriteDword(lynex::kDeviceKey, u"Interface", c.device_key);
  }
  if (c.has_record) {
    WriteDword(ConfigKey(kCom1), u"USBDevice", lynex::kUsbDeviceFamily);
    if (c.record != kNone) WriteDword(ConfigKey(kCom1), u"Interface", c.record);
  }
  sim::Adapter* adapter = Plug(c.product);
  ASSERT_FALSE(HasFailure());

  DWORD pid = 0;
  EXPECT_TRUE(ReadDword(kActive1, u"USBPID", &pid));
  EXPECT_EQ(pid, c.product);
  DWORD active = kNone;
  ReadDword(kActive1, u"Interface", &active);
  EXPECT_EQ(active, c.active);
  const auto records = Records(adapter->Device());
  if (c.active == kNone) {
    EXPECT_TRUE(records.empty()) << "no setting, no configuration before the open";
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], InitRecord(c.mode));
  }
  // A port with a name finds its record by name and never claims it.
  if (c.has_record) {
    EXPECT_FALSE(HasValue(ConfigKey(kCom1), u"Available"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InterfaceSourceTest,
    ::testing::Values(
        InterfaceCase{"RecordOfTheName", lynex::kLynex760, 0, 1, true, 1, 1},
        InterfaceCase{"RecordOverDeviceKey", lynex::kLynex760, 3, 2, true, 2, 2},
        InterfaceCase{"DeviceKeyWithoutRecord", lynex::kLynex760, 2, kNone, false, 2, 2},
        InterfaceCase{"RecordWithoutValueEndsTheSearch", lynex::kLynex760, 2, kNone, true, kNone, 0},
        InterfaceCase{"NoSettingAnywhere", lynex::kLynex760, kNone, kNone, false, kNone, 0},
        InterfaceCase{"Rs232OnlyModelTakesNothingElse", lynex::kLynex720, 0, 3, true, 0, 0},
        InterfaceCase{"Rs232OnlyModelFromTheDeviceKey", lynex::kLynex720, 1, kNone, false, 0, 0},
        InterfaceCase{"Rs4xxOnlyModelNeverRs232", lynex::kLynex740, 0, 0, true, 2, 2},
        InterfaceCase{"Rs4xxOnlyModelFromTheDeviceKey", lynex::kLynex740, 0, kNone, false, 2, 2},
        InterfaceCase{"Rs4xxOnlyModelTwoWire", lynex::kLynex740, 0, 1, true, 1, 1},
        InterfaceCase{"FourWireSharesTheRs422Mode", lynex::kLynex760I, 0, 3, true, 3, 2},
        InterfaceCase{"UnknownValueIsKeptAndRunsAsRs232", lynex::kLynex760, 0, 7, true, 7, 0}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

class RegistryTest : public LyncomTest {};

// A device named COM0: is the tenth port; its record is the one named COM10:.
TEST_F(RegistryTest, APortNamedCom0UsesTheRecordCom10) {
  WriteDword(lynex::kDeviceKey, u"Index", 0);
  WriteDword(ConfigKey(u"COM0:"), u"Interface", 1);
  WriteDword(ConfigKey(u"COM10:"), u"Interface", 2);
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Port(u"COM0:").active_key, kActive1);
  DWORD active = kNone;
  EXPECT_TRUE(ReadDword(kActive1, u"Interface", &active));
  EXPECT_EQ(active, 2u);
  ASSERT_EQ(Records(adapter->Device()).size(), 1u);
  EXPECT_EQ(Records(adapter->Device())[0], InitRecord(2));
}

// The utility marks the record of a named port it lists; the removal frees it again.
TEST_F(RegistryTest, TheRemovalFreesTheRecordOfANamedPort) {
  WriteDword(ConfigKey(kCom1), u"Available", 0);
  WriteDword(ConfigKey(kCom1), u"Interface", 0);
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  DWORD available = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(kCom1), u"Available", &available));
  EXPECT_EQ(available, 0u);
  Unplug(adapter);
  EXPECT_FALSE(HasValue(ConfigKey(kCom1), u"Available"));
  EXPECT_TRUE(HasValue(ConfigKey(kCom1), u"Interface"));
}

// A port without a name searches COM11: ... COM255: and claims the first free record of the
// adapter family; the removal frees it.
TEST_F(RegistryTest, APortWithoutANameClaimsTheFirstFreeRecordOfItsFamily) {
  host::devmgr::WithholdLegacyNames(true);
  WriteDword(ConfigKey(u"COM11:"), u"USBDevice", 0x0701);  // another family, even without "Available"
  WriteDword(ConfigKey(u"COM12:"), u"USBDevice", lynex::kUsbDeviceFamily);
  WriteDword(ConfigKey(u"COM12:"), u"Available", 0);  // taken
  WriteDword(ConfigKey(u"COM13:"), u"USBDevice", lynex::kUsbDeviceFamily);
  WriteDword(ConfigKey(u"COM13:"), u"Available", 5);
  WriteDword(ConfigKey(u"COM13:"), u"Interface", 3);
  WriteDword(ConfigKey(u"COM14:"), u"Interface", 1);  // free too, but later
  const size_t mark = Mark();
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());

  const int skipped = Find(u"Port is not Available b\r\n", mark);
  const int taken = Find(u"Port is not Available 0\r\n", mark);
  const int available = Find(u"Port is Available 5\r\n", mark);
  const int claimed = Find(u"Set Available 5\r\n", mark);
  EXPECT_GE(skipped, 0);
  EXPECT_GT(taken, skipped);
  EXPECT_GT(available, taken);
  EXPECT_GT(claimed, available);
  DWORD value = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM13:"), u"Available", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(HasValue(ConfigKey(u"COM11:"), u"Available"));
  EXPECT_FALSE(HasValue(ConfigKey(u"COM14:"), u"Available"));
  EXPECT_TRUE(ReadDword(kActive1, u"Interface", &value));
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(Records(adapter->Device()).size(), 1u);
  EXPECT_EQ(Records(adapter->Device())[0], InitRecord(2));

  Unplug(adapter);
  EXPECT_FALSE(HasValue(ConfigKey(u"COM13:"), u"Available"));
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM12:"), u"Available", &value));
  EXPECT_EQ(value, 0u);
}

TEST_F(RegistryTest, TwoPortsWithoutNamesClaimTwoRecordsAndAFreedOneIsClaimedAgain) {
  host::devmgr::WithholdLegacyNames(true);
  WriteDword(ConfigKey(u"COM11:"), u"Interface", 1);
  WriteDword(ConfigKey(u"COM12:"), u"Interface", 2);
  sim::Adapter* first = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Count(u"Set Available 0\r\n"), 1u);
  EXPECT_FALSE(Has(u"Port is Available 0\r\n"))
      << "a record without \"Available\" is claimed without that line";
  DWORD value = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM11:"), u"Available", &value));
  EXPECT_EQ(value, 0u);

  const size_t mark = Mark();
  sim::Adapter* second = Plug(lynex::kLynex760I);
  ASSERT_FALSE(HasFailure());
  EXPECT_GE(Find(u"Port is not Available 0\r\n", mark), 0);
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM12:"), u"Available", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Records(second->Device()).at(0), InitRecord(2));

  Unplug(first);
  EXPECT_FALSE(HasValue(ConfigKey(u"COM11:"), u"Available"));
  ASSERT_TRUE(first->Plug(sim::Mode::kOperating));
  ASSERT_TRUE(first->WaitOperating(kBound));
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM11:"), u"Available", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Records(first->Device()).at(0), InitRecord(1));
}

// Two ports without names attach at once, each on its bus thread. The first claim is held
// after it has found COM11: free and before it marks it; the second attach must not find COM11:
// free meanwhile. The hold ends once the second claim waits for the first (on a lock of the
// module's own, not of either port's context) or has marked a record itself.
TEST_F(RegistryTest, ClaimsOfPortsAttachingAtOnceTakeTwoRecords) {
  host::devmgr::WithholdLegacyNames(true);
  WriteDword(ConfigKey(u"COM11:"), u"Interface", 1);
  WriteDword(ConfigKey(u"COM12:"), u"Interface", 2);

  std::mutex mu;  // guards holder, entered, holding, second_marked
  std::condition_variable changed;
  std::thread::id holder;
  std::vector<std::thread::id> entered;  // threads that entered a lock of the module's own
  bool holding = false;
  bool second_marked = false;  // while the first claim was held
  auto second_waits = [&] {
    return std::any_of(entered.begin(), entered.end(), [&](std::thread::id t) { return t != holder; });
  };
  auto in_module = [](const void* p) {
    Dl_info info;
    if (!dladdr(p, &info) || !info.dli_fname) return false;
    const std::string_view file(info.dli_fname);
    return file.size() >= 12 && file.substr(file.size() - 12) == "liblyncom.so";
  };
  intercept::Arm();
  intercept::OnCall(intercept::Api::kEnterSection, [&](const intercept::CallInfo& call) {
    if (!in_module(call.object)) return;
    std::lock_guard<std::mutex> lock(mu);
    entered.push_back(std::this_thread::get_id());
    changed.notify_all();
  });
  intercept::OnCall(intercept::Api::kRegSetValue, [&](const intercept::CallInfo& call) {
    if (!call.text || std::u16string_view(call.text) != lynex::kValueAvailable) return;
    std::unique_lock<std::mutex> lock(mu);
    if (holder == std::thread::id()) {
      holder = std::this_thread::get_id();
      holding = true;
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
        return second_waits() || second_marked;
      })) << "the second attach never reached its claim";
      holding = false;
    } else if (holding) {
      second_marked = true;
      changed.notify_all();
    }
  });

  std::vector<sim::Adapter*> plugged;
  for (WORD product : {lynex::kLynex760, lynex::kLynex760I}) {
    adapters_.push_back(std::make_unique<sim::Adapter>(product));
    adapters_.back()->Connect(LivePeer());
    plugged.push_back(adapters_.back().get());
  }
  for (sim::Adapter* a : plugged) ASSERT_TRUE(a->Plug(sim::Mode::kOperating));
  for (sim::Adapter* a : plugged) ASSERT_TRUE(a->WaitOperating(kBound));
  intercept::Disarm();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(second_waits());
    EXPECT_FALSE(second_marked) << "the second claim ran while the first was under way";
  }

  DWORD value = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM11:"), u"Available", &value));
  EXPECT_EQ(value, 0u);
  value = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM12:"), u"Available", &value)) << "both ports took COM11:";
  EXPECT_EQ(value, 0u);
  std::vector<BYTE> modes;
  for (sim::Adapter* a : plugged) modes.push_back(Records(a->Device()).at(0).back());
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<BYTE>{InitRecord(1).back(), InitRecord(2).back()}));

  // Removing one frees only its own record.
  const bool first_took_com11 = Records(plugged[0]->Device()).at(0) == InitRecord(1);
  Unplug(plugged[0]);
  const std::u16string kept = ConfigKey(first_took_com11 ? u"COM12:" : u"COM11:");
  const std::u16string freed = ConfigKey(first_took_com11 ? u"COM11:" : u"COM12:");
  EXPECT_FALSE(HasValue(freed, u"Available"));
  value = 1;
  EXPECT_TRUE(ReadDword(kept, u"Available", &value)) << "the record still in use was freed";
  EXPECT_EQ(value, 0u);
}

// Without a name and without a free record, the device key still gives the setting.
TEST_F(RegistryTest, AFruitlessSearchFallsBackToTheDeviceKey) {
  host::devmgr::WithholdLegacyNames(true);
  WriteDword(lynex::kDeviceKey, u"Interface", 1);
  WriteDword(ConfigKey(u"COM20:"), u"Available", 0);
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  DWORD value = kNone;
  EXPECT_TRUE(ReadDword(Port(u"$device\\COM1").active_key, u"Interface", &value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Records(adapter->Device()).at(0), InitRecord(1));
  Unplug(adapter);
  DWORD available = 1;
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM20:"), u"Available", &available)) << "not the port's record";
}

// A "Name" longer than what the driver keeps for it is refused by the registry read, not cut
// and not written past the driver's buffer. The port has a name all the same, so it claims no
// record: it is left without one, and the device key gives the setting.
TEST_F(RegistryTest, ANameTooLongToReadLeavesThePortWithoutARecord) {
  const std::u16string long_name = u"COM1:" + std::u16string(300, u'x');
  WriteDword(lynex::kDeviceKey, u"Interface", 1);
  WriteDword(ConfigKey(u"COM11:"), u"Interface", 2);
  WriteDword(ConfigKey(long_name.substr(0, 20)), u"Interface", 3);
  intercept::Arm();
  std::atomic<bool> replaced{false};
  intercept::OnCall(intercept::Api::kRegQueryValue, [&](const intercept::CallInfo& call) {
    if (!call.text || std::u16string_view(call.text) != u"Name" || replaced.exchange(true)) return;
    WriteSz(kActive1, u"Name", long_name);
  });
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(replaced.load());
  intercept::Disarm();
  EXPECT_FALSE(HasValue(ConfigKey(u"COM11:"), u"Available"));
  DWORD value = kNone;
  EXPECT_TRUE(ReadDword(kActive1, u"Interface", &value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Records(adapter->Device()).at(0), InitRecord(1));
  WriteDword(ConfigKey(u"COM11:"), u"Available", 0);
  Unplug(adapter);
  EXPECT_TRUE(ReadDword(ConfigKey(u"COM11:"), u"Available", &value)) << "not this port's record";
}

// At removal the record of the name is looked up again. A name whose record path does not fit
// leaves the port without a record: no record is freed, neither under the whole name nor under
// a cut one.
TEST_F(RegistryTest, ANameWhoseRecordPathDoesNotFitFreesNothing) {
  const std::u16string name = u"COM1:" + std::u16string(25, u'y');  // 30 characters
  const std::u16string whole = ConfigKey(name);
  const std::u16string cut = whole.substr(0, 63);
  WriteDword(whole, u"Available", 0);
  WriteDword(cut, u"Available", 0);
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  WriteSz(kActive1, u"Name", name);
  Unplug(adapter);
  DWORD value = 1;
  EXPECT_TRUE(ReadDword(whole, u"Available", &value));
  EXPECT_EQ(value, 0u);
  value = 1;
  EXPECT_TRUE(ReadDword(cut, u"Available", &value));
  EXPECT_EQ(value, 0u);
}

// A "ClientInfo" shorter than a pointer holds only part of the context's address: COM_Init
// refuses it instead of following it, and the attach fails cleanly.
TEST_F(RegistryTest, AClientInfoShorterThanAPointerIsRefused) {
  for (const DWORD size : {4u, 2u, 0u}) {
    SCOPED_TRACE("a ClientInfo of " + std::to_string(size) + " bytes");
    intercept::Arm();
    std::atomic<bool> cut{false};
    intercept::OnCall(intercept::Api::kRegQueryValue, [&](const intercept::CallInfo& call) {
      if (!call.text || std::u16string_view(call.text) != lynex::kValueClientInfo || cut.exchange(true))
        return;
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActive1, 0, 0, &key), ERROR_SUCCESS);
      ULONGLONG info = 0;
      DWORD cb = sizeof(info);
      EXPECT_EQ(RegQueryValueExW(key, lynex::kValueClientInfo, nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&info), &cb),
                ERROR_SUCCESS);
      // The low half of the address, as a 32-bit device manager would have stored it.
      RegSetValueExW(key, lynex::kValueClientInfo, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&info), size);
      RegCloseKey(key);
    });
    sim::Adapter* adapter = PlugAdapter(lynex::kLynex760);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(cut.load());
    intercept::Disarm();
    EXPECT_EQ(Starting(u"LNYCOM:ActivateDevice error:").size(), 1u);
    EXPECT_TRUE(host::devmgr::Devices().empty());
    Unplug(adapter);
    EXPECT_TRUE(WaitForBaseline(kBound)) << host::ToString(host::GetCounters());
    host::ClearDebugMessages();
  }
}

// The active key goes with the device: each attach writes its values anew.
TEST_F(RegistryTest, EachAttachPublishesItsValuesAnew) {
  WriteDword(ConfigKey(kCom1), u"Interface", 1);
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  WriteDword(ConfigKey(kCom1), u"Interface", 2);
  Unplug(adapter);
  EXPECT_FALSE(KeyExists(kActive1));
  ASSERT_TRUE(adapter->Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter->WaitOperating(kBound));
  DWORD value = kNone;
  EXPECT_TRUE(ReadDword(kActive1, u"Interface", &value));
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(ReadDword(kActive1, u"USBPID", &value));
  EXPECT_EQ(value, lynex::kLynex760);
}

}  // namespace
}  // namespace lyncomtest
