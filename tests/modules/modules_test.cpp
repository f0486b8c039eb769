// The module loader: DllMain notifications, reference counts, errors and concurrent use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host/host.h"
#include "platform.h"

namespace {

// Drives the module loader through LoadLibraryW, FreeLibrary and GetProcAddressW and judges it by
// what the host can report: a module's reference count, the number of loaded modules relative to
// baseline_, and the debug capture. The fixture modules print from their DllMain, so the captured
// messages give the order of attaches and detaches. The tests pair their successful loads with
// frees, because the expected counts and message lists hold only if a module starts out unloaded.
// Two of the tests use several threads and check the capture after joining them.
constexpr const WCHAR* kBasic = u"liblynfix_basic.so";

// Uses the same format as the DllMain in fixture_module.cpp, so the two must change together.
// Because the handle is part of the text, a comparison also proves that DllMain was given the
// handle LoadLibraryW returned.
std::u16string DllMainMessage(const char* name, DWORD reason, HMODULE h) {
  WCHAR buf[128];
  wsprintfW(buf, u"%hs:DllMain %d %p\n", name, static_cast<int>(reason), h);
  return buf;
}

using AttachedProc = int (*)();

// void (*)() is the one function type that any other may be cast to and from without a warning.
AttachedProc IntProc(HMODULE h, const WCHAR* name) {
  // A null result stays null through both casts, so callers can test the returned pointer before
  // calling it.
  return reinterpret_cast<AttachedProc>(reinterpret_cast<void (*)()>(GetProcAddressW(h, name)));
}

class Modules : public lyntest::PlatformTest {};

TEST_F(Modules, DllMainRunsOnFirstLoadAndLastRelease) {
  // A module still loaded from earlier would make the next load a second reference, with no attach
  // to observe.
  EXPECT_EQ(host::ModuleRefCount(kBasic), 0);
  HMODULE h = LoadLibraryW(kBasic);
  ASSERT_NE(h, nullptr);
  // This counter goes up once per module, not per reference: the second load below leaves it at
  // baseline_ + 1 while the reference count reaches 2.
  EXPECT_EQ(host::GetCounters().modules, baseline_.modules + 1);
  HMODULE again = LoadLibraryW(kBasic);
  EXPECT_EQ(again, h);  // one record per module
  EXPECT_EQ(host::ModuleRefCount(kBasic), 2);
  EXPECT_EQ(host::GetCounters().modules, baseline_.modules + 1);

  auto attached = IntProc(h, u"FixtureAttached");
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached(), 1);

  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(host::ModuleRefCount(kBasic), 1);
  // One of two references is gone and the capture still holds just the attach: neither the second
  // load nor the first free reached DllMain.
  EXPECT_EQ(host::DebugMessages(),
            std::vector<std::u16string>{DllMainMessage("basic", DLL_PROCESS_ATTACH, h)});
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(host::ModuleRefCount(kBasic), 0);
  EXPECT_EQ(host::DebugMessages(),
            (std::vector<std::u16string>{DllMainMessage("basic", DLL_PROCESS_ATTACH, h),
                                         DllMainMessage("basic", DLL_PROCESS_DETACH, h)}));

