// The control requests: each code's argument checks, results, last errors and returned sizes;
// the records they fill; the modem lines, break, purge, comm events, the immediate character and
// the private interface request.
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lyncom_fixture.h"

namespace lyncomtest {
namespace {

constexpr DWORD kUntouched = 0x5555;  // the last error before a request that must leave it

// What one control request left behind. Tests compare error and returned with the values preset in
// Ioctl, so a field the driver never touched can be told from one it wrote as zero.
struct Io {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
};

// DeviceIoControl with the last error preset, so that a request that sets none shows it.
Io Ioctl(HANDLE port, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
         bool returned_ptr = true) {
  Io io;
  // A mark that matches no size expected on success here; finding 0xABCD afterwards means the
  // driver left the size alone. Without a size pointer the mark simply stays, since the driver has
  // nowhere to write.
  io.returned = 0xABCD;
  SetLastError(kUntouched);
  io.ok =
      DeviceIoControl(port, code, in, in_len, out, out_len, returned_ptr ? &io.returned : nullptr, nullptr);
  // Read straight after the call, on the same thread, because the last error is kept per thread
  // and a later API call could replace it.
  io.error = GetLastError();
  return io;
}

class IoctlTest : public OpenPortTest {};

// ---- argument checks -------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  DWORD code;
  DWORD in_len;  // kNoBuffer: no buffer at all
  DWORD out_len;
  // False passes a null size pointer. The test then skips the check of returned, which is why
  // those rows can carry 0 there.
  bool returned_ptr;
  DWORD error;     // kUntouched: none set
  DWORD returned;  // 0xABCD: not written
};
// Kept apart from a length of 0, which is a case of its own: ImmediateCharEmptyIn passes length 0
// and expects the same refusal as ImmediateCharNoIn.
constexpr DWORD kNoBuffer = 0xFFFFFFFF;

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckTest : public IoctlTest, public ::testing::WithParamInterface<CheckCase> {};

// Sends one malformed request and checks three things: the refusal, the last error and returned
// size it leaves, and that no line record or bulk packet reached the adapter because of it.
TEST_P(CheckTest, ARequestWithoutWhatItNeedsIsRefused) {
  const CheckCase& c = GetParam();
  // kNoBuffer is mapped to an empty vector first; used as a size it would ask for about 4 GB.
  std::vector<BYTE> in(c.in_len == kNoBuffer ? 0 : c.in_len, 0);
  std::vector<BYTE> out(c.out_len == kNoBuffer ? 0 : c.out_len, 0);
  // The counts are compared with those from before the request rather than with zero, so traffic
  // from opening the port does not matter.
  const size_t records = Records(id_).size();
  const size_t chunks = BulkOuts(id_).size();
  Io io = Ioctl(port_, c.code, c.in_len == kNoBuffer ? nullptr : in.data(),
                c.in_len == kNoBuffer ? 0 : c.in_len, c.out_len == kNoBuffer ? nullptr : out.data(),
                c.out_len == kNoBuffer ? 0 : c.out_len, c.returned_ptr);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, c.error);
  if (c.returned_ptr) {
    EXPECT_EQ(io.returned, c.returned);
  }
  EXPECT_EQ(Records(id_).size(), records);
  EXPECT_EQ(BulkOuts(id_).size(), chunks);
}

constexpr DWORD kParam = ERROR_INVALID_PARAMETER;

