// Activation and removal of a port: what an attach leaves behind (context, workers, active key),
// what a removal gives back, and an attach that fails at each of its steps.
#include <elf.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

constexpr DWORD kContextSignature = 0x51414445;
constexpr long kTransportThreads = 2;  // the bulk-in reader and the status thread of an adapter
constexpr long kPortThreads = 2;       // the serial driver's receive and transmit workers

class ActivationTest : public LyncomTest {};

TEST_F(ActivationTest, AnAttachActivatesTheNamedPortAndStartsItsTwoWorkers) {
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());

  const int entry = Find(u"LNYCOM:==>UsbComAttach\n");
  ASSERT_GE(entry, 0);
  EXPECT_GT(Find(u"LNYCOM:<==UsbComAttach COM:0\n", entry), entry);
  // The entry and exit traces of the other routines are in a zone that is off.
  for (const char16_t* off :
       {u"LNYCOM:==>DllMain==\n", u"LNYCOM==>COM_Init\n", u"LNYCOM:==>RemoveDeviceContext COM:0\n"})
    EXPECT_FALSE(Has(off)) << host::Narrow(off);

  host::devmgr::Device d = Port();
  EXPECT_EQ(d.device_key, lynex::kDeviceKey);
  EXPECT_EQ(d.legacy_name, kCom1);
  EXPECT_EQ(d.active_key, kActive1);
  EXPECT_EQ(d.context, d.client_info) << "COM_Init hands the device manager the context UsbComAttach made";
  ASSERT_NE(d.context, 0u);
  DWORD signature = 0;
  std::memcpy(&signature, reinterpret_cast<const void*>(d.context), sizeof signature);
  EXPECT_EQ(signature, kContextSignature);
  DWORD pid = 0;
  EXPECT_TRUE(ReadDword(kActive1, u"USBPID", &pid));
  EXPECT_EQ(pid, lynex::kLynex760);
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + kTransportThreads + kPortThreads);

  Unplug(adapter);
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_FALSE(KeyExists(kActive1));
  EXPECT_FALSE(Has(u"LNYCOM:DeActivateDevice error:"));
  EXPECT_FALSE(Has(u"LNYCOM:RemoveDeviceContext on open device!\n"));
}

