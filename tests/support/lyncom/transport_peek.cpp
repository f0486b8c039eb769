/*
 * Reads port 0's event handles and receive-hold count straight from the transport's structure,
 * without taking its locks.
 */
#include "transport_peek.h"

#include "lynusb.h"

namespace lyncomtest {

HANDLE TransportCommEvent(UsbFps* transport) {
  return transport->Ports[0].CommEvent;
}

HANDLE ResumeEventOf(UsbFps* transport) {
  return transport->Ports[0].ResumeEvent;
}

bool HostReceivePaused(UsbFps* transport) {
  return AtomicRead(&transport->Ports[0].RxHold) != 0;
}

}  // namespace lyncomtest
