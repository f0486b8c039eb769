// The bulk-in reader, fed one exact chunk per transfer by a raw device.
#include <algorithm>

#include "harness.h"

namespace lyntest {
namespace {

constexpr BYTE kIn = sim::kBulkInEndpoint;

class ReaderTest : public RawPortTest {
 protected:
  ReaderTest() : RawPortTest(kIn) {}
  void SetDcb(bool nulls, char eventChar) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.fNull = nulls;
    dcb.EvtChar = eventChar;
    SetDBC(device_, &dcb, 0);
  }
};

struct NulCase {
  std::vector<BYTE> chunk;
  std::vector<BYTE> stored;
};
const NulCase kNulCases[] = {
    {{0x41, 0x00, 0x00, 0x42, 0x00}, {0x41, 0x42}},
    {{0x00, 0x00, 0x00}, {}},
    {{0x00, 0x61, 0x00, 0x62, 0x63}, {0x61, 0x62, 0x63}},
};
class NulStripTest : public ReaderTest, public ::testing::WithParamInterface<NulCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, NulStripTest, ::testing::ValuesIn(kNulCases), RowName());

TEST_P(NulStripTest, StripsNulsWhenAsked) {
  SetDcb(true, 0);
  Set_MaskEvent(device_, 0, EV_RXCHAR, TRUE);
  WaitDataEvent(device_, 0, 0);
  Deliver(GetParam().chunk);
  EXPECT_EQ(Drain(device_), GetParam().stored);
  // The chunk arrived: EV_RXCHAR, even when nothing of it was kept.
  EXPECT_EQ(View().events, EV_RXCHAR);
  EXPECT_TRUE(View().pending);
}

TEST_F(ReaderTest, KeepsNulsByDefaultAndSignalsForEveryChunk) {
  WaitDataEvent(device_, 0, 0);
  Deliver({0x41, 0x00, 0x42});
  EXPECT_EQ(WaitForSingleObject(Handles().data, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Drain(device_), std::vector<BYTE>({0x41, 0x00, 0x42}));
  EXPECT_EQ(View().events, 0u);  // EV_RXCHAR is not awaited
}

TEST_F(ReaderTest, AllNulChunkStillSignalsData) {
  SetDcb(true, 0);
  WaitDataEvent(device_, 0, 0);
  Deliver({0x00, 0x00});
  EXPECT_EQ(WaitForSingleObject(Handles().data, 0), WAIT_OBJECT_0);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_RXCOUNT, 0), 0u);
}

// The event character raises EV_RXFLAG and prints once per chunk, however often it occurs.
TEST_F(ReaderTest, EventCharacterOncePerChunk) {
  SetDcb(false, 0x0D);
  Set_MaskEvent(device_, 0, EV_RXFLAG, TRUE);
  Deliver({0x41, 0x0D, 0x42, 0x0D, 0x0D});
  EXPECT_EQ(Count(u"EventCHar .....Port 0 Len =5 \n"), 1u);
  EXPECT_EQ(View().events, EV_RXFLAG);
  Deliver({0x41, 0x42});
  EXPECT_EQ(Count(u"EventCHar .....Port 0 Len =2 \n"), 0u);
  Deliver({0x0D});
  EXPECT_EQ(Count(u"EventCHar .....Port 0 Len =1 \n"), 1u);
  DWORD events = 0;
  EXPECT_TRUE(WaitComPortEvent(device_, 0, &events));
  EXPECT_EQ(events, EV_RXFLAG);
  // Not awaited: not looked for.
  Set_MaskEvent(device_, 0, EV_RXCHAR, TRUE);
  Deliver({0x0D, 0x0D});
  EXPECT_EQ(Count(u"EventCHar .....Port 0 Len =2 \n"), 0u);
  EXPECT_EQ(View().events, EV_RXCHAR);
}

// The length printed is that of the filtered chunk.
TEST_F(ReaderTest, EventCharacterAfterNulStripping) {
  SetDcb(true, 0x0D);
  Set_MaskEvent(device_, 0, EV_RXFLAG, TRUE);
  Deliver({0x00, 0x0D, 0x00, 0x41});
  EXPECT_EQ(Count(u"EventCHar .....Port 0 Len =2 \n"), 1u);
}