// The device manager keeps the client information pointer-sized, and the driver reads it so:
// on this 64-bit host a context above 4 GB would otherwise be cut to a wrong pointer.
TEST_F(ActivationTest, TheContextTravelsAsAPointerSizedClientInfo) {
  Plug(lynex::kLynex760);
  host::devmgr::Device d = Port();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActive1, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD type = 0;
  ULONGLONG stored = 0;
  DWORD size = sizeof stored;
  EXPECT_EQ(RegQueryValueExW(key, u"ClientInfo", nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(stored, d.context);
  EXPECT_GT(d.context, 0xFFFFFFFFull) << "the heap lies low here: this case shows nothing on this machine";
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(ActivationTest, TwoAdaptersGetTwoPortsThatWorkApart) {
  auto peer1 = LivePeer();
  auto peer2 = LivePeer();
  Plug(lynex::kLynex760, peer1);
  sim::Adapter* second = Plug(lynex::kLynex720, peer2);
  ASSERT_FALSE(HasFailure());
  host::devmgr::Device d1 = Port(u"COM1:");
  host::devmgr::Device d2 = Port(u"COM2:");
  EXPECT_NE(d1.context, d2.context);
  DWORD pid = 0;
  EXPECT_TRUE(ReadDword(d2.active_key, u"USBPID", &pid));
  EXPECT_EQ(pid, lynex::kLynex720);
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + 2 * (kTransportThreads + kPortThreads));

  HANDLE p1 = Open(u"COM1:");
  HANDLE p2 = Open(u"COM2:");
  ASSERT_NE(p1, INVALID_HANDLE_VALUE);
  ASSERT_NE(p2, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Write(p1, Pattern(10, 1)));
  EXPECT_TRUE(Write(p2, Pattern(20, 2)));
  EXPECT_TRUE(peer1->WaitReceived(10, kBound));
  EXPECT_TRUE(peer2->WaitReceived(20, kBound));
  EXPECT_EQ(peer1->Received(), Pattern(10, 1));
  EXPECT_EQ(peer2->Received(), Pattern(20, 2));

  // The second adapter goes; the first port carries on.
  Unplug(second);
  SetLastError(0);
  EXPECT_FALSE(Write(p2, Pattern(5)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  peer1->Inject(Pattern(7, 3));
  ASSERT_TRUE(WaitInQueue(p1, 7));
  EXPECT_EQ(Read(p1, 7), Pattern(7, 3));
  EXPECT_TRUE(CloseHandle(p1));
  EXPECT_TRUE(CloseHandle(p2));
}

// A removal while the port is open: the driver clears the open bit itself, so the context is
// freed; the application's handle only fails from then on, and a new plug is a new port.
TEST_F(ActivationTest, AnOpenPortIsRemovedAndTheNextPlugIsAFreshPort) {
  auto peer = LivePeer();
  sim::Adapter* adapter = Plug(lynex::kLynex760, peer);
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Write(port, Pattern(100)));
  Unplug(adapter);
  EXPECT_FALSE(Has(u"LNYCOM:RemoveDeviceContext on open device!\n"));
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads);
  BYTE b = 0;
  DWORD n = 0;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(CloseHandle(port));

  ASSERT_TRUE(adapter->Plug(sim::Mode::kOperating));
  ASSERT_TRUE(adapter->WaitOperating(kBound));
  port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  peer->Inject(Pattern(5, 9));
  ASSERT_TRUE(WaitInQueue(port, 5));
  EXPECT_EQ(Read(port, 5), Pattern(5, 9));
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(ActivationTest, ThePowerCallbacksAnswerOneAndTouchNothing) {
  sim::Adapter* adapter = Plug(lynex::kLynex760);
  auto up = Entry<DWORD (*)(DWORD_PTR)>(u"COM_PowerUp");
  auto down = Entry<DWORD (*)(DWORD_PTR)>(u"COM_PowerDown");
  ASSERT_TRUE(up && down);
  const size_t commands = Commands(adapter->Device()).size();
  const DWORD_PTR context = Port().context;
  EXPECT_EQ(down(context), 1u);
  EXPECT_EQ(up(context), 1u);
  EXPECT_EQ(Count(u"L7x0 Power Down\n"), 1u);
  EXPECT_EQ(Count(u"L7x0 Power Up\n"), 1u);
  EXPECT_EQ(Commands(adapter->Device()).size(), commands);
  EXPECT_TRUE(BulkOuts(adapter->Device()).empty());
}

// The module offers the binding, stream and power entry points through the loader.
TEST_F(ActivationTest, TheModuleExportsItsEntryPoints) {
  HMODULE module = LoadLibraryW(kDriverFile);
  ASSERT_NE(module, nullptr);
  for (const char16_t* name :
       {u"UsbComAttach", u"UsbComDetach", u"DllMain", u"COM_Init", u"COM_Deinit", u"COM_Open", u"COM_Close",
        u"COM_Read", u"COM_Write", u"COM_IOControl", u"COM_PowerUp", u"COM_PowerDown"})
    EXPECT_NE(GetProcAddress(module, name), nullptr) << host::Narrow(name);
  EXPECT_TRUE(FreeLibrary(module));
}

// The names a version script lists as global.
std::set<std::string> ExportList(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  std::set<std::string> names;
  std::string word;
  bool global = false;
  for (char c : text.str() + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '*') {
      word += c;
      continue;
    }
    if (word == "global:")
      global = true;
    else if (word == "local:")
      global = false;
    else if (global && !word.empty())
      names.insert(word);
    word.clear();
  }
  return names;
}

// What the dynamic symbol table of a built module defines and lets other modules bind to: the
// names of the symbols that are defined in the module, global or weak, and not hidden.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr header;
  if (file.size() < sizeof header) {
    ADD_FAILURE() << path << " is too short for an ELF header";
    return names;
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
    ADD_FAILURE() << path << " is not a 64-bit ELF module with section headers";
    return names;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  bool found = false;
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_DYNSYM) continue;
    found = true;
    if (table.sh_link >= sections.size() || table.sh_entsize != sizeof(Elf64_Sym) ||
        table.sh_offset + table.sh_size > file.size()) {
      ADD_FAILURE() << path << ": a damaged dynamic symbol table";
      return names;
    }
    const Elf64_Shdr& strings = sections[table.sh_link];
    for (std::uint64_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + at, sizeof sym);
      const unsigned binding = ELF64_ST_BIND(sym.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      if (sym.st_name >= strings.sh_size || strings.sh_offset + strings.sh_size > file.size()) {
        ADD_FAILURE() << path << ": a symbol name outside the string table";
        continue;
      }
      const char* name = file.data() + strings.sh_offset + sym.st_name;
      names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
    }
  }
  EXPECT_TRUE(found) << path << " has no dynamic symbol table";
  return names;
}

