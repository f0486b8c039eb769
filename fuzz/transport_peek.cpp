// Looks into the transport's record (its own header; the serial driver's cannot be included
// alongside it).
#include "lynusb.h"
#include "stack.h"

namespace lynfuzz {

bool CommWaitWouldBlock(UsbFps* device, BYTE port) {
  const UsbFpsPort& p = device->Ports[port];
  return AtomicRead(&p.Opened) && AtomicRead(&p.WaitMask) != 0 && !AtomicRead(&p.EventPending);
}

bool TransportPortOpen(UsbFps* device, BYTE port) {
  return AtomicRead(&device->Ports[port].Opened) != 0;
}

HANDLE CommEventOf(UsbFps* device, BYTE port) {
  return device->Ports[port].CommEvent;
}

}  // namespace lynfuzz