  // The released handle is gone: no crash, a clear error.
  SetLastError(0);
  // The last error is zeroed before each refused call, so a code left by an earlier call cannot
  // satisfy the check.
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(h, u"FixtureAttached"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A new load attaches again.
  host::ClearDebugMessages();
  HMODULE h2 = LoadLibraryW(kBasic);
  ASSERT_NE(h2, nullptr);
  // The message is built from h2, not h, since a fresh load need not get the old handle value.
  EXPECT_EQ(host::DebugMessages(),
            std::vector<std::u16string>{DllMainMessage("basic", DLL_PROCESS_ATTACH, h2)});
  EXPECT_TRUE(FreeLibrary(h2));
}

TEST_F(Modules, APathAndAFileNameNameTheSameModule) {
  HMODULE by_name = LoadLibraryW(kBasic);
  ASSERT_NE(by_name, nullptr);
  // The path is put together from the loader's own directory setting, so it names the very file
  // that the bare name resolves to.
  const std::u16string path = host::Widen(host::ModuleDirectory() + "/liblynfix_basic.so");
  HMODULE by_path = LoadLibraryW(path.c_str());
  EXPECT_EQ(by_path, by_name);
  EXPECT_EQ(host::ModuleRefCount(kBasic), 2);

  WCHAR file[512];
  const DWORD n = GetModuleFileNameW(by_name, file, 512);
  // The string is built from the returned length, so a count that included the terminator would
  // fail the comparison. The module was first loaded by its bare name, yet its full path is
  // reported.
  EXPECT_EQ(std::u16string(file, n), path);
  EXPECT_TRUE(FreeLibrary(by_path));
  EXPECT_TRUE(FreeLibrary(by_name));
}

TEST_F(Modules, ErrorsAreReportedWithoutSideEffects) {
  // An empty name counts as a module that cannot be found, while a null name is a bad parameter.
  const struct {
    const WCHAR* name;
    DWORD error;
  } missing[] = {
      {u"libnot_there.so", ERROR_MOD_NOT_FOUND},
      {u"/no/such/dir/liblynfix_basic.so", ERROR_MOD_NOT_FOUND},
      {u"", ERROR_MOD_NOT_FOUND},
      {nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : missing) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  HMODULE h = LoadLibraryW(kBasic);
  ASSERT_NE(h, nullptr);
  // Each row has one thing wrong. The first four pair a good handle with a name it does not
  // export; the last two pair a bad handle with DllMain, which the check after the loop shows to
  // be a real export.
  const struct {
    HMODULE module;
    const WCHAR* proc;
    DWORD error;
  } procs[] = {
      {h, u"NoSuchExport", ERROR_PROC_NOT_FOUND},
      {h, u"", ERROR_PROC_NOT_FOUND},
      {h, reinterpret_cast<const WCHAR*>(static_cast<UINT_PTR>(7)), ERROR_PROC_NOT_FOUND},  // an ordinal
      {h, u"malloc", ERROR_PROC_NOT_FOUND},  // a dependency's, not the module's own
      {nullptr, u"DllMain", ERROR_INVALID_HANDLE},
      {reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(0x1234)), u"DllMain", ERROR_INVALID_HANDLE},
  };
  for (const auto& c : procs) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddressW(c.module, c.proc), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_NE(GetProcAddressW(h, u"DllMain"), nullptr);

  // Null, an arbitrary number, and the address of a local variable. The last is readable memory,
  // so it is refused for not being a module handle rather than for being an unusable address.
  const HMODULE bad_handles[] = {nullptr, reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(0x1234)),
                                 reinterpret_cast<HMODULE>(&h)};
  for (HMODULE bad : bad_handles) {
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DisableThreadLibraryCalls(bad));
  }
  EXPECT_EQ(host::ModuleRefCount(kBasic), 1);  // none of it touched the loaded module
  EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(Modules, AFailedAttachUnloadsTheModule) {
  SetLastError(0);
  // This fixture prints its message and then returns FALSE from the attach, so the caller gets
  // null and holds no reference to free.
  EXPECT_EQ(LoadLibraryW(u"liblynfix_failing.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(host::ModuleRefCount(u"liblynfix_failing.so"), 0);
  const auto m = host::DebugMessagesUtf8();
  // The module hears of the failed attach with a detach before it goes, so it can clean up.
  ASSERT_EQ(m.size(), 2u);
  // rfind with position 0 finds the text only at the very start, which makes it a prefix test. The
  // handle after the prefix is left out because the failed load never told the test its value.
  // Reason 1 is the attach, 0 the detach.
  EXPECT_EQ(m[0].rfind("failing:DllMain 1 ", 0), 0u) << m[0];
  EXPECT_EQ(m[1].rfind("failing:DllMain 0 ", 0), 0u) << m[1];
}

TEST_F(Modules, ADllMainMayLoadAnotherModule) {
  HMODULE nested = LoadLibraryW(u"liblynfix_nested.so");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(host::ModuleRefCount(kBasic), 1);
  // Two modules for one call: the nested one and the basic one it loaded from its DllMain.
  EXPECT_EQ(host::GetCounters().modules, baseline_.modules + 2);
  EXPECT_TRUE(FreeLibrary(nested));
  EXPECT_EQ(host::ModuleRefCount(kBasic), 0);
  const auto m = host::DebugMessagesUtf8();
  // The exact count also rules out complaints such as "nested load failed", which would be extra
  // messages.
  ASSERT_EQ(m.size(), 4u);
  // The fixture prints before it loads or frees the other module. So the outer message comes first
  // both times, and basic's detach is last, unlike with a linked dependency, which attaches before
  // its dependent.
  EXPECT_EQ(m[0].rfind("nested:DllMain 1 ", 0), 0u);
  EXPECT_EQ(m[1].rfind("basic:DllMain 1 ", 0), 0u);
  EXPECT_EQ(m[2].rfind("nested:DllMain 0 ", 0), 0u);
  EXPECT_EQ(m[3].rfind("basic:DllMain 0 ", 0), 0u);
}

// Matches the format in child_module.cpp. The last number is what FixtureAttached() returned
// inside the child's DllMain, so 1 means that the dependency was attached at that moment.
std::u16string ChildMessage(DWORD reason, HMODULE h, int dependency_attached) {
  WCHAR buf[128];
  wsprintfW(buf, u"child:DllMain %d %p dependency %d\n", static_cast<int>(reason), h, dependency_attached);
  return buf;
}

// The child links the basic module (a DT_NEEDED entry), as lyncom links lynusb.
TEST_F(Modules, ALinkedModuleAttachesFirstAndStaysUntilItsDependentDetaches) {
  HMODULE child = LoadLibraryW(u"liblynfix_child.so");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(host::ModuleRefCount(kBasic), 1);  // the child's reference
  // The child and the module it links; the platform, which both link too, is no module.
  EXPECT_EQ(host::GetCounters().modules, baseline_.modules + 2);
  // This load attaches nothing, as the expected messages show. It gives the test the handle that
  // basic's messages contain, and a reference of the test's own to give back later.
  HMODULE basic = LoadLibraryW(kBasic);
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(host::ModuleRefCount(kBasic), 2);
  const std::vector<std::u16string> attached{DllMainMessage("basic", DLL_PROCESS_ATTACH, basic),
                                             ChildMessage(DLL_PROCESS_ATTACH, child, 1)};
  EXPECT_EQ(host::DebugMessages(), attached);

  // The child's exports are its own symbols only.
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(child, u"FixtureAttached"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  auto proc = IntProc(child, u"ChildProc");
  ASSERT_NE(proc, nullptr);
  // ChildProc returns 42 plus FixtureAttached(), so 43 shows that the call reaches the linked
  // module and finds it attached; 42 would mean it was not.
  EXPECT_EQ(proc(), 43);

  // Freeing the dependency gives back the caller's reference, never the child's.
  EXPECT_TRUE(FreeLibrary(basic));
  SetLastError(0);
  // The module is still loaded, with a count of 1, but that reference belongs to the child. A
  // second free through the same handle must fail, or a caller could unload a module that the
  // child still calls into.
  EXPECT_FALSE(FreeLibrary(basic));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(host::ModuleRefCount(kBasic), 1);
  EXPECT_EQ(proc(), 43);
  EXPECT_EQ(host::DebugMessages(), attached);

  EXPECT_TRUE(FreeLibrary(child));
  // The child's detach still reports dependency 1, and basic's own detach follows it. The value of
  // basic is used here just to build the expected text, as the handle has already been given back.
  EXPECT_EQ(host::DebugMessages(),
            (std::vector<std::u16string>{attached[0], attached[1], ChildMessage(DLL_PROCESS_DETACH, child, 1),
                                         DllMainMessage("basic", DLL_PROCESS_DETACH, basic)}));
  EXPECT_EQ(host::ModuleRefCount(kBasic), 0);
  EXPECT_EQ(host::ModuleRefCount(u"liblynfix_child.so"), 0);
}

// A load that fails, in the dependent's attach or in a linked module's, gives every linked
// module's reference back, each detached after its dependent.
TEST_F(Modules, AFailedLoadReleasesTheModulesItLinks) {
  // In the first row basic attaches and the child then refuses, so both are detached in reverse
  // order: four messages. In the second the linked module itself fails, so the child's DllMain is
  // not called at all: two messages.
  const struct {
    const WCHAR* module;
    const WCHAR* linked;
    std::vector<std::string> calls;  // the DllMain messages, by their beginnings
  } cases[] = {
      {u"liblynfix_child_refusing.so",
       kBasic,
       {"basic:DllMain 1 ", "child_refusing:DllMain 1 ", "child_refusing:DllMain 0 ", "basic:DllMain 0 "}},
      {u"liblynfix_child_of_failing.so",
       u"liblynfix_failing.so",
       {"failing:DllMain 1 ", "failing:DllMain 0 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::Narrow(c.module));
    // The capture accumulates, so without this the second row would also see the four messages of
    // the first.
    host::ClearDebugMessages();
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.module), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(host::ModuleRefCount(c.module), 0);
    EXPECT_EQ(host::ModuleRefCount(c.linked), 0);
    EXPECT_EQ(host::GetCounters().modules, baseline_.modules);
    const auto m = host::DebugMessagesUtf8();
    // Stops the test on a wrong count, since the loop below indexes c.calls by the size of m.
    ASSERT_EQ(m.size(), c.calls.size());
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].rfind(c.calls[i], 0), 0u) << m[i];
  }
}

TEST_F(Modules, ConcurrentLoadsAndFreesOfOneModule) {
  const WCHAR* kSlow = u"liblynfix_slow.so";
  constexpr int kThreads = 6;
  // Six threads of 15 rounds make 90 loads. That gives at most 180 messages, and fewer when
  // threads overlap and share one attach.
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed; the slots are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, kSlow, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        HMODULE h = LoadLibraryW(kSlow);
        auto attached = h ? IntProc(h, u"FixtureAttached") : nullptr;
        // A handle in hand means the module's attach has finished.
        if (!attached || attached() != 1) ++failures[t];
        // A failed load leaves attached null as well, so it adds two to the count. Only zero or
        // non-zero matters.
        if (!h || !FreeLibrary(h)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(host::ModuleRefCount(kSlow), 0);

  // Attach and detach alternate strictly, starting with an attach.
  const auto m = host::DebugMessagesUtf8();
  ASSERT_FALSE(m.empty());
  // An even count means that the last attach was followed by its detach.
  ASSERT_EQ(m.size() % 2, 0u);
  // Two attaches in a row would mean that a load ran before the previous unload had finished.
  for (size_t i = 0; i < m.size(); ++i) {
    const std::string expect = i % 2 == 0 ? "slow:DllMain 1 " : "slow:DllMain 0 ";
    ASSERT_EQ(m[i].rfind(expect, 0), 0u) << "message " << i << ": " << m[i];
  }
}

TEST_F(Modules, ConcurrentNestedLoads) {
  // One thread loads a module whose DllMain loads another, one a module that links that
  // other one, while others use that other one.
  std::vector<std::thread> threads;
  std::vector<int> failures(5, 0);
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([t, &failures] {
      // Thread 0 takes the nested module, thread 1 the child, and threads 2 to 4 basic itself. So
      // basic gains and loses references from a DllMain, from a link and from direct calls at
      // once.
      const WCHAR* name = t == 0 ? u"liblynfix_nested.so" : t == 1 ? u"liblynfix_child.so" : kBasic;
      for (int i = 0; i < 20; ++i) {
        HMODULE h = LoadLibraryW(name);
        if (!h || !FreeLibrary(h)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(host::ModuleRefCount(kBasic), 0);
  // Messages of different modules may interleave in many ways, so no order is checked. The words
  // searched for are those of the fixtures' own complaints: a failed nested load, a second attach
  // without a detach, or a dependency that was not attached.
  for (const auto& m : host::DebugMessagesUtf8()) {
    for (const char* fault : {"failed", "twice", "not attached"})
      EXPECT_EQ(m.find(fault), std::string::npos) << m;
  }
}

TEST_F(Modules, ModuleDirectoryIsASettingThatResetRestores) {
  const std::string dir = host::ModuleDirectory();
  EXPECT_EQ(dir, LYN_MODULE_DIR);
  host::SetModuleDirectory("/nonexistent-module-dir");
  SetLastError(0);
  // The changed setting applies to the very next load by bare name.
  EXPECT_EQ(LoadLibraryW(kBasic), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  host::Reset();
  // Set again after the reset, so that what follows runs at the speed of the tests.
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  EXPECT_EQ(host::ModuleDirectory(), dir);
  HMODULE h = LoadLibraryW(kBasic);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(Modules, ProgramFileName) {
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  const std::u16string expect = host::Widen(std::string(exe, static_cast<size_t>(n)));

  WCHAR buf[260];
  // Holds as long as the test program's path is shorter than 260 characters, since the terminator
  // needs a place too.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 260), expect.size());
  EXPECT_EQ(std::u16string(buf), expect);

  // Too small: cut, terminated, and the capacity returned.
  WCHAR small[8];
  // The marker shows how far the call writes. With a capacity of 5, a path such as /usr/bin/x
  // leaves "/usr", a terminator at index 4, and an untouched '#' at index 5.
  for (auto& c : small) c = u'#';
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(small), expect.substr(0, 4));
  EXPECT_EQ(small[5], u'#');
}

}  // namespace