TEST_F(ReaderTest, StoreWrapsAtTheEndOfTheRing) {
  // 16300 bytes in and out bring RxHead to 16300; a chunk of 100 then wraps.
  DWORD total = 0;
  while (total < 16300) {
    DWORD n = 16300 - total < 512 ? 16300 - total : 512;
    Deliver(std::vector<BYTE>(n, 0x11));
    total += n;
    Drain(device_);
  }
  ASSERT_EQ(Head(device_), 16300u);
  std::vector<BYTE> chunk(100);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<BYTE>(i + 1);
  Deliver(chunk);
  EXPECT_EQ(Head(device_), 16u);
  EXPECT_EQ(RingBytes(device_, 16300, 84), std::vector<BYTE>(chunk.begin(), chunk.begin() + 84));
  EXPECT_EQ(RingBytes(device_, 0, 16), std::vector<BYTE>(chunk.begin() + 84, chunk.end()));
  EXPECT_EQ(Drain(device_), chunk);
}

// A ring without room for a whole read takes nothing more from the adapter until a read makes
// room: what does not fit waits there instead of being dropped.
TEST_F(ReaderTest, ARingWithoutRoomForAReadLeavesTheRestInTheAdapter) {
  for (BYTE value = 1; value <= 31; ++value) Deliver(std::vector<BYTE>(500, value));
  raw_->QueueIn(kIn, std::vector<BYTE>(500, 32));  // after it, 383 bytes of room
  ASSERT_TRUE(WaitRing(device_, 16000, 20000));
  const size_t served = raw_->Served(kIn);
  raw_->QueueIn(kIn, std::vector<BYTE>(500, 0xEE));
  EXPECT_FALSE(raw_->WaitServed(kIn, served + 1, 300));  // no read came for it
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_RXCOUNT, 0), 16000u);
  BYTE first[1000];
  ASSERT_EQ(ReadUsb(device_, first, sizeof(first), 0), 1000u);
  ASSERT_TRUE(WaitRing(device_, 15500, 20000));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
  auto got = Drain(device_);
  ASSERT_EQ(got.size(), 15500u);
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(got[14999], 32);
  EXPECT_EQ(got[15000], 0xEE);
  EXPECT_EQ(got[15499], 0xEE);
}

// A pause that comes while a read is in flight: that chunk is stored like any other (the read
// was asked for with room for it, so nothing is lost and no overrun is reported), and no
// further read is issued until the resume. A resume stored in the event while the reader was
// not waiting (the opening's, or one that came while the read was in flight) lets nothing
// through.
struct PauseCase {
  const char* name;
  int resumes_before;  // pause and resume cycles, each resume stored while the read is in flight
};
const PauseCase kPauseCases[] = {{"AfterTheOpening", 0}, {"AfterAStoredResume", 2}};
class PauseTest : public ReaderTest, public ::testing::WithParamInterface<PauseCase> {};
INSTANTIATE_TEST_SUITE_P(Rows, PauseTest, ::testing::ValuesIn(kPauseCases), RowName());

TEST_P(PauseTest, ARunningReadCompletesAndNoOtherStarts) {
  for (int i = 0; i < GetParam().resumes_before; ++i) {
    ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
    ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldResume, 0, 0, nullptr));
  }
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldPause, 0, 0, nullptr));
  const size_t served = raw_->Served(kIn);
  raw_->QueueIn(kIn, {0x01, 0x02});
  ASSERT_TRUE(WaitRing(device_, 2, 20000));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u) << "an overrun although nothing was lost";
  raw_->QueueIn(kIn, {0x03});
  EXPECT_FALSE(raw_->WaitServed(kIn, served + 2, 300)) << "a read went through the pause";
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_RXCOUNT, 0), 2u);
  ASSERT_TRUE(LynUsb_Vender(device_, kCmdHold, kHoldResume, 0, 0, nullptr));
  ASSERT_TRUE(WaitRing(device_, 3, 20000));
  EXPECT_EQ(Drain(device_), std::vector<BYTE>({0x01, 0x02, 0x03}));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
}

