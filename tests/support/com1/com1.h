// The set-up of the tests that use the whole stack as an application does: liblynusb.so
// installed, a simulated Lynex 760 in operating mode with a peer at its line, attached through the
// drivers, its port up as COM1:.
#pragma once

#include <memory>

#include "platform.h"
#include "sim/adapter.h"
#include "sim/peer.h"

namespace lyntest {

// Installs the transport driver, plugs the adapter with `peer` at its line (a loopback plug when
// none is given) and waits, within bound_ms each, for its operating-mode attach and for COM1:.
// Failures are fatal to the test: call it under ASSERT_NO_FATAL_FAILURE.
void PlugCom1(std::unique_ptr<sim::Adapter>* adapter, DWORD bound_ms,
              std::shared_ptr<sim::Peer> peer = nullptr, const sim::AdapterOptions& options = {});
// Unplugs the adapter when there is one, waits for its removal, drops it and uninstalls the
// transport driver.
void UnplugCom1(std::unique_ptr<sim::Adapter>* adapter, DWORD bound_ms);

}  // namespace lyntest