// Most short lengths lie one byte below the size that succeeds: 15 for the 16-byte comm status, 63
// for the 64-byte properties, 27 for the 28-byte DCB. ImmediateChar goes one above its limit, as
// 508 bytes and a 4-byte header fill a 512-byte packet. The rows also fix two styles of refusal,
// one that sets ERROR_INVALID_PARAMETER and one that leaves the last error alone. GetTimeouts
// stands out: it fails and still writes 0 as the returned size.
INSTANTIATE_TEST_SUITE_P(
    Codes, CheckTest,
    ::testing::Values(
        CheckCase{"GetWaitMaskShortOut", IOCTL_SERIAL_GET_WAIT_MASK, kNoBuffer, 3, true, kUntouched, 0xABCD},
        CheckCase{"GetWaitMaskNoOut", IOCTL_SERIAL_GET_WAIT_MASK, kNoBuffer, kNoBuffer, true, kUntouched,
                  0xABCD},
        CheckCase{"GetWaitMaskNoReturnedSize", IOCTL_SERIAL_GET_WAIT_MASK, kNoBuffer, 4, false, kUntouched,
                  0},
        CheckCase{"SetWaitMaskShortIn", IOCTL_SERIAL_SET_WAIT_MASK, 3, kNoBuffer, true, kUntouched, 0xABCD},
        CheckCase{"SetWaitMaskNoIn", IOCTL_SERIAL_SET_WAIT_MASK, kNoBuffer, kNoBuffer, true, kUntouched,
                  0xABCD},
        CheckCase{"WaitOnMaskShortOut", IOCTL_SERIAL_WAIT_ON_MASK, kNoBuffer, 2, true, kUntouched, 0xABCD},
        CheckCase{"WaitOnMaskNoReturnedSize", IOCTL_SERIAL_WAIT_ON_MASK, kNoBuffer, 4, false, kUntouched, 0},
        CheckCase{"CommStatusShortOut", IOCTL_SERIAL_GET_COMMSTATUS, kNoBuffer, 15, true, kUntouched, 0xABCD},
        CheckCase{"CommStatusNoReturnedSize", IOCTL_SERIAL_GET_COMMSTATUS, kNoBuffer, 16, false, kUntouched,
                  0},
        CheckCase{"ModemStatusShortOut", IOCTL_SERIAL_GET_MODEMSTATUS, kNoBuffer, 3, true, kUntouched,
                  0xABCD},
        CheckCase{"PropertiesShortOut", IOCTL_SERIAL_GET_PROPERTIES, kNoBuffer, 63, true, kUntouched, 0xABCD},
        CheckCase{"SetTimeoutsShortIn", IOCTL_SERIAL_SET_TIMEOUTS, 19, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"SetTimeoutsNoIn", IOCTL_SERIAL_SET_TIMEOUTS, kNoBuffer, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"GetTimeoutsShortOut", IOCTL_SERIAL_GET_TIMEOUTS, kNoBuffer, 16, true, kParam, 0},
        CheckCase{"GetTimeoutsNoOut", IOCTL_SERIAL_GET_TIMEOUTS, kNoBuffer, kNoBuffer, true, kParam, 0},
        CheckCase{"PurgeShortIn", IOCTL_SERIAL_PURGE, 3, kNoBuffer, true, kUntouched, 0xABCD},
        CheckCase{"QueueSizeShortIn", IOCTL_SERIAL_SET_QUEUE_SIZE, 7, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"ImmediateCharNoIn", IOCTL_SERIAL_IMMEDIATE_CHAR, kNoBuffer, kNoBuffer, true, kParam,
                  0xABCD},
        CheckCase{"ImmediateCharEmptyIn", IOCTL_SERIAL_IMMEDIATE_CHAR, 0, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"ImmediateCharLongerThanOneTransfer", IOCTL_SERIAL_IMMEDIATE_CHAR, 509, kNoBuffer, true,
                  kParam, 0xABCD},
        CheckCase{"GetDcbShortOut", IOCTL_SERIAL_GET_DCB, kNoBuffer, 27, true, kParam, 0xABCD},
        CheckCase{"GetDcbNoReturnedSize", IOCTL_SERIAL_GET_DCB, kNoBuffer, 28, false, kParam, 0},
        CheckCase{"SetDcbShortIn", IOCTL_SERIAL_SET_DCB, 27, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"SetInterfaceNoIn", lynex::IOCTL_LYN_SET_INTERFACE, kNoBuffer, kNoBuffer, true, kParam,
                  0xABCD},
        CheckCase{"SetInterfaceShortIn", lynex::IOCTL_LYN_SET_INTERFACE, 2, kNoBuffer, true, kParam, 0xABCD},
        CheckCase{"SetXoffIsNotSupported", IOCTL_SERIAL_SET_XOFF, kNoBuffer, kNoBuffer, true,
                  ERROR_NOT_SUPPORTED, 0xABCD},
        CheckCase{"SetXonIsNotSupported", IOCTL_SERIAL_SET_XON, kNoBuffer, kNoBuffer, true,
                  ERROR_NOT_SUPPORTED, 0xABCD},
        CheckCase{"EnableIrIsNotSupported", IOCTL_SERIAL_ENABLE_IR, kNoBuffer, kNoBuffer, true,
                  ERROR_NOT_SUPPORTED, 0xABCD},
        CheckCase{"DisableIrIsNotSupported", IOCTL_SERIAL_DISABLE_IR, kNoBuffer, kNoBuffer, true,
                  ERROR_NOT_SUPPORTED, 0xABCD},
        CheckCase{"SomeOtherCodeIsNotSupported", 0x00123456, 4, 4, true, ERROR_NOT_SUPPORTED, 0xABCD}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A short input is never read past: the two-byte buffer below is all there is (the address
// sanitizer build would catch a four-byte read of it).
TEST_F(IoctlTest, AShortInterfaceValueIsNotReadPastItsEnd) {
  auto two = std::make_unique<BYTE[]>(2);
  // A nonzero first byte makes a wrongly accepted value visible: if these bytes were stored,
  // "Interface" could no longer read 0 below.
  two[0] = 1;
  two[1] = 0;
  Io io = Ioctl(port_, lynex::IOCTL_LYN_SET_INTERFACE, two.get(), 2, nullptr, 0);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kParam);
  // Preset to something other than the expected 0, so that a read which stores nothing cannot pass
  // the comparison.
  DWORD value = 9;
  EXPECT_TRUE(ReadDword(kActive1, u"Interface", &value));
  EXPECT_EQ(value, 0u) << "COM_Init's value stays";
}

// ---- results and returned sizes ----------------------------------------------------------------

TEST_F(IoctlTest, EachReadingRequestReturnsItsSize) {
  struct Reading {
    DWORD code;
    DWORD size;
  };
  for (Reading r : {Reading{IOCTL_SERIAL_GET_WAIT_MASK, 4}, Reading{IOCTL_SERIAL_GET_COMMSTATUS, 16},
                    Reading{IOCTL_SERIAL_GET_MODEMSTATUS, 4}, Reading{IOCTL_SERIAL_GET_PROPERTIES, 64},
                    Reading{IOCTL_SERIAL_GET_TIMEOUTS, 20}, Reading{IOCTL_SERIAL_GET_DCB, 28}}) {
    // The buffer is 8 bytes larger than the record and its full size is passed on. For the comm
    // status that means 24 bytes offered, 16 returned, and byte 16 still 0xEE; a driver that
    // returned or filled the buffer's length would fail.
    std::vector<BYTE> out(r.size + 8, 0xEE);
    Io io = Ioctl(port_, r.code, nullptr, 0, out.data(), static_cast<DWORD>(out.size()));
    EXPECT_TRUE(io.ok) << std::hex << r.code;
    EXPECT_EQ(io.error, kUntouched) << std::hex << r.code;
    EXPECT_EQ(io.returned, r.size) << std::hex << r.code;
    EXPECT_EQ(out[r.size], 0xEE) << "written past its record: " << std::hex << r.code;
  }
}

TEST_F(IoctlTest, TheSettingRequestsSucceedWithoutAnError) {
  COMMTIMEOUTS t{1, 2, 3, 4, 5};
  DWORD mask = EV_RXCHAR;
  DWORD purge = PURGE_RXCLEAR;
  SERIAL_QUEUE_SIZE sizes{4096, 4096};
  // Read before the loop, so the DCB set near its end carries the modes from before the DTR and
  // RTS requests that run ahead of it.
  DCB dcb = GetState(port_);
  DWORD itf = 0;
  BYTE ch = 'A';
  struct Setting {
    DWORD code;
    void* in;
    DWORD len;
  };
  // Break on is followed at once by break off, so the later requests do not run with the line
  // held.
  for (Setting s :
       {Setting{IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0}, Setting{IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0},
        Setting{IOCTL_SERIAL_SET_DTR, nullptr, 0}, Setting{IOCTL_SERIAL_CLR_DTR, nullptr, 0},
        Setting{IOCTL_SERIAL_SET_RTS, nullptr, 0}, Setting{IOCTL_SERIAL_CLR_RTS, nullptr, 0},
        Setting{IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4}, Setting{IOCTL_SERIAL_SET_TIMEOUTS, &t, 20},
        Setting{IOCTL_SERIAL_PURGE, &purge, 4}, Setting{IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, 8},
        Setting{IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1}, Setting{IOCTL_SERIAL_SET_DCB, &dcb, 28},
        Setting{lynex::IOCTL_LYN_SET_INTERFACE, &itf, 4}}) {
    Io io = Ioctl(port_, s.code, s.in, s.len, nullptr, 0);
    EXPECT_TRUE(io.ok) << std::hex << s.code;
    EXPECT_EQ(io.error, kUntouched) << std::hex << s.code;
    // These requests produce no output, so the size must stay at its mark even though a pointer
    // was given.
    EXPECT_EQ(io.returned, 0xABCDu) << std::hex << s.code;
  }
}

// ---- records -----------------------------------------------------------------------------------

TEST_F(IoctlTest, ThePropertiesAreFixedButForTheBytesHeld) {
  COMMPROP p;
  // Filled with 0xEE so that a field the driver skips shows up, even one whose expected value is
  // 0.
  std::memset(&p, 0xEE, sizeof p);
  ASSERT_TRUE(GetCommProperties(port_, &p));
  EXPECT_EQ(p.wPacketLength, 0xFFFF);
  EXPECT_EQ(p.wPacketVersion, 0xFFFF);
  EXPECT_EQ(p.dwServiceMask, SP_SERIALCOMM);
  EXPECT_EQ(p.dwReserved1, 0u);
  EXPECT_EQ(p.dwMaxTxQueue, 1u);
  EXPECT_EQ(p.dwMaxRxQueue, 1u);
  EXPECT_EQ(p.dwMaxBaud, BAUD_USER);
  EXPECT_EQ(p.dwProvSubType, PST_RS232);
  EXPECT_EQ(p.dwProvCapabilities, 0x12Fu);
  EXPECT_EQ(p.dwSettableParams, 0x7Fu);
  EXPECT_EQ(p.dwSettableBaud, 0x10067FF9u);
  EXPECT_EQ(p.wSettableData, 0x000F);
  EXPECT_EQ(p.wSettableStopParity, 0x1F05);
  EXPECT_EQ(p.dwCurrentTxQueue, 0u);
  EXPECT_EQ(p.dwCurrentRxQueue, 0u);
  EXPECT_EQ(p.dwProvSpec1, 0u);
  EXPECT_EQ(p.dwProvSpec2, 0u);
  EXPECT_EQ(p.wcProvChar[0], 0);
  BYTE padding[2];
  // The named fields end at byte 62 (wcProvChar takes bytes 60 and 61), and alignment rounds the
  // structure up to 64. The last two bytes have no name, so they are checked through a raw copy;
  // they must be zeroed and not carry stale memory to the caller.
  std::memcpy(padding, reinterpret_cast<const BYTE*>(&p) + 62, 2);
  EXPECT_EQ(padding[0], 0);
  EXPECT_EQ(padding[1], 0);

  peer_->Inject(Pattern(100));
  ASSERT_TRUE(WaitInQueue(port_, 100));
  ASSERT_TRUE(GetCommProperties(port_, &p));
  EXPECT_EQ(p.dwCurrentRxQueue, 100u);
  // The maximum stays at its fixed 1 although 100 bytes are queued; only the current count follows
  // the ring.
  EXPECT_EQ(p.dwMaxRxQueue, 1u);
}

// The comm status reports line errors and hold bits once, then no more until new ones come;
// the queues are the ring's bytes and the length of the write in progress.
TEST_F(IoctlTest, TheCommStatusReportsErrorsAndHoldsOnce) {
  peer_->InjectError('x', sim::kCharParityError);
  peer_->SetLines({false, true, false, true});  // CTS drops
  // Collected over all polls, since each status query clears what it reports and the parity error
  // and the CTS change may turn up in different ones. Looking at the last query alone could miss
  // either.
  DWORD errors = 0;
  DWORD holds = 0;
  DWORD queued = 0;
  ASSERT_TRUE(WaitCondition(
      [&] {
        SERIAL_DEV_STATUS s{};
        DWORD n = 0;
        if (!DeviceIoControl(port_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s, &n, nullptr))
          return false;
        errors |= s.Errors;
        // The hold flags are bit fields in the first DWORD of COMSTAT, copied out to be tested
        // together. Mask 0x1F covers the first five, and bit 0 is fCtsHold.
        DWORD word = 0;
        std::memcpy(&word, &s.ComStat, sizeof word);
        EXPECT_EQ(word & ~0x1Fu, 0u) << "only the five hold bits";
        holds |= word;
        queued = s.ComStat.cbInQue;
        return (errors & CE_RXPARITY) && (holds & 0x1) && queued == 1;
      },
      kBound))
      << "errors " << errors << " holds " << holds << " queued " << queued;
  Status again = GetStatus(port_);
  EXPECT_EQ(again.errors, 0u);
  EXPECT_EQ(again.stat.fCtsHold, 0u);
  // The byte count is a level, not an event: it stays 1 until the byte is read, while the errors
  // and holds above are gone after one report.
  EXPECT_EQ(again.stat.cbInQue, 1u);
  EXPECT_EQ(again.stat.cbOutQue, 0u);
}

struct ModemCase {
  // In the order CTS, DSR, ring, carrier, as the table below pairs them with the MS_ bits.
  sim::PeerLines lines;
  DWORD status;
};

class ModemStatusTest : public IoctlTest, public ::testing::WithParamInterface<ModemCase> {};

// Polls because a line change takes time to travel from the peer through the adapter to the
// driver.
TEST_P(ModemStatusTest, TheModemLinesAsTheAdapterReportsThem) {
  peer_->SetLines(GetParam().lines);
  // Matches no expected status, so a case can pass only on a value that a call has written, also
  // when the expected status is 0.
  DWORD status = 0xFFFF;
  EXPECT_TRUE(WaitCondition([&] { return GetCommModemStatus(port_, &status) && status == GetParam().status; },
                            kBound))
      << "last seen " << std::hex << status;
}

// The ring indicator is never reported.
INSTANTIATE_TEST_SUITE_P(Lines, ModemStatusTest,
                         ::testing::Values(ModemCase{{false, false, false, false}, 0},
                                           ModemCase{{true, false, false, false}, MS_CTS_ON},
                                           ModemCase{{false, true, false, false}, MS_DSR_ON},
                                           ModemCase{{false, false, false, true}, MS_RLSD_ON},
                                           ModemCase{{false, false, true, false}, 0},
                                           ModemCase{{true, true, true, true},
                                                     MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON}));

// ---- time-outs -----------------------------------------------------------------------------------

TEST_F(IoctlTest, TimeoutsAreReplacedWholeButNeverAllMaxOnRead) {
  COMMTIMEOUTS all_max{MAXDWORD, MAXDWORD, MAXDWORD, 7, 8};
  Io io = Ioctl(port_, IOCTL_SERIAL_SET_TIMEOUTS, &all_max, sizeof all_max, nullptr, 0);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kParam);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(port_, &t));
  // The values in force before the refused request. The write constant was 8 in that request, so
  // finding 100 shows that no part of the record was taken over, not even its valid write half.
  EXPECT_EQ(t.ReadIntervalTimeout, 250u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
  // With two of the three read values at the maximum the record is accepted; the refusal needs all
  // three. It is then compared byte for byte, which works because the five DWORDs leave no
  // padding.
  COMMTIMEOUTS ok{MAXDWORD, MAXDWORD, 1000, 7, 8};
  ASSERT_TRUE(SetCommTimeouts(port_, &ok));
  ASSERT_TRUE(GetCommTimeouts(port_, &t));
  EXPECT_EQ(std::memcmp(&t, &ok, sizeof t), 0);
}

// The copies in and out of the time-outs are guarded: memory that faults ends the request
// with success and leaves the port usable (the lock it held is left again).
// Setting and reading the time-outs never waits for a transfer: not for a write's chunk the
// adapter holds (up to 10 s), not for a device command under the open lock (up to 4 s).
struct HeldCase {
  const char* name;
  // Where the fault holds the transfer, and where the trace is searched for it. Endpoint 0 is the
  // control endpoint that the purge command uses.
  BYTE endpoint;
  std::function<BOOL(HANDLE)> start;  // the call that ends up waiting on the held transfer
};
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}
class TimeoutsBesideATransferTest : public IoctlTest, public ::testing::WithParamInterface<HeldCase> {};