// The ring's edges, through the reader's store and ReadUsb: a chunk that ends exactly at the
// end of the storage, one that ends one short of it, one that starts in the last slot, and the
// last room of the ring, which holds at most 16383 bytes. The reader asks for a chunk only while
// the ring has room for a whole one (512 bytes).
struct RingEdge {
  const char* name;
  DWORD advance;     // bytes stored and taken first, which moves both indices there
  DWORD unread;      // bytes stored then and left in the ring
  DWORD chunk;       // the chunk offered next
  bool taken;        // the reader reads it at once
  DWORD head_after;  // RxHead once it is stored
  bool next_read;    // the reader then asks for another chunk
};
const RingEdge kRingEdges[] = {
    {"ChunkEndsAtTheEndOfTheStorage", 16384 - 512, 0, 512, true, 0, true},
    {"ChunkEndsOneShortOfTheEnd", 16383 - 512, 0, 512, true, 16383, true},
    {"ChunkStartsInTheLastSlot", 16383, 0, 2, true, 1, true},
    {"ChunkTakesTheLastRoom", 0, 16383 - 512, 512, true, 16383, false},
    {"RoomOneShortOfAChunk", 0, 16383 - 511, 512, false, 16383 - 511, false},
};
class RingEdgeTest : public ReaderTest, public ::testing::WithParamInterface<RingEdge> {};
INSTANTIATE_TEST_SUITE_P(Rows, RingEdgeTest, ::testing::ValuesIn(kRingEdges), RowName());

TEST_P(RingEdgeTest, StoresAndTakesAtTheEdges) {
  const RingEdge& e = GetParam();
  for (DWORD done = 0; done < e.advance;) {
    const DWORD n = std::min<DWORD>(512, e.advance - done);
    Deliver(std::vector<BYTE>(n, 0x11));
    ASSERT_EQ(Drain(device_).size(), n);
    done += n;
  }
  ASSERT_EQ(Head(device_), e.advance);
  ASSERT_EQ(Tail(device_), e.advance);
  std::vector<BYTE> expected;
  BYTE value = 0x20;
  for (DWORD done = 0; done < e.unread; ++value) {
    const DWORD n = std::min<DWORD>(512, e.unread - done);
    const std::vector<BYTE> piece(n, value);
    raw_->QueueIn(kIn, piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
    done += n;
    ASSERT_TRUE(WaitRing(device_, done, 20000));
  }
  std::vector<BYTE> chunk(e.chunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<BYTE>(i % 251 + 1);
  const size_t served = raw_->Served(kIn);
  raw_->QueueIn(kIn, chunk);
  if (e.taken) {
    ASSERT_TRUE(WaitRing(device_, e.unread + e.chunk, 20000));
  } else {
    EXPECT_FALSE(raw_->WaitServed(kIn, served + 1, 300)) << "read with less room than a chunk";
  }
  ASSERT_EQ(Head(device_), e.head_after);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_RXCOUNT, 0), e.unread + (e.taken ? e.chunk : 0));
  if (e.next_read) {
    EXPECT_TRUE(raw_->WaitReadWaiting(kIn, served + 1, 20000));
  } else {
    EXPECT_FALSE(raw_->WaitReadWaiting(kIn, served + 1, 300)) << "read with less room than a chunk";
  }
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
  // Taking the bytes makes room: a chunk left in the adapter comes in after them.
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  // (The chunk may come in while the first drain is still taking.)
  std::vector<BYTE> got = Drain(device_);
  while (got.size() < expected.size()) {
    ASSERT_TRUE(WaitRing(device_, 1, 20000)) << got.size() << " bytes so far";
    const std::vector<BYTE> rest = Drain(device_);
    got.insert(got.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Head(device_), Tail(device_));
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_RXCOUNT, 0), 0u);
  EXPECT_EQ(USBPortSatus(device_, PORT_STATUS_ERRORS, 0), 0u);
}

// A read that fails (here: stalls) ends the pass; the reader tries again without spinning.
TEST_F(ReaderTest, FailedReadsAreRetriedCalmly) {
  host::usb::Fault stall;
  stall.kind = host::usb::Fault::kStall;
  stall.endpoint = kIn;
  stall.count = 0;
  host::usb::ClearTrace(id_);
  host::usb::InjectFault(id_, stall);
  raw_->QueueIn(kIn, {0x01});  // wakes the waiting read, which the fault now ends
  const ULONGLONG start = host::Now();
  auto reads = [&](const std::vector<host::usb::TraceEntry>& trace) {
    size_t n = 0;
    for (const auto& e : trace) n += e.endpoint == kIn;
    return n;
  };
  ASSERT_TRUE(host::usb::WaitTrace(
      id_, [&](const auto& trace) { return reads(trace) >= 5; }, 5000));
  const ULONGLONG took = host::Now() - start;
  EXPECT_LE(reads(host::usb::Trace(id_)), took / kIdlePassPauseMs + 3);
  host::usb::ClearFaults(id_);
  ASSERT_TRUE(WaitRing(device_, 1, 20000));
}

}  // namespace
}  // namespace lyntest
