/*
 * Reads the first port's private state in the transport for the smoke test.
 */
#include "transport_peek.h"

#include "lynusb.h"

namespace smoketest {

// Hands out the transport's own handle, not a duplicate, so a caller may wait on it or count its
// waiters but must not close it.
HANDLE ResumeEventOf(UsbFps* transport) {
  return transport->Ports[0].ResumeEvent;
}

// Reads the hold atomically because the drivers' threads may change it while the test polls; any
// nonzero value counts as paused.
bool HostReceivePaused(UsbFps* transport) {
  return AtomicRead(&transport->Ports[0].RxHold) != 0;
}

}  // namespace smoketest
