#include "com1.h"

#include <gtest/gtest.h>

#include "host/devmgr.h"
#include "host/usb.h"
#include "lynex.h"

namespace lyntest {
namespace {
constexpr const char16_t* kTransportFile = u"liblynusb.so";
}  // namespace

void PlugCom1(std::unique_ptr<sim::Adapter>* adapter, DWORD bound_ms, std::shared_ptr<sim::Peer> peer,
              const sim::AdapterOptions& options) {
  ASSERT_TRUE(host::usb::InstallClientDriver(kTransportFile));
  *adapter = std::make_unique<sim::Adapter>(lynex::kLynex760, options);
  (*adapter)->Connect(peer ? std::move(peer) : std::make_shared<sim::Loopback>());
  ASSERT_TRUE((*adapter)->Plug(sim::Mode::kOperating));
  ASSERT_TRUE((*adapter)->WaitOperating(bound_ms)) << "adapter attach";
  ASSERT_TRUE(host::devmgr::WaitForPort(u"COM1:", bound_ms)) << "COM1: to appear";
}

void UnplugCom1(std::unique_ptr<sim::Adapter>* adapter, DWORD bound_ms) {
  if (*adapter) {
    (*adapter)->Unplug();
    EXPECT_TRUE((*adapter)->WaitGone(bound_ms)) << "removal to finish";
    adapter->reset();
  }
  host::usb::UninstallClientDriver(kTransportFile);
}

}  // namespace lyntest