// Holds one transfer on the bus while a second thread waits in the driver for it, then sets and
// reads the time-outs from this thread. A time-out request that needed a lock held across the
// transfer would be stuck until the release.
TEST_P(TimeoutsBesideATransferTest, TimeoutsAreSetAndReadAtOnce) {
  const HeldCase& c = GetParam();
  // In the Win32 API a zero write multiplier and constant mean no total time-out, so the held
  // write is not meant to end on one of its own.
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
  host::usb::Fault hold;
  hold.kind = host::usb::Fault::kNoCompletion;
  hold.endpoint = c.endpoint;
  host::usb::InjectFault(id_, hold);
  // Emptied before the call starts, so an unfinished entry found below belongs to this call and
  // not to earlier traffic.
  host::usb::ClearTrace(id_);
  // Needs its own thread, as the call does not return until the held transfer is released.
  AppCall call([&] { return static_cast<DWORD>(c.start(port_)); });
  ASSERT_TRUE(WaitCondition(
      [&] {
        for (const auto& e : host::usb::Trace(id_)) {
          // An entry that is traced but not completed proves the transfer is held right now.
          // Measuring before that could time an idle driver and pass for the wrong reason.
          if (e.endpoint == c.endpoint && !e.completed) return true;
        }
        return false;
      },
      kBound))
      << "nothing was held on the bus";
  const ULONGLONG start = host::Now();
  COMMTIMEOUTS set = {1, 2, 3, 4, 5};
  EXPECT_TRUE(SetCommTimeouts(port_, &set));
  COMMTIMEOUTS got = {};
  EXPECT_TRUE(GetCommTimeouts(port_, &got));
  // One second is far below the 4 s and 10 s such a transfer may take, yet leaves room for
  // scheduling delays.
  EXPECT_LT(host::Now() - start, 1000u) << "the time-outs waited for the transfer";
  EXPECT_EQ(std::memcmp(&got, &set, sizeof(got)), 0);
  // Comes before the wait for the call, which could not finish while its transfer is still held.
  host::usb::ReleaseHeld(id_, c.endpoint);
  host::usb::ClearFaults(id_);
  ASSERT_TRUE(call.Done());
}

