// The run's figures: the bytes the driver throws away are counted from its own reports, through
// the whole stack; the line counter counts bytes, not breaks, and flow-control stops, not an
// application's own RTS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com1.h"
#include "figures.h"
#include "fixture.h"
#include "host/devmgr.h"
#include "host/usb.h"
#include "line_peers.h"
#include "platform.h"
#include "sim/adapter.h"
#include "sim/peer.h"

namespace {

constexpr DWORD kFiguresBoundMs = 20000;

class DriverLossTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(lyntest::PlugCom1(&adapter_, kFiguresBoundMs));
  }
  void TearDown() override {
    lyntest::UnplugCom1(&adapter_, kFiguresBoundMs);
    PlatformTest::TearDown();
  }
  std::unique_ptr<sim::Adapter> adapter_;
};

// Without flow control and with nobody reading, what the ring cannot take is thrown away by the
// driver: every byte sent round the plug is either in the ring or counted as lost.
TEST_F(DriverLossTest, BytesTheDriverThrowsAwayAreCounted) {
  HANDLE port = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.BaudRate = 921600;
  ASSERT_TRUE(SetCommState(port, &dcb));
  lynsim::DriverLosses losses;
  const std::vector<BYTE> data(24 * 1024, 'x');
  // In small writes, so that the close's pause after the last one stays short.
  for (size_t at = 0; at < data.size(); at += 512) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, data.data() + at, 512, &written, nullptr));
    ASSERT_EQ(written, 512u);
  }
  DWORD errors = 0;
  COMSTAT stat{};
  // Everything came back through the plug and left the adapter.
  ASSERT_TRUE(adapter_->WaitUntil(
      [&] {
        const sim::FifoState f = adapter_->Fifos();
        return f.rx_bytes == data.size() && f.rx_level == 0;
      },
      kFiguresBoundMs));
  ASSERT_TRUE(lyntest::WaitCondition(
      [&] { return ClearCommError(port, &errors, &stat) && stat.cbInQue + losses.Count() == data.size(); },
      kFiguresBoundMs))
      << stat.cbInQue << " in the ring, " << losses.Count() << " counted lost";
  EXPECT_GT(losses.Count(), 0u);
  EXPECT_EQ(adapter_->Fifos().overruns, 0u) << "the adapter lost none itself";
  CloseHandle(port);

  // The exit figures say so, with the adapters' own losses beside the driver's.
  lynsim::LineTotals t;
  t.adapter_lost = 3;
  const std::string final = lynsim::RunFigures().Final(t);
  EXPECT_NE(final.find("3 bytes lost (3 by the adapters, 0 by the driver)"), std::string::npos) << final;
}

TEST(DriverLossParseTest, ReadsTheDriversTossReports) {
  uint64_t n = 0;
  EXPECT_TRUE(lynsim::DriverLosses::Parse(u"Port 0 Tossed  512 bytes\n", &n));
  EXPECT_EQ(n, 512u);
  EXPECT_FALSE(lynsim::DriverLosses::Parse(u"Port 0 Tossed  bytes\n", &n));
  EXPECT_FALSE(lynsim::DriverLosses::Parse(u"RTS_CONTROL_HANDSHAKE Clearing RTS\r\n", &n));
}

// The counter as the adapter's line thread drives it, called here directly.
TEST(CountingPeerTest, ABreakIsNoByteAndOnlyFlowControlDropsOfRtsAreStops) {
  auto inner = std::make_shared<sim::ScriptedPeer>();
  bool flow_control = false;
  lynsim::CountingPeer counter(inner, [&] { return flow_control; });
  counter.Bind([] {});
  const BYTE text[] = {'a', 'b'};
  inner->Inject(text);
  inner->SendBreak();
  inner->Inject(text);
  sim::LineChar out[16];
  size_t chars = 0;
  for (int i = 0; i < 16 && counter.Pending(); ++i) chars += counter.Transmit(out + chars, 16 - chars);
  EXPECT_EQ(chars, 5u) << "four bytes and the break";
  EXPECT_EQ(counter.Figures().from_peer, 4u);

  // The application's own RTS (no handshake), then the driver's stop in handshake mode.
  counter.AdapterLinesChanged({/*rts=*/true, true, false});
  counter.AdapterLinesChanged({false, true, false});
  counter.AdapterLinesChanged({true, true, false});
  EXPECT_EQ(counter.Figures().rts_stops, 0u);
  flow_control = true;
  counter.AdapterLinesChanged({false, true, false});
  EXPECT_EQ(counter.Figures().rts_stops, 1u);
}

}  // namespace