struct ModuleExports {
  const char* module;
  const char* exports;  // its export list, below the source tree
};

void PrintTo(const ModuleExports& m, std::ostream* os) {
  *os << m.module;
}

class ModuleExportsTest : public ::testing::TestWithParam<ModuleExports> {};

// Each driver module lets other modules bind to exactly the names of its export list: its
// internal routines (C++ names, mangled) and the static libraries it links stay inside.
TEST_P(ModuleExportsTest, TheDynamicSymbolTableHoldsTheExportListOnly) {
  const std::set<std::string> listed = ExportList(std::string(LYN_SOURCE_DIR) + "/" + GetParam().exports);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(ExportedSymbols(std::string(LYN_MODULE_DIR) + "/" + GetParam().module), listed);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleExportsTest,
                         ::testing::Values(ModuleExports{"liblyncom.so", "lyncom/exports.map"},
                                           ModuleExports{"liblynusb.so", "lynusb/exports.map"}),
                         [](const auto& info) { return std::string(info.param.module).substr(3, 6); });

// ---- an attach that fails at each of its steps ----------------------------------------------
// The driver's n-th call of a kind fails; the attach either ends without a port, everything it
// had taken given back at once, or (for what only the port's registry values and its first
// configuration need) goes on with the port active.

struct AttachFault {
  const char* name;
  intercept::Api api;
  unsigned number;
  bool port_survives;
  const char16_t* message;  // printed by the attach (nullptr: none asked for)
};

void PrintTo(const AttachFault& f, std::ostream* os) {
  *os << f.name;
}

class AttachFaultTest : public LyncomTest, public ::testing::WithParamInterface<AttachFault> {};