INSTANTIATE_TEST_SUITE_P(
    Held, TimeoutsBesideATransferTest,
    ::testing::Values(HeldCase{"WriteChunk", sim::kBulkOutEndpoint,
                               [](HANDLE port) {
                                 DWORD n = 0;
                                 const std::vector<BYTE> data = Pattern(10);
                                 return WriteFile(port, data.data(), 10, &n, nullptr);
                               }},
                      HeldCase{"PurgeCommand", 0,
                               [](HANDLE port) { return PurgeComm(port, PURGE_TXCLEAR); }}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(IoctlTest, AFaultWhileCopyingTimeoutsIsCaught) {
  const long page = sysconf(_SC_PAGESIZE);
  // A page without access rights gives a pointer that is not null, so it gets past null checks,
  // yet faults on the first read or write.
  void* none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  // The driver's entry point is called directly, with the port's own context, so the bad pointers
  // reach its copy code just as given.
  auto ioctl = Entry<BOOL (*)(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD)>(u"COM_IOControl");
  ASSERT_NE(ioctl, nullptr);
  const DWORD_PTR context = Port().context;
  DWORD returned = 0;
  // The three calls fault at different places: reading the input record, writing the output
  // record, and writing the returned size after a good output buffer. Each must still report
  // success.
  EXPECT_TRUE(ioctl(context, IOCTL_SERIAL_SET_TIMEOUTS, static_cast<PBYTE>(none), 20, nullptr, 0, nullptr));
  EXPECT_TRUE(ioctl(context, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, static_cast<PBYTE>(none), 20, &returned));
  COMMTIMEOUTS t{};
  EXPECT_TRUE(ioctl(context, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, reinterpret_cast<PBYTE>(&t), 20,
                    static_cast<PDWORD>(none)));
  munmap(none, page);
  ASSERT_TRUE(GetCommTimeouts(port_, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 250u) << "a faulting copy changes nothing";
  // Setting the time-outs and closing the port after the faults would hang or fail if one of the
  // three calls had kept its lock.
  ASSERT_TRUE(SetTimeouts(port_, 1, 2, 3, 4, 5));
  ASSERT_TRUE(ClosePort()) << "the open lock was left";
}

// ---- modem lines and break ---------------------------------------------------------------------

struct LineCase {
  const char* name;
  DWORD function;  // EscapeCommFunction
  DWORD dtr;       // fDtrControl afterwards
  DWORD rts;       // fRtsControl afterwards
  bool peer_dtr;   // the adapter's output lines as the peer sees them
  bool peer_rts;
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}
class LineTest : public IoctlTest, public ::testing::WithParamInterface<LineCase> {};

// Checks the stored mode and the real line. Both lines are compared each time, so a request that
// also disturbed the other one fails: ClearDtr expects DTR down and RTS still up.
TEST_P(LineTest, TheLineFollowsTheStoredMode) {
  const LineCase& c = GetParam();
  ASSERT_TRUE(EscapeCommFunction(port_, c.function));
  DCB dcb = GetState(port_);
  EXPECT_EQ(dcb.fDtrControl, c.dtr);
  EXPECT_EQ(dcb.fRtsControl, c.rts);
  EXPECT_TRUE(peer_->WaitSeen(
      [&](const sim::AdapterLines& l) { return l.dtr == c.peer_dtr && l.rts == c.peer_rts; }, kBound));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, LineTest,
    ::testing::Values(LineCase{"ClearDtr", CLRDTR, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, false, true},
                      LineCase{"SetDtr", SETDTR, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, true, true},
                      LineCase{"ClearRts", CLRRTS, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, true, false},
                      LineCase{"SetRts", SETRTS, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, true, true}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Under handshake control the line belongs to flow control: set and clear are refused quietly.
TEST_F(IoctlTest, HandshakeLinesCannotBeSetByHand) {
  DCB dcb = GetState(port_);
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  // Baseline taken after the handshake modes are set, as setting them sends records too. From here
  // on the refused requests must add none.
  const size_t records = Records(id_).size();
  for (DWORD code :
       {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS}) {
    Io io = Ioctl(port_, code, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(io.ok) << std::hex << code;
    EXPECT_EQ(io.error, kUntouched) << std::hex << code;
  }
  EXPECT_EQ(Records(id_).size(), records);
  dcb = GetState(port_);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_HANDSHAKE);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
}

TEST_F(IoctlTest, SettingRtsEndsToggling) {
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  ASSERT_TRUE(EscapeCommFunction(port_, SETRTS));
  EXPECT_EQ(GetState(port_).fRtsControl, RTS_CONTROL_ENABLE);
  // The low two bits of record byte 3 carry the RTS mode. The value 1 means RTS is raised, so the
  // change reached the adapter as well as the stored DCB.
  EXPECT_EQ(Records(id_).back()[3] & 0x03, 0x01);
}

// A line request whose record the adapter refuses fails with ERROR_INVALID_PARAMETER; the mode
// it changed stays changed.
TEST_F(IoctlTest, ALineRequestTheAdapterRefusesFails) {
  host::usb::Fault stall;
  stall.kind = host::usb::Fault::kStall;
  // The control request that carries the next line record will be stalled, which is how a USB
  // device refuses a request.
  host::usb::InjectFault(id_, stall);
  Io io = Ioctl(port_, IOCTL_SERIAL_CLR_DTR, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kParam);
  // The stored mode is changed before the record goes out and is not rolled back when the adapter
  // refuses it.
  EXPECT_EQ(GetState(port_).fDtrControl, DTR_CONTROL_DISABLE);
  // Injected again because the first stall was used up by the DTR request. In the same way, the
  // SETDTR further down succeeds without any fault being cleared.
  host::usb::InjectFault(id_, stall);
  io = Ioctl(port_, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kParam);
  ASSERT_TRUE(EscapeCommFunction(port_, SETDTR));
  // Bit 0x80 of record byte 2 is the break. The refused request left it wanted, so the next
  // record, sent for DTR, carries it to the adapter.
  EXPECT_EQ(Records(id_).back()[2] & 0x80, 0x80) << "the break asked for is on";
}

TEST_F(IoctlTest, TheBreakHoldsTheLine) {
  ASSERT_TRUE(SetCommBreak(port_));
  EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return l.brk; }, kBound));
  ASSERT_TRUE(ClearCommBreak(port_));
  EXPECT_TRUE(peer_->WaitSeen([](const sim::AdapterLines& l) { return !l.brk; }, kBound));
}

// ---- purge ---------------------------------------------------------------------------------------

struct PurgeCase {
  const char* name;
  DWORD flags;
  std::vector<WORD> commands;  // values of the command 11s, in order
  // True when the 40 bytes put in beforehand must be gone, false when all 40 must still be there.
  bool ring_cleared;
};
void PrintTo(const PurgeCase& c, std::ostream* os) {
  *os << c.name;
}
class PurgeTest : public IoctlTest, public ::testing::WithParamInterface<PurgeCase> {};

// Bytes are placed in the ring first, so that clearing it and leaving it alone give different
// counts, 0 and 40.
TEST_P(PurgeTest, ThePurgeSendsItsCommandsInOrder) {
  const PurgeCase& c = GetParam();
  peer_->Inject(Pattern(40));
  ASSERT_TRUE(WaitInQueue(port_, 40));
  // Cleared after the bytes have arrived and right before the purge, so the list holds the purge's
  // own commands and nothing from the setup.
  host::usb::ClearTrace(id_);
  ASSERT_TRUE(PurgeComm(port_, c.flags));
  std::vector<WORD> values;
  for (const Command& cmd : Commands(id_)) {
    EXPECT_EQ(cmd.request, lynex::wire::kCmdPurge);
    EXPECT_EQ(cmd.index, lynex::wire::kPortIndexBase);
    values.push_back(cmd.value);
  }
  EXPECT_EQ(values, c.commands);
  EXPECT_EQ(GetStatus(port_).stat.cbInQue, c.ring_cleared ? 0u : 40u);
}

// The single flags show what each contributes: TXCLEAR sends 0, RXABORT sends 0x51, TXABORT sends
// 0, and RXCLEAR sends nothing and empties the ring. All four together give 0, 0x51, 0. Aborting
// reception leaves the ring as it is.
INSTANTIATE_TEST_SUITE_P(
    Flags, PurgeTest,
    ::testing::Values(
        PurgeCase{"RxClearOnlyEmptiesTheRing", PURGE_RXCLEAR, {}, true},
        PurgeCase{"TxClear", PURGE_TXCLEAR, {0}, false}, PurgeCase{"RxAbort", PURGE_RXABORT, {0x51}, false},
        PurgeCase{"TxAbort", PURGE_TXABORT, {0}, false},
        PurgeCase{"BothClears", PURGE_RXCLEAR | PURGE_TXCLEAR, {0}, true},
        PurgeCase{
            "Everything", PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT, {0, 0x51, 0}, true},
        PurgeCase{"Nothing", 0, {}, false}),
    [](const ::testing::TestParamInfo<PurgeCase>& info) { return std::string(info.param.name); });

// The queue sizes an application asks for change nothing: the ring stays 16384 bytes.
TEST_F(IoctlTest, TheQueueSizeStays) {
  ASSERT_TRUE(SetupComm(port_, 4096, 4096));
  // 6000 bytes are more than the 4096 asked for, so a ring that had really been resized could not
  // hold them all.
  peer_->Inject(Pattern(6000));
  ASSERT_TRUE(WaitInQueue(port_, 6000));
  ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
  EXPECT_EQ(Read(port_, 6000), Pattern(6000));
}

// ---- comm events ---------------------------------------------------------------------------------

TEST_F(IoctlTest, CommEventsAccumulateUntilTheMaskIsSetAgain) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_CTS));
  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(port_, &mask));
  EXPECT_EQ(mask, EV_RXCHAR | EV_CTS);
  peer_->Inject(Pattern(3));
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, EV_RXCHAR);
  peer_->SetLines({false, true, false, true});
  // The second wait must report EV_RXCHAR again next to the new EV_CTS: delivering an event does
  // not remove it. A caller that wants a fresh start has to set the mask anew.
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, EV_RXCHAR | EV_CTS);
}

