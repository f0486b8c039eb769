// A transport driver source that reaches for the host's clock control. It must not compile: the
// host's headers are not on a deliverable's include path.
#include "host/host.h"
#include "lynusb.h"

DWORD LayeringProbeTicks() {
  return static_cast<DWORD>(host::Now());
}
