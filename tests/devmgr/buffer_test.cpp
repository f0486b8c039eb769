// The device manager's guard on caller memory: a given buffer that cannot be read (input) or
// written (output, counts, returned size) fails the call with ERROR_INVALID_PARAMETER before
// the driver sees it; NULL and empty buffers reach the driver for its own checks.
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "devmgr_fixture.h"

namespace devmgrtest {
namespace {

// Three pages: writable, inaccessible, read-only. `straddle` is 4 bytes of which the first two
// are in the writable page and the last two in the inaccessible one.
struct Pages {
  Pages() {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base = static_cast<BYTE*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + page, page, PROT_NONE);
    mprotect(base + 2 * page, page, PROT_READ);
  }
  ~Pages() { munmap(base, 3 * page); }
  BYTE* none() const { return base + page; }
  BYTE* read_only() const { return base + 2 * page; }
  BYTE* straddle() const { return base + page - 2; }
  size_t page = 0;
  BYTE* base = nullptr;
};

class BufferTest : public OpenPortTest {
 protected:
  void SetUp() override {
    ASSERT_NE(pages_.base, MAP_FAILED);
    OpenPortTest::SetUp();
  }
  Pages pages_;
};

struct BufferCase {
  const char* label;
  std::function<BOOL(HANDLE, const Pages&)> call;
  bool reaches_driver;  // false: refused with ERROR_INVALID_PARAMETER
};

class BufferCaseTest : public BufferTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferCaseTest, BadBuffersAreRefusedBeforeTheDriver) {
  const BufferCase& c = GetParam();
  SetLastError(0);
  const BOOL ok = c.call(port_, pages_);
  const size_t calls = streamfixture::Calls().size();
  if (c.reaches_driver) {
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(ok);
  } else {
    EXPECT_EQ(calls, 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

BOOL Ioctl(HANDLE h, void* in, DWORD in_length, void* out, DWORD out_length, DWORD* returned) {
  return DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, in, in_length, out, out_length, returned, nullptr);
}

DWORD g_returned;
BYTE g_buffer[64];

const BufferCase kBufferCases[] = {
    {"IoctlGood", [](HANDLE h, const Pages&) { return Ioctl(h, g_buffer, 4, g_buffer + 8, 4, &g_returned); },
     true},
    {"IoctlInUnreadable",
     [](HANDLE h, const Pages& p) { return Ioctl(h, p.none(), 4, nullptr, 0, &g_returned); }, false},
    {"IoctlInStraddles",
     [](HANDLE h, const Pages& p) { return Ioctl(h, p.straddle(), 4, nullptr, 0, nullptr); }, false},
    {"IoctlInReadOnly",
     [](HANDLE h, const Pages& p) { return Ioctl(h, p.read_only(), 4, nullptr, 0, nullptr); }, true},
    {"IoctlOutReadOnly",
     [](HANDLE h, const Pages& p) { return Ioctl(h, nullptr, 0, p.read_only(), 4, nullptr); }, false},
    {"IoctlOutUnmapped", [](HANDLE h, const Pages& p) { return Ioctl(h, nullptr, 0, p.none(), 4, nullptr); },
     false},
    {"IoctlOutStraddles",
     [](HANDLE h, const Pages& p) { return Ioctl(h, nullptr, 0, p.straddle(), 4, nullptr); }, false},
    {"IoctlReturnedReadOnly",
     [](HANDLE h, const Pages& p) {
       return Ioctl(h, nullptr, 0, nullptr, 0, reinterpret_cast<DWORD*>(p.read_only()));
     },
     false},
    {"IoctlReturnedUnmapped",
     [](HANDLE h, const Pages& p) {
       return Ioctl(h, nullptr, 0, nullptr, 0, reinterpret_cast<DWORD*>(p.none()));
     },
     false},
    // NULL with a length, and any pointer with no length, are the driver's to judge.
    {"IoctlNullWithLength", [](HANDLE h, const Pages&) { return Ioctl(h, nullptr, 4, nullptr, 4, nullptr); },
     true},
    {"IoctlEmptyBadPointers",
     [](HANDLE h, const Pages& p) { return Ioctl(h, p.none(), 0, p.none(), 0, nullptr); }, true},
    {"ReadIntoReadOnly",
     [](HANDLE h, const Pages& p) { return ReadFile(h, p.read_only(), 4, &g_returned, nullptr); }, false},
    {"ReadCountReadOnly",
     [](HANDLE h, const Pages& p) {
       return ReadFile(h, g_buffer, 4, reinterpret_cast<DWORD*>(p.read_only()), nullptr);
     },
     false},
    {"ReadIntoStraddle",
     [](HANDLE h, const Pages& p) { return ReadFile(h, p.straddle(), 4, nullptr, nullptr); }, false},
    {"WriteFromUnmapped",
     [](HANDLE h, const Pages& p) { return WriteFile(h, p.none(), 4, nullptr, nullptr); }, false},
    {"WriteFromReadOnly",
     [](HANDLE h, const Pages& p) { return WriteFile(h, p.read_only(), 4, &g_returned, nullptr); }, true},
    {"WriteCountReadOnly",
     [](HANDLE h, const Pages& p) {
       return WriteFile(h, g_buffer, 4, reinterpret_cast<DWORD*>(p.read_only()), nullptr);
     },
     false},
    {"GetCommStateReadOnly",
     [](HANDLE h, const Pages& p) { return GetCommState(h, reinterpret_cast<DCB*>(p.read_only())); }, false},
    {"SetCommStateUnmapped",
     [](HANDLE h, const Pages& p) { return SetCommState(h, reinterpret_cast<DCB*>(p.none())); }, false},
    {"WaitCommEventMaskReadOnly",
     [](HANDLE h, const Pages& p) {
       return WaitCommEvent(h, reinterpret_cast<DWORD*>(p.read_only()), nullptr);
     },
     false},
    // Checked before the request, so that the driver's read-and-clear of its status is not lost.
    {"ClearCommErrorErrorsReadOnly",
     [](HANDLE h, const Pages& p) {
       return ClearCommError(h, reinterpret_cast<DWORD*>(p.read_only()), nullptr);
     },
     false},
    {"ClearCommErrorStatUnmapped",
     [](HANDLE h, const Pages& p) {
       return ClearCommError(h, nullptr, reinterpret_cast<COMSTAT*>(p.none()));
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, BufferCaseTest, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& info) {
                           return std::string(info.param.label);
                         });

// Names and records the device manager reads itself are read without faulting.
TEST_F(BufferTest, UnreadableNamesAndRecordsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateFileW(reinterpret_cast<LPCWSTR>(pages_.none()), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A name running into unreadable memory without its terminator.
  auto* edge = reinterpret_cast<WCHAR*>(pages_.straddle());
  edge[0] = u'C';
  SetLastError(0);
  EXPECT_EQ(CreateFileW(edge, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(ActivateDevice(reinterpret_cast<LPCWSTR>(pages_.none()), 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  DEVMGR_DEVICE_INFORMATION info{};
  info.dwSize = sizeof info;
  SetLastError(0);
  EXPECT_EQ(FindFirstDevice(DeviceSearchByDeviceName, pages_.none(), &info), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A record the caller cannot write.
  SetLastError(0);
  EXPECT_EQ(FindFirstDevice(DeviceSearchByDeviceName, u"*",
                            reinterpret_cast<DEVMGR_DEVICE_INFORMATION*>(pages_.read_only())),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(streamfixture::Calls().empty());
}

}  // namespace
}  // namespace devmgrtest
