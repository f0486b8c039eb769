// A transport driver source that reaches for the host's clock control. It must not compile: the
// host's headers are not on a deliverable's include path.
#include "lynusb.h"
#include "host/host.h"

DWORD LayeringProbeTicks() {
  return static_cast<DWORD>(host::Now());
}
