// A device model's source that reaches for the bus's trace to time its restart. It must not
// compile: a model is built as the simulator is, which sees the device side of the bus only.
#include "host/usb.h"
#include "sim/adapter.h"

bool LayeringProbeControlDone(host::usb::DeviceId id) {
  return !host::usb::Trace(id).empty();
}
