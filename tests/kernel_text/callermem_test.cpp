// Caller-memory checks and copies over unmapped and protected pages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform.h"

namespace {

// Four pages: 0 read-write, 1 unmapped, 2 read-only, 3 no access.
class CallerMemory : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    // Both fills must come before the protection changes: writing to page 2 once it is read-only
    // would fault.
    std::memset(base_, 'a', page_);
    std::memset(base_ + 2 * page_, 'r', page_);
    ASSERT_EQ(munmap(Page(1), page_), 0);
    ASSERT_EQ(mprotect(Page(2), page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(Page(3), page_, PROT_NONE), 0);
  }
  void TearDown() override {
    // Page 1 was already unmapped in SetUp, so the rest is released as two ranges: page 0, then
    // pages 2 and 3 together.
    munmap(Page(0), page_);
    munmap(Page(2), 2 * page_);
    PlatformTest::TearDown();
  }
  // Computes an address only, so it is valid to call for pages that cannot be touched. The index
  // runs from 0 to 3.
  char* Page(int i) const { return base_ + i * page_; }

  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_F(CallerMemory, ReadAndWriteChecks) {
  // The edge rows cross a boundary by a single byte. Five bytes from page_ - 4 put four on page 0
  // and the fifth on the unmapped page. Two bytes from the last byte of page 2 put the second on
  // the no-access page. In the wrapping row only 16 bytes remain below the top of the address
  // space, so a length of 32 makes the end smaller than the start. A zero length is good at any
  // address.
  const struct {
    const char* what;
    char* p;
    size_t n;
    BOOL bad_read;
    BOOL bad_write;
  } cases[] = {
      {"read-write page", Page(0), page_, FALSE, FALSE},
      {"one byte", Page(0) + 17, 1, FALSE, FALSE},
      {"runs into the unmapped page", Page(0) + page_ - 4, 5, TRUE, TRUE},
      {"unmapped page", Page(1), 1, TRUE, TRUE},
      {"read-only page", Page(2), page_, FALSE, TRUE},
      {"no-access page", Page(3), 8, TRUE, TRUE},
      {"read-only into no-access", Page(2) + page_ - 1, 2, TRUE, TRUE},
      {"zero length on an unmapped page", Page(1), 0, FALSE, FALSE},
      {"zero length at NULL", nullptr, 0, FALSE, FALSE},
      {"NULL", nullptr, 1, TRUE, TRUE},
      {"wraps the address space", reinterpret_cast<char*>(UINTPTR_MAX - 15), 32, TRUE, TRUE},
  };
  for (const auto& c : cases) {
    // Both sides are reduced to true or false, since a BOOL may report true with any nonzero
    // value.
    EXPECT_EQ(IsBadReadPtr(c.p, c.n) != FALSE, c.bad_read != FALSE) << c.what;
    EXPECT_EQ(IsBadWritePtr(c.p, c.n) != FALSE, c.bad_write != FALSE) << c.what;
  }
  // Checking changes nothing.
  EXPECT_EQ(Page(2)[0], 'r');
  EXPECT_EQ(Page(0)[17], 'a');
}

TEST_F(CallerMemory, ReadCheckOverManyPages) {
  std::vector<char> big(300 * page_, 'x');  // more pages than one probe batch
  EXPECT_FALSE(IsBadReadPtr(big.data(), big.size()));
  EXPECT_FALSE(IsBadWritePtr(big.data(), big.size()));
}

// Small ranges and large ones are checked by different means; both must see a read-only page.
TEST_F(CallerMemory, WriteCheckOverManyPagesSeesAReadOnlyOne) {
  const size_t pages = 200;
  void* p = mmap(nullptr, pages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  char* big = static_cast<char*>(p);
  // Only the last of the 200 pages becomes read-only, so a check that stops early or samples just
  // the start would miss it.
  ASSERT_EQ(mprotect(big + (pages - 1) * page_, page_, PROT_READ), 0);
  EXPECT_TRUE(IsBadWritePtr(big, pages * page_));
  // The 199 pages before the read-only one must still pass, which shows that the check does not
  // look past the end of its range.
  EXPECT_FALSE(IsBadWritePtr(big, (pages - 1) * page_));
  // The same read-only page, now reached as the second page of a two-page range.
  EXPECT_TRUE(IsBadWritePtr(big + (pages - 2) * page_, 2 * page_));
  EXPECT_FALSE(IsBadReadPtr(big, pages * page_));
  munmap(p, pages * page_);
}

TEST_F(CallerMemory, SafeCopyFailsInsteadOfFaulting) {
  char dest[64];
  // A source starting at page_ - 8 has eight readable bytes and eight unmapped ones, and the copy
  // as a whole must report failure. With zero length the copy succeeds although neither pointer
  // could be used.
  const struct {
    const char* what;
    void* to;
    const void* from;
    DWORD n;
    BOOL ok;
  } cases[] = {
      {"good", dest, Page(0), 64, TRUE},
      {"source unmapped", dest, Page(1), 16, FALSE},
      {"source runs into the unmapped page", dest, Page(0) + page_ - 8, 16, FALSE},
      {"source no access", dest, Page(3), 16, FALSE},
      {"source read-only", dest, Page(2), 16, TRUE},
      {"destination read-only", Page(2), dest, 16, FALSE},
      {"destination unmapped", Page(1), dest, 16, FALSE},
      {"zero length", Page(1), Page(3), 0, TRUE},
      {"NULL source", dest, nullptr, 4, FALSE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CeSafeCopyMemory(c.to, c.from, c.n) != FALSE, c.ok != FALSE) << c.what;
  EXPECT_EQ(Page(2)[0], 'r');  // the refused destination was not written

  std::vector<char> src(1 << 20), to(1 << 20, 0);
  // Multiplying by 7 gives every byte value once in each run of 256, for example index 37 holds
  // 259 - 256 = 3. Data shifted by anything but a multiple of 256 would therefore not compare
  // equal.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(CeSafeCopyMemory(to.data(), src.data(), static_cast<DWORD>(src.size())));
  EXPECT_EQ(to, src);
}

// A child that copied with its parent's process id would read the parent's bytes: here the
// parent's "parent" instead of the child's own "child".
TEST_F(CallerMemory, SafeCopyInAForkedChildReadsTheChildsOwnMemory) {
  char from[8] = "parent";
  char to[8] = {};
  ASSERT_TRUE(CeSafeCopyMemory(to, from, sizeof from));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::memcpy(from, "child", 6);
    char got[8] = {};
    _exit(CeSafeCopyMemory(got, from, sizeof from) && std::strcmp(got, "child") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The copy's guard catches only its own faults: any other still ends the process.
TEST(CallerMemoryDeathTest, AFaultOutsideACopyStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char from[4] = {1, 2, 3, 4}, to[4] = {};
  ASSERT_TRUE(CeSafeCopyMemory(to, from, sizeof from));
  char* volatile nowhere = nullptr;
  EXPECT_EXIT(
      {
        *nowhere = 1;
        std::_Exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

// Many threads at once, each with its own faults: every good copy is whole, every bad one fails.
TEST_F(CallerMemory, ConcurrentCopiesEachKeepTheirOwnGuard) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      char to[256];
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 2) {
          if (CeSafeCopyMemory(to, Page(3), sizeof to)) ++wrong;
        } else if (!CeSafeCopyMemory(to, Page(0), sizeof to) || to[0] != 'a' || to[255] != 'a') {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CallerMemory, AsynchronousBufferIsTheCallersBuffer) {
  char buf[16];
  PVOID marshalled = nullptr;
  EXPECT_EQ(CeAllocAsynchronousBuffer(&marshalled, buf, sizeof buf, 4), S_OK);
  // The pointer handed back is buf itself, so writes through it reach the caller directly with no
  // copy back when it is freed.
  EXPECT_EQ(marshalled, buf);
  EXPECT_EQ(CeFreeAsynchronousBuffer(marshalled, buf, sizeof buf, 4), S_OK);
  // Without a place to store the result the call is refused.
  EXPECT_EQ(CeAllocAsynchronousBuffer(nullptr, buf, sizeof buf, 4), E_INVALIDARG);
}

}  // namespace
