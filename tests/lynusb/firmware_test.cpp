// The firmware download's reaction to an adapter that takes less than offered, or nothing.
#include "harness.h"

namespace lyntest {
namespace {

using host::usb::Fault;

struct Chunk {
  DWORD requested;
  DWORD transferred;
  std::vector<BYTE> data;
};

std::vector<Chunk> Chunks(host::usb::DeviceId id) {
  std::vector<Chunk> out;
  for (const auto& e : host::usb::Trace(id)) {
    if (e.kind == host::usb::Kind::kBulk && !e.in) out.push_back({e.requested, e.transferred, e.data});
  }
  return out;
}

bool StartSent(host::usb::DeviceId id) {
  for (const auto& e : host::usb::Trace(id)) {
    if (e.kind == host::usb::Kind::kControl && e.setup.bRequest == kCmdStartFirmware) return true;
  }
  return false;
}

class FirmwareTest : public LynusbTest {
 protected:
  // A boot-mode adapter that stays on the bus after request 12, so its trace can be read.
  void PlugBoot(const Fault& fault) {
    sim::AdapterOptions options;
    options.restart_delay_ms = 1000000;
    adapter_ = std::make_unique<sim::Adapter>(lynex::kLynex760I, options);
    // The fault is armed before the arrival: the whole download may be over before a fault
    // injected after the plug could reach it.
    host::usb::InjectArrivalFault(fault);
    ASSERT_TRUE(adapter_->Plug(sim::Mode::kBoot));
    host::usb::ClearArrivalFaults();
    id_ = adapter_->Device();
    ASSERT_TRUE(adapter_->WaitAttached(sim::Mode::kBoot, 60000));
  }
  void TearDown() override {
    adapter_.reset();
    LynusbTest::TearDown();
  }
  std::unique_ptr<sim::Adapter> adapter_;
  host::usb::DeviceId id_ = 0;
};

// The next chunk starts right after the bytes the adapter took.
TEST_F(FirmwareTest, PartialChunkIsContinuedWhereItStopped) {
  Fault partial;
  partial.kind = Fault::kPartial;
  partial.endpoint = sim::kBulkOutEndpoint;
  partial.skip = 3;
  partial.partial_bytes = 10;
  PlugBoot(partial);
  auto chunks = Chunks(id_);
  size_t cut = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].transferred != chunks[i].requested) {
      ASSERT_EQ(cut, 0u) << "one partial chunk only";
      cut = i;
    }
  }
  ASSERT_GT(cut, 0u);
  ASSERT_LT(cut + 1, chunks.size());
  EXPECT_EQ(chunks[cut].requested, 64u);
  EXPECT_EQ(chunks[cut].transferred, 10u);
  // The next chunk begins with the byte the cut one offered at its 10.
  ASSERT_GE(chunks[cut].data.size(), 11u);
  EXPECT_EQ(chunks[cut + 1].data[0], chunks[cut].data[10]);
  DWORD total = 0;
  for (const auto& c : chunks) total += c.transferred;
  EXPECT_EQ(total, kDownloadSize);
  EXPECT_EQ(chunks.size(), 256u);
  EXPECT_FALSE(Has(u"Download firmwave Bulk Error \n"));
  ASSERT_TRUE(adapter_->WaitDownloads(1, 20000));
  EXPECT_EQ(adapter_->Downloads()[0].result, sim::DownloadResult::kAccepted);
}

// A chunk not confirmed within its second ends the download; request 12 is sent all the same.
TEST_F(FirmwareTest, ChunkTimeOutEndsTheDownload) {
  Fault hold;
  hold.kind = Fault::kNoCompletion;
  hold.endpoint = sim::kBulkOutEndpoint;
  hold.skip = 5;
  PlugBoot(hold);
  auto chunks = Chunks(id_);
  ASSERT_GE(chunks.size(), 6u);
  EXPECT_LT(chunks.size(), 255u);
  EXPECT_EQ(chunks.back().transferred, 0u);  // the one that never came back; nothing after it
  EXPECT_TRUE(Has(u"Download firmwave Bulk Error \n"));
  EXPECT_TRUE(Has(u"SetUsbInterface failed!\n"));
  EXPECT_TRUE(StartSent(id_));
  EXPECT_TRUE(comfixture::Attaches().empty());
  // The held chunk was given up on after its second, and request 12 came a settling second later.
  ULONGLONG heldIssued = 0, heldEnded = 0, startIssued = 0;
  for (const auto& e : host::usb::Trace(id_)) {
    if (e.kind == host::usb::Kind::kBulk && !e.in) heldIssued = e.issued_ms, heldEnded = e.completed_ms;
    if (e.kind == host::usb::Kind::kControl && e.setup.bRequest == kCmdStartFirmware)
      startIssued = e.issued_ms;
  }
  EXPECT_GE(heldEnded - heldIssued, 1000u);
  EXPECT_LT(heldEnded - heldIssued, 3000u);
  EXPECT_GE(startIssued - heldIssued, 2000u);
}

// A boot loader that completes every chunk with nothing taken is given up on instead of being
// fed the same chunk for ever on the bus driver's thread.
TEST_F(FirmwareTest, EndlessEmptyCompletionsAreGivenUpOn) {
  Fault empty;
  empty.kind = Fault::kPartial;
  empty.endpoint = sim::kBulkOutEndpoint;
  empty.partial_bytes = 0;
  empty.count = 0;
  PlugBoot(empty);
  auto chunks = Chunks(id_);
  size_t empties = 0;
  for (size_t i = chunks.size(); i > 0 && chunks[i - 1].transferred == 0; --i) ++empties;
  EXPECT_EQ(empties, 8u);
  EXPECT_TRUE(Has(u"Download firmwave Bulk Error \n"));
  EXPECT_TRUE(StartSent(id_));
}

// A few empty completions in a row are only a busy boot loader: the chunk is sent again.
TEST_F(FirmwareTest, SomeEmptyCompletionsAreRetried) {
  Fault empty;
  empty.kind = Fault::kPartial;
  empty.endpoint = sim::kBulkOutEndpoint;
  empty.skip = 10;
  empty.count = 3;
  empty.partial_bytes = 0;
  PlugBoot(empty);
  auto chunks = Chunks(id_);
  EXPECT_EQ(chunks.size(), 258u);
  EXPECT_FALSE(Has(u"Download firmwave Bulk Error \n"));
  ASSERT_TRUE(adapter_->WaitDownloads(1, 20000));
  EXPECT_EQ(adapter_->Downloads()[0].result, sim::DownloadResult::kAccepted);
}

}  // namespace
}  // namespace lyntest