// The event character comes from the DCB the driver handed the transport; a write that went out
// is an empty transmitter.
TEST_F(IoctlTest, TheEventCharacterAndTheEmptyTransmitterAreReported) {
  DCB dcb = GetState(port_);
  dcb.EvtChar = '!';
  ASSERT_TRUE(SetCommState(port_, &dcb));
  ASSERT_TRUE(SetCommMask(port_, EV_RXFLAG));
  peer_->Inject(std::vector<BYTE>{'a', 'b', 'c'});
  ASSERT_TRUE(WaitInQueue(port_, 3));
  // The event character sits in the middle of the piece, so looking at just the first or last byte
  // of a transfer would miss it.
  peer_->Inject(std::vector<BYTE>{'d', '!', 'e'});
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, EV_RXFLAG);
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));
  // The write is over before the wait begins, so the event may already have happened by then; it
  // has to be remembered for the wait to find it.
  ASSERT_TRUE(Write(port_, Pattern(10)));
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, EV_TXEMPTY);
}

// Relies on the freshly opened port having no mask set. With nothing to wait for, the request must
// come back at once instead of blocking the caller.
TEST_F(IoctlTest, AWaitWithoutAMaskFailsAtOnce) {
  DWORD events = 7;
  Io io = Ioctl(port_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kUntouched);
  EXPECT_EQ(io.returned, 4u) << "the size is returned also when the wait fails";
}

