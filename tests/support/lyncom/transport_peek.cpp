// Kept apart from the serial driver's header: both drivers' private headers name their own
// constants alike.
#include "lyncom_fixture.h"
#include "lynusb.h"

namespace lyncomtest {

HANDLE TransportCommEvent(UsbFps* transport) {
  return transport->Ports[0].CommEvent;
}

}  // namespace lyncomtest
