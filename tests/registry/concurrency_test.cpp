// Readers, writers and key creation and deletion at once: no torn value, no crash, every
// handle given back.
#include <atomic>
#include <thread>
#include <vector>

#include "reg_helpers.h"

namespace {

using namespace regtest;

// Runs seven threads over one key for 1500 rounds each: two writers, one thread that creates and
// deletes sub keys, and four readers. Each thread opens its own handle; they share only the key
// and an atomic failure count, which is checked once all of them are joined. The two values the
// readers insist on are stored before the first thread starts.
class RegistryConcurrency : public lyntest::PlatformTest {};

TEST_F(RegistryConcurrency, ReadersWritersAndKeyChurn) {
  constexpr int kIterations = 1500;
  Set(u"C\\Shared", u"Fixed", REG_DWORD, DwordBytes(0xC0FFEE));
  // Seeded with equal halves, so a reader that runs before the first writer still finds eight
  // bytes that match.
  Set(u"C\\Shared", u"Pair", REG_BINARY, std::vector<BYTE>(8, 0));

  std::atomic<int> failures{0};
  auto fail = [&failures] { failures.fetch_add(1); };
  std::vector<std::thread> threads;

  // Writers store two equal halves; a reader that ever sees them differ saw a torn write.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\Shared", 0, 0, &k) != ERROR_SUCCESS) return fail();
      for (int i = 0; i < kIterations; ++i) {
        // The writers use separate ranges, 0 to 1499 and 1500 to 2999, so halves taken from two
        // different writes cannot be equal by chance.
        const DWORD v = static_cast<DWORD>(w * kIterations + i);
        const DWORD pair[2] = {v, v};
        if (RegSetValueExW(k, u"Pair", 0, REG_BINARY, reinterpret_cast<const BYTE*>(pair), 8) !=
            ERROR_SUCCESS)
          fail();
        // A value whose size changes under the readers.
        if (RegSetValueExW(k, u"Changing", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(i % 2 ? u"ab" : u"abcdef"),
                           i % 2 ? 6 : 14) != ERROR_SUCCESS)
          fail();
      }
      RegCloseKey(k);
    });
  }
  // Key churn below the key the readers enumerate.
  threads.emplace_back([&] {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\Shared", 0, 0, &parent) != ERROR_SUCCESS) return fail();
    for (int i = 0; i < kIterations; ++i) {
      // Five names in turn, Tmpa to Tmpe. The delete on every third round hits each of them once
      // in 15 rounds, so keys vanish and return while the readers enumerate.
      const std::u16string name = u"Tmp" + std::u16string(1, static_cast<char16_t>(u'a' + i % 5));
      HKEY sub = nullptr;
      if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, 0, nullptr, &sub, nullptr) != ERROR_SUCCESS) {
        fail();
        continue;
      }
      RegSetValueExW(sub, u"X", 0, REG_DWORD, DwordBytes(i).data(), 4);
      if (i % 3 == 0) RegDeleteKeyW(parent, name.c_str());
      RegCloseKey(sub);
    }
    RegCloseKey(parent);
  });
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\Shared", 0, 0, &k) != ERROR_SUCCESS) return fail();
      for (int i = 0; i < kIterations; ++i) {
        // Unequal start values expose a query that reports success without filling the buffer. cb
        // is both input and output, so it is set again before each query.
        DWORD pair[2] = {1, 2}, cb = sizeof pair, type = 0;
        if (RegQueryValueExW(k, u"Pair", nullptr, &type, reinterpret_cast<BYTE*>(pair), &cb) !=
                ERROR_SUCCESS ||
            cb != 8 || pair[0] != pair[1] || type != REG_BINARY)
          fail();
        DWORD fixed = 0;
        cb = 4;
        if (RegQueryValueExW(k, u"Fixed", nullptr, nullptr, reinterpret_cast<BYTE*>(&fixed), &cb) !=
                ERROR_SUCCESS ||
            fixed != 0xC0FFEE)
          fail();
        WCHAR text[8];
        cb = sizeof text;
        // A failed query is accepted, as no writer may have stored the value yet. On success size
        // and text must agree: 6 bytes for two characters and the terminator, 14 for six.
        if (RegQueryValueExW(k, u"Changing", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &cb) ==
                ERROR_SUCCESS &&
            !(cb == 6 && std::u16string(text) == u"ab") && !(cb == 14 && std::u16string(text) == u"abcdef"))
          fail();
        // Positions shift as keys come and go, so only the shape of a name is checked, not which
        // one it is.
        for (DWORD j = 0; j < 8; ++j) {
          WCHAR name[16];
          DWORD cch = 16;
          const LONG rc = RegEnumKeyExW(k, j, name, &cch, nullptr, nullptr, nullptr, nullptr);
          if (rc == ERROR_NO_MORE_ITEMS) break;
          if (rc != ERROR_SUCCESS || cch != 4 || std::u16string(name, 3) != u"Tmp") fail();
        }
        HKEY sub = nullptr;
        // Finds Tmpa, as key names ignore case. The key may be absent at this moment, which is no
        // failure.
        if (RegOpenKeyExW(k, u"TmpA", 0, 0, &sub) == ERROR_SUCCESS) {
          DWORD x = 0;
          cb = 4;
          const LONG rc = RegQueryValueExW(sub, u"X", nullptr, nullptr, reinterpret_cast<BYTE*>(&x), &cb);
          // Deleted meanwhile, not written yet, or read whole.
          if (rc != ERROR_SUCCESS && rc != ERROR_KEY_DELETED && rc != ERROR_FILE_NOT_FOUND) fail();
          RegCloseKey(sub);
        }
      }
      RegCloseKey(k);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