// A new mask ends a wait in progress: it succeeds without reporting, and the mask is gone.
TEST_F(IoctlTest, ANewMaskEndsAWaitInProgress) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  DWORD events = 0x77;
  AppCall wait([&] { return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr)); });
  // Goes on only once the other thread is really blocked on the comm event. Without this the new
  // mask could be set first, and the wait would then start under EV_CTS and not end.
  ASSERT_TRUE(host::WaitForWaiters(CommEventOf(), 1, kBound));
  ASSERT_TRUE(SetCommMask(port_, EV_CTS));
  ASSERT_TRUE(wait.Done()) << "the new mask did not end the wait";
  EXPECT_TRUE(wait.Result());
  // Safe to read here because Done has confirmed that the waiting thread is finished with the
  // variable.
  EXPECT_EQ(events, 0x77u) << "nothing is reported";
  DWORD mask = 1;
  ASSERT_TRUE(GetCommMask(port_, &mask));
  // The mask reads 0, not EV_CTS: the call that interrupts a wait does not leave its own mask in
  // force, so a caller has to set it once more.
  EXPECT_EQ(mask, 0u);
}

// The failure says why: the handle was closed under the wait.
TEST_F(IoctlTest, ACloseEndsAWaitWithFailure) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  AppCall wait([&] {
    DWORD events = 0;
    // Cleared on the waiting thread itself, since the last error belongs to a thread. The code
    // checked below can then come only from this wait.
    SetLastError(0);
    return static_cast<DWORD>(WaitCommEvent(port_, &events, nullptr));
  });
  ASSERT_TRUE(host::WaitForWaiters(CommEventOf(), 1, kBound));
  ASSERT_TRUE(ClosePort());
  ASSERT_TRUE(wait.Done()) << "the close did not end the wait";
  EXPECT_FALSE(wait.Result());
  EXPECT_EQ(wait.Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A wait that is just starting inside the transport when the port closes: the close's wake-up
// must not be lost, or the wait (and with it a later removal) never ends: the transport looks at
// the port's open state again after every reset of its event.
TEST_F(IoctlTest, AWaitStartingAsThePortClosesEnds) {
  ASSERT_TRUE(SetCommMask(port_, EV_CTS));
  // Tells the waiting thread from all others. The close enters sections of the same library on the
  // test's thread, and those entries must neither be counted nor held up.
  static thread_local bool waiter = false;
  static thread_local int sections = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool in_wait = false;
  bool closed = false;
  // Inside the transport's wait: its call count, the start of the wait, then the look at the
  // event state. The close comes between the second and the third.
  intercept::Arm("liblynusb.so");
  intercept::OnCall(intercept::Api::kEnterSection, [&](const intercept::CallInfo&) {
    // The counter moves only on the waiting thread, as the first condition ends the test for any
    // other. The third entry is the one to stop at: the wait has been registered, but the event
    // state has not been looked at yet.
    if (!waiter || ++sections != 3) return;
    std::unique_lock<std::mutex> lock(mu);
    in_wait = true;
    cv.notify_all();
    // Waiting on the condition variable lets go of mu, so the test thread can see in_wait and
    // later set closed. The limit of 20 s keeps a failed run from hanging for good.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return closed; });
  });
  AppCall wait([&] {
    waiter = true;
    DWORD events = 0;
    BOOL ok = WaitCommEvent(port_, &events, nullptr);
    waiter = false;
    return static_cast<DWORD>(ok);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_wait; }));
  }
  // Runs while the other thread is parked, so the close's wake-up comes before that thread has
  // looked at the event. EXPECT is used so that a failure still goes on to the lines that release
  // the parked thread.
  EXPECT_TRUE(ClosePort());
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set after ClosePort has returned, so the parked thread goes on to find a port that is
    // completely closed.
    closed = true;
    cv.notify_all();
  }
  EXPECT_TRUE(wait.Done()) << "the wait missed the close";
  intercept::Disarm();
  EXPECT_FALSE(wait.Result());
}

