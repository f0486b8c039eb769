#include "transport_peek.h"

#include "lynusb.h"

namespace smoketest {

HANDLE ResumeEventOf(UsbFps* transport) {
  return transport->Ports[0].ResumeEvent;
}

}  // namespace smoketest
