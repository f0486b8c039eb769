// Deep key paths: the 512-level limit, and trees at the limit deleted, cleared and exported
// without a stack that grows with their depth.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reg_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace regtest;

constexpr size_t kLimit = 512;

std::u16string Chain(size_t levels, std::u16string_view name = u"L") {
  std::u16string path;
  for (size_t i = 0; i < levels; ++i) {
    if (i) path += u'\\';
    path += name;
  }
  return path;
}

// Creates `levels` keys named "L", each one below the last, one call per level, and returns the
// deepest (open). Stops at the first refusal; *made counts the keys that were created.
HKEY CreateOneBelowAnother(HKEY top, size_t levels, size_t* made) {
  HKEY k = top;
  *made = 0;
  for (size_t i = 0; i < levels; ++i) {
    HKEY next = reinterpret_cast<HKEY>(1);
    const LONG rc = RegCreateKeyExW(k, u"L", 0, nullptr, 0, 0, nullptr, &next, nullptr);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
      EXPECT_EQ(next, nullptr);
      break;
    }
    if (k != top) RegCloseKey(k);
    k = next;
    ++*made;
  }
  return k;
}

class RegistryDepth : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    host::ClearRegistry();
  }
};

TEST_F(RegistryDepth, CreationStopsAtTheFiveHundredTwelfthLevel) {
  size_t made = 0;
  HKEY deepest = CreateOneBelowAnother(HKEY_LOCAL_MACHINE, 600, &made);
  EXPECT_EQ(made, kLimit);
  RegCloseKey(deepest);
  EXPECT_TRUE(KeyExists(Chain(kLimit)));

  // One call with the whole path, from the root and from a key part of the way down.
  HKEY mid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Chain(500).c_str(), 0, 0, &mid), ERROR_SUCCESS);
  const struct {
    const char* what;
    HKEY from;
    std::u16string path;
    LONG expected;
  } cases[] = {
      {"512 levels from the root", HKEY_LOCAL_MACHINE, Chain(kLimit, u"W"), ERROR_SUCCESS},
      {"513 levels from the root", HKEY_LOCAL_MACHINE, Chain(kLimit + 1, u"X"), ERROR_INVALID_PARAMETER},
      {"5000 levels from the root", HKEY_LOCAL_MACHINE, Chain(5000, u"Y"), ERROR_INVALID_PARAMETER},
      {"12 below level 500", mid, Chain(12, u"Z"), ERROR_SUCCESS},
      {"13 below level 500", mid, Chain(13, u"V"), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegCreateKeyExW(c.from, c.path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr), c.expected);
    if (k) RegCloseKey(k);
    k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(c.from, c.path.c_str(), 0, 0, &k), c.expected);
    if (k) RegCloseKey(k);
    if (c.expected != ERROR_SUCCESS) {
      // Nothing of the refused path was made, not even its first level.
      const std::u16string first = c.path.substr(0, 1);
      EXPECT_EQ(RegOpenKeyExW(c.from, first.c_str(), 0, 0, &k), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(RegDeleteKeyW(c.from, c.path.c_str()), ERROR_INVALID_PARAMETER);
    }
  }
  RegCloseKey(mid);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, Chain(kLimit, u"W").c_str()), ERROR_SUCCESS);
}

// Runs fn on a thread whose stack the test provides, painted beforehand, and returns how many
// bytes of it the thread touched. The stack is large enough for a recursion through every
// level even under ASan, so that a recursive implementation shows as a large figure instead
// of a crash; a guard page below it catches anything deeper.
class PaintedStack {
 public:
  static constexpr size_t kSize = 8u << 20;
  static constexpr size_t kGuard = 64u << 10;
  static constexpr unsigned char kPaint = 0xA5;

  PaintedStack() {
    void* p = mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(p);
    mprotect(base_, kGuard, PROT_NONE);
  }
  ~PaintedStack() {
    if (!base_) return;
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(base_ + kGuard, kSize);
#endif
    munmap(base_, kSize + kGuard);
  }
  bool ok() const {
    return base_ != nullptr;
  }

  size_t BytesUsedBy(const std::function<void()>& fn) {
    unsigned char* stack = base_ + kGuard;
    std::memset(stack, kPaint, kSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kSize);
    pthread_t thread;
    std::function<void()> call = fn;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* f) -> void* {
          (*static_cast<std::function<void()>*>(f))();
          return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    pthread_join(thread, nullptr);
    return kSize - Untouched(stack);
  }

 private:
  // Reads stack memory the sanitizers may still mark as a dead thread's frames.
  __attribute__((no_sanitize("address", "thread"))) static size_t Untouched(const unsigned char* stack) {
    size_t n = 0;
    while (n < kSize && stack[n] == kPaint) ++n;
    return n;
  }

  unsigned char* base_ = nullptr;
};

TEST_F(RegistryDepth, TreesAtTheLimitTakeNoMoreStackThanShallowOnes) {
  PaintedStack stack;
  ASSERT_TRUE(stack.ok());
  const struct {
    const char* what;
    std::function<void(size_t depth)> run;  // on a tree of `depth` levels below "L"
  } operations[] = {
      {"export",
       [](size_t depth) {
         const std::string text = host::ExportRegText();
         EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\" + host::Narrow(Chain(depth, u"L")) + "]"),
                   std::string::npos);
       }},
      {"import of the export",
       [](size_t depth) {
         const std::string text = host::ExportRegText();
         host::ClearRegistry();
         std::string error;
         EXPECT_TRUE(host::ImportRegText(text, &error)) << error;
         EXPECT_TRUE(KeyExists(Chain(depth)));
       }},
      {"delete",
       [](size_t) {
         EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"L"), ERROR_SUCCESS);
         EXPECT_FALSE(KeyExists(u"L"));
       }},
      {"clear", [](size_t) { host::ClearRegistry(); }},
      {"reset", [](size_t) { host::Reset(); }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.what);
    size_t used[2] = {};
    const size_t depths[2] = {1, kLimit};
    for (int i = 0; i < 2; ++i) {
      host::ClearRegistry();
      size_t made = 0;
      HKEY deepest = CreateOneBelowAnother(HKEY_LOCAL_MACHINE, depths[i], &made);
      ASSERT_EQ(made, depths[i]);
      used[i] = stack.BytesUsedBy([&] { op.run(depths[i]); });
      ASSERT_GT(used[i], 0u) << "the thread did not run";
      // A handle at the bottom outlives its tree: the key answers as deleted, or is still there.
      DWORD subkeys = 0;
      const LONG rc = RegQueryInfoKeyW(deepest, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_KEY_DELETED) << rc;
      RegCloseKey(deepest);
    }
    // A frame per level would be tens of kilobytes at 512 levels in any build.
    EXPECT_LT(used[1], used[0] + 8192)
        << "1 level: " << used[0] << " bytes, " << kLimit << " levels: " << used[1];
  }
  host::ClearRegistry();
}

}  // namespace