// ---- the immediate character -----------------------------------------------------------------

TEST_F(IoctlTest, TheImmediateCharacterGoesOutAsOnePacket) {
  host::usb::ClearTrace(id_);
  ASSERT_TRUE(TransmitCommChar(port_, 'A'));
  auto chunks = BulkOuts(id_);
  ASSERT_EQ(chunks.size(), 1u);
  // A four-byte length, high byte first, followed by the data: 1 and then 0x41 for 'A'.
  EXPECT_EQ(chunks[0].data, (std::vector<BYTE>{0x00, 0x00, 0x00, 0x01, 0x41}));

  std::vector<BYTE> longest = Pattern(508);
  Io io = Ioctl(port_, IOCTL_SERIAL_IMMEDIATE_CHAR, longest.data(), 508, nullptr, 0);
  EXPECT_TRUE(io.ok);
  // The trace was not cleared in between, so the first packet is still in it and the new one has
  // index 1.
  chunks = BulkOuts(id_);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[1].data.size(), 512u);
  // 508 is 0x1FC, which gives length bytes 00 00 01 FC. With the 508 data bytes behind them the
  // packet comes to 512.
  EXPECT_EQ(chunks[1].data[2], 0x01);
  EXPECT_EQ(chunks[1].data[3], 0xFC);
  EXPECT_TRUE(std::equal(longest.begin(), longest.end(), chunks[1].data.begin() + 4));
}

