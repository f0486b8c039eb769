// The model table (lynex::kModels) against everything that depends on the model: each must know
// every model of the table. The firmware images of the transport driver are held against the table
// when it builds (lynusb/firmware.cpp); the other consumers are checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"
#include "lyncfg.h"
#include "lynex.h"
#include "models.h"
#include "sim/adapter.h"

namespace modeltest {
namespace {

TEST(ModelTable, EveryConsumerCoversEveryModel) {
  ASSERT_GT(lynex::kModelCount, 0u);
  for (const lynex::Model& m : lynex::kModels) {
    const std::string name = host::Narrow(m.Name);
    SCOPED_TRACE(name);
    ASSERT_EQ(name.rfind("Lynex ", 0), 0u);
    EXPECT_NE(m.DebugText, nullptr);

    // The simulator: the model is one it can be, with an image of its own.
    EXPECT_NE(std::find(sim::kProducts.begin(), sim::kProducts.end(), m.ProductId), sim::kProducts.end());
    const auto image = sim::ModelImage(m.ProductId);
    EXPECT_EQ(image.size(), lynex::wire::kFirmwareImageSize);
    for (const lynex::Model& other : lynex::kModels) {
      const auto theirs = sim::ModelImage(other.ProductId);
      if (other.ProductId != m.ProductId && theirs.size() == image.size()) {
        EXPECT_FALSE(std::equal(image.begin(), image.end(), theirs.begin())) << host::Narrow(other.Name);
      }
    }

    // lynsim: --adapters takes the model by its name without the maker's, in any case, and
    // prints its name.
    std::string id = name.substr(6);
    std::vector<WORD> parsed;
    EXPECT_TRUE(lynsim::ParseModels(id, &parsed)) << id;
    EXPECT_EQ(parsed, std::vector<WORD>{m.ProductId}) << id;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lynsim::ParseModels(id, &parsed)) << id;
    EXPECT_EQ(lynsim::ModelName(m.ProductId), name);

    // The utility: its label names the model, and the values the model takes fill the
    // restricted Interface list from the top, in order.
    WCHAR label[kMessageChars];
    ModelLabel(m.ProductId, u"COM1:", label, kMessageChars);
    EXPECT_EQ(host::Narrow(label), name + " --COM1:");
    int next = 0;
    for (DWORD value = lynex::kInterfaceRs232; value <= lynex::kInterfaceRs485FourWire; ++value) {
      const bool takes = value == lynex::kInterfaceRs232 ? m.Rs232 : m.Rs4xx;
      if (!takes) continue;
      EXPECT_EQ(InterfacePosition(value, m.ProductId), next) << value;
      ++next;
    }
    EXPECT_EQ(next, (m.Rs232 ? 1 : 0) + (m.Rs4xx ? 3 : 0));

    // The drivers' rule: a model without RS-422 / RS-485 wiring always runs RS-232.
    for (DWORD value = lynex::kInterfaceRs232; value <= lynex::kInterfaceRs485FourWire && !m.Rs4xx; ++value) {
      EXPECT_EQ(lynex::InterfaceModeFor(m.ProductId, value), lynex::kModeRs232) << value;
    }
  }
}

}  // namespace
}  // namespace modeltest