TEST_P(AttachFaultTest, TheAttachEndsCleanly) {
  const AttachFault& f = GetParam();
  intercept::Arm();
  intercept::FailCall(f.api, f.number);
  sim::Adapter* adapter = PlugAdapter(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  EXPECT_GE(intercept::Calls(f.api), f.number) << "the attach made fewer calls of this kind";
  EXPECT_TRUE(Has(u"LNYCOM:<==UsbComAttach COM:0\n"));
  if (f.message) {
    EXPECT_TRUE(Has(f.message)) << host::Narrow(f.message);
  }

  if (f.port_survives) {
    HANDLE port = Open();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    if (port != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(port));
    }
  } else {
    // Deactivated, workers stopped, context released before UsbComAttach returned: only the
    // transport's own threads run.
    EXPECT_TRUE(host::devmgr::Devices().empty());
    EXPECT_FALSE(KeyExists(kActive1));
    EXPECT_EQ(host::GetCounters().active_devices, baseline_.active_devices);
    EXPECT_EQ(host::GetCounters().threads, baseline_.threads + kTransportThreads);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  }
  intercept::Disarm();
  Unplug(adapter);
  EXPECT_TRUE(WaitForBaseline(kBound)) << host::ToString(host::GetCounters());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AttachFaultTest,
    ::testing::Values(
        AttachFault{"ContextAllocation", intercept::Api::kLocalAlloc, 1, false,
                    u"LNYCOM:LocalAlloc error:8\n"},
        AttachFault{"RingAllocation", intercept::Api::kLocalAlloc, 2, false, nullptr},
        AttachFault{"RxEvent", intercept::Api::kCreateEvent, 1, false, u"CreateEvent error:14\n"},
        AttachFault{"TxKickEvent", intercept::Api::kCreateEvent, 2, false, u"CreateEvent error:14\n"},
        AttachFault{"TxDoneEvent", intercept::Api::kCreateEvent, 3, false, u"CreateEvent error:14\n"},
        AttachFault{"ReceiveWorker", intercept::Api::kCreateThread, 1, false, nullptr},
        AttachFault{"TransmitWorkerAfterTheReceiveWorkerRuns", intercept::Api::kCreateThread, 2, false,
                    nullptr}),
    [](const ::testing::TestParamInfo<AttachFault>& info) { return std::string(info.param.name); });

// Every allocation after the context's and the ring's belongs to COM_Init's registry writes and
// its first configuration: each may fail without costing the port, and without a leak.
TEST_F(AttachFaultTest, EachLaterAllocationOfTheAttachMayFailAndThePortStays) {
  intercept::Arm();
  sim::Adapter* adapter = PlugAdapter(lynex::kLynex760);
  const unsigned allocations = intercept::Calls(intercept::Api::kLocalAlloc);
  intercept::Disarm();
  Unplug(adapter);
  ASSERT_GE(allocations, 2u);
  for (unsigned n = 3; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    intercept::Arm();
    intercept::FailCall(intercept::Api::kLocalAlloc, n);
    adapter->Plug(sim::Mode::kOperating);
    ASSERT_TRUE(adapter->WaitOperating(kBound));
    EXPECT_EQ(host::devmgr::Devices().size(), 1u);
    HANDLE port = Open();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    if (port != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(port));
    }
    intercept::Disarm();
    Unplug(adapter);
    EXPECT_TRUE(WaitForBaseline(kBound)) << host::ToString(host::GetCounters());
  }
}

// The active key cannot be opened (first for "ClientInfo", then for the port's own values):
// COM_Init refuses, so ActivateDevice and the attach fail.
class ActiveKeyFaultTest : public LyncomTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ActiveKeyFaultTest, COM_InitRefusesAndTheAttachFails) {
  const unsigned which = GetParam();
  intercept::Arm();
  std::atomic<unsigned> opens{0};
  intercept::OnCall(intercept::Api::kRegOpenKey, [&](const intercept::CallInfo& call) {
    if (call.text && std::u16string_view(call.text) == kActive1 && ++opens == which)
      intercept::FailCall(intercept::Api::kRegOpenKey, call.number);
  });
  sim::Adapter* adapter = PlugAdapter(lynex::kLynex760);
  ASSERT_FALSE(HasFailure());
  EXPECT_GE(opens, which);
  EXPECT_EQ(Starting(u"LNYCOM:ActivateDevice error:").size(), 1u);
  if (which == 2) {
    EXPECT_TRUE(Has(u"Failed to open Drivers\\Active\\01\r\n"));
  }
  EXPECT_TRUE(host::devmgr::Devices().empty());
  EXPECT_FALSE(KeyExists(kActive1));
  EXPECT_EQ(host::GetCounters().threads, baseline_.threads + kTransportThreads);
  intercept::Disarm();
  Unplug(adapter);
  EXPECT_TRUE(WaitForBaseline(kBound)) << host::ToString(host::GetCounters());
}

INSTANTIATE_TEST_SUITE_P(Opens, ActiveKeyFaultTest, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace lyncomtest