// The packet bypasses the write path: no RTS toggling before it, and no close pause after it
// (a 512-byte packet counted as a write would hold the close for half a second; the clock runs
// at real time here, so that no scheduling delay reaches that far).
TEST_F(IoctlTest, TheImmediateCharacterIsNoWrite) {
  DCB dcb = GetState(port_);
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  ASSERT_TRUE(SetCommState(port_, &dcb));
  host::usb::ClearTrace(id_);
  std::vector<BYTE> longest = Pattern(508);
  ASSERT_TRUE(
      DeviceIoControl(port_, IOCTL_SERIAL_IMMEDIATE_CHAR, longest.data(), 508, nullptr, 0, nullptr, nullptr));
  // In toggle mode a record raising RTS would show up here if the request took the ordinary write
  // path.
  EXPECT_TRUE(Commands(id_).empty());
  host::SetClockSpeed(1.0);
  // Taken just before the close and on the same clock as issued_ms, so the difference below is the
  // time the close spent before sending its command.
  const ULONGLONG start = host::Now();
  ASSERT_TRUE(ClosePort());
  host::SetClockSpeed(lyntest::kTestClockSpeed);
  ASSERT_EQ(Commands(id_).size(), 1u);
  // Half of the half second a counted write would cost, so a pause and mere scheduling delay stay
  // well apart.
  EXPECT_LT(Commands(id_)[0].issued_ms - start, 250u);
}

TEST_F(IoctlTest, TheImmediateCharacterWithoutMemoryIsRefused) {
  intercept::Arm();
  // Makes the driver's memory request fail. The refusal must look like any bad argument, with
  // ERROR_INVALID_PARAMETER, and nothing may have gone out on the bus.
  intercept::FailCall(intercept::Api::kLocalAlloc, 1);
  host::usb::ClearTrace(id_);
  BYTE ch = 'C';
  Io io = Ioctl(port_, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1, nullptr, 0);
  intercept::Disarm();
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, kParam);
  EXPECT_TRUE(BulkOuts(id_).empty());
}

// ---- the private interface request ---------------------------------------------------------------

struct InterfaceCase {
  const char* name;
  WORD product;
  DWORD value;
  bool taken;
  // The mode the adapter must end up in, which need not equal the value asked for: 3 runs as mode
  // 2, and the unknown 7 runs as mode 0.
  BYTE mode;
};
void PrintTo(const InterfaceCase& c, std::ostream* os) {
  *os << c.name;
}
// Built on the fixture without an open port, because each case has to plug in its own model first.
class SetInterfaceTest : public LyncomTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(SetInterfaceTest, TheModelDecidesAndTheValueIsStored) {
  const InterfaceCase& c = GetParam();
  sim::Adapter* adapter = Plug(c.product);
  HANDLE port = Open();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // If the value does not exist yet, before and stored both keep 0xEEEE, so the check for an
  // unchanged value works in that case too.
  DWORD before = 0xEEEE;
  ReadDword(kActive1, u"Interface", &before);
  const size_t records = Records(adapter->Device()).size();
  DWORD value = c.value;
  Io io = Ioctl(port, lynex::IOCTL_LYN_SET_INTERFACE, &value, sizeof value, nullptr, 0);
  EXPECT_EQ(io.ok, c.taken);
  // A refusal by the model leaves the last error alone, unlike a missing or short input, which
  // sets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(io.error, kUntouched);
  DWORD stored = 0xEEEE;
  ReadDword(kActive1, u"Interface", &stored);
  if (c.taken) {
    // The value is stored as given, so the unknown 7 is kept as 7 although the adapter runs in
    // mode 0.
    EXPECT_EQ(stored, c.value);
    ASSERT_EQ(Records(adapter->Device()).size(), records + 1);
    EXPECT_EQ(Records(adapter->Device()).back()[9], c.mode);
    EXPECT_EQ(adapter->Line().interface_mode, c.mode);
  } else {
    EXPECT_EQ(stored, before) << "a refused value is not stored";
    EXPECT_EQ(Records(adapter->Device()).size(), records);
  }
  EXPECT_TRUE(CloseHandle(port));
}

// The same value can be taken or refused depending on the model: 0 is refused by the 740 and taken
// by the 720, while 1 is taken by the 740 and refused by the 720.
INSTANTIATE_TEST_SUITE_P(
    Models, SetInterfaceTest,
    ::testing::Values(InterfaceCase{"Rs4xxOnlyFourWire", lynex::kLynex740, 3, true, 2},
                      InterfaceCase{"Rs4xxOnlyRefusesRs232", lynex::kLynex740, 0, false, 0},
                      InterfaceCase{"Rs4xxOnlyTwoWire", lynex::kLynex740, 1, true, 1},
                      InterfaceCase{"Rs232OnlyRefusesTwoWire", lynex::kLynex720, 1, false, 0},
                      InterfaceCase{"Rs232OnlyTakesRs232", lynex::kLynex720, 0, true, 0},
                      InterfaceCase{"UnknownValueRunsAsRs232", lynex::kLynex760, 7, true, 0},
                      InterfaceCase{"Rs422", lynex::kLynex760I, 2, true, 2}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

// The request's choice lasts until the next open, which takes the mode the transport reads
// back from the active key's "Interface".
TEST_F(IoctlTest, TheInterfaceChoiceLastsUntilTheNextOpen) {
  DWORD value = 2;
  ASSERT_TRUE(
      DeviceIoControl(port_, lynex::IOCTL_LYN_SET_INTERFACE, &value, 4, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(Records(id_).back()[9], 2);
  // An unrelated line request, made just to get another record and see that byte 9 still carries
  // the chosen mode.
  ASSERT_TRUE(EscapeCommFunction(port_, CLRRTS));
  EXPECT_EQ(Records(id_).back()[9], 2) << "the choice holds for every record until the close";
  ASSERT_TRUE(ClosePort());
  // The request itself stored 2 here, so a plain reopening would show 2 whether the mode came from
  // the key or from leftover state. Writing 1 tells the two apart.
  WriteDword(kActive1, u"Interface", 1);
  port_ = Open();
  ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Records(id_).back()[9], 1);
}

}  // namespace
}  // namespace lyncomtest
