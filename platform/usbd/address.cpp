// Device addresses on the simulated bus. A host controller driver deals addresses out in turn
// rather than always the lowest free one, so that a device that leaves and comes back (an
// adapter restarting after its firmware download) is not mistaken for the one before it.
#include "usbd/usbd.h"

namespace usbd {

namespace {
constexpr BYTE kFirstAddress = 1;
constexpr BYTE kLastAddress = static_cast<BYTE>(host::usb::kMaxDevices);
}  // namespace

BYTE TakeAddressLocked(Bus& bus) {
  bool used[kLastAddress + 1] = {};
  for (const auto& [id, d] : bus.devices) used[d->address] = true;
  BYTE a = bus.next_address;
  for (int tried = 0; tried < kLastAddress; ++tried) {
    if (a < kFirstAddress || a > kLastAddress) a = kFirstAddress;
    if (!used[a]) {
      bus.next_address = static_cast<BYTE>(a == kLastAddress ? kFirstAddress : a + 1);
      return a;
    }
    ++a;
  }
  return 0;
}

}  // namespace usbd

namespace host::usb {

BYTE Address(DeviceId id) {
  usbd::Bus& bus = usbd::TheBus();
  std::lock_guard<std::mutex> lock(bus.mu);
  auto it = bus.devices.find(id);
  return it == bus.devices.end() ? 0 : it->second->address;
}

}  // namespace host::usb
