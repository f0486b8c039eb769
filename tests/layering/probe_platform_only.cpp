// A transport driver source as the drivers are written: the platform API and the driver's own
// headers. It must build, so that the other probe's failure says something about host/.
#include "lynusb.h"

DWORD LayeringProbeTicks() {
  return GetTickCount();
}
