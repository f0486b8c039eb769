// The device information a client reads through GetDeviceInfo (USB_DEVICE and the
// configuration, interface and endpoint records under it), built once from a device's DeviceSpec at
// Plug, and the endpoints of its active configuration that the bus keeps queues for.
#include <algorithm>

#include "usbd/usbd.h"

namespace usbd {

// Fills the device's records bottom up: endpoints, then interfaces, then configurations, then the
// device record, each level holding raw pointers into the vectors of the one below. Every vector
// gets its final size before a pointer into it is taken; resizing one later would leave clients
// with dangling pointers. Plug calls this before the device is in the bus's table or has threads,
// so no lock is needed.
void BuildInfo(Device& d) {
  const host::usb::DeviceSpec& s = d.desc;
  const size_t nc = s.configs.size();
  d.configs.resize(nc);
  d.interfaces.resize(nc);
  d.endpoints.resize(nc);
  for (size_t c = 0; c < nc; ++c) {
    const host::usb::ConfigSpec& cs = s.configs[c];
    d.interfaces[c].resize(cs.interfaces.size());
    d.endpoints[c].resize(cs.interfaces.size());
    DWORD total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    std::vector<BYTE> numbers;
    for (size_t i = 0; i < cs.interfaces.size(); ++i) {
      const host::usb::InterfaceSpec& is = cs.interfaces[i];
      // Alternate settings share an interface number, so a number is counted once however many
      // records carry it.
      if (std::find(numbers.begin(), numbers.end(), is.number) == numbers.end()) numbers.push_back(is.number);
      std::vector<USB_ENDPOINT>& eps = d.endpoints[c][i];
      eps.resize(is.endpoints.size());
      for (size_t e = 0; e < is.endpoints.size(); ++e) {
        const host::usb::EndpointSpec& es = is.endpoints[e];
        USB_ENDPOINT& ep = eps[e];
        ep.dwCount = sizeof(USB_ENDPOINT);
        ep.Descriptor = {
            sizeof(USB_ENDPOINT_DESCRIPTOR), 5, es.address, es.attributes, es.max_packet, es.interval};
        ep.lpvExtended = nullptr;
      }
      USB_INTERFACE& itf = d.interfaces[c][i];
      itf.dwCount = sizeof(USB_INTERFACE);
      itf.Descriptor = {sizeof(USB_INTERFACE_DESCRIPTOR),
                        4,
                        is.number,
                        is.alternate,
                        static_cast<UCHAR>(eps.size()),
                        is.cls,
                        is.subclass,
                        is.protocol,
                        0};
      itf.lpvExtended = nullptr;
      itf.lpEndpoints = eps.empty() ? nullptr : eps.data();
      // Every alternate setting adds to the total. With the standard packed sizes, one interface
      // with two endpoints gives 9 + 9 + 2 * 7 = 32 bytes.
      total +=
          sizeof(USB_INTERFACE_DESCRIPTOR) + static_cast<DWORD>(eps.size() * sizeof(USB_ENDPOINT_DESCRIPTOR));
    }
    USB_CONFIGURATION& cfg = d.configs[c];
    cfg.dwCount = sizeof(USB_CONFIGURATION);
    cfg.Descriptor = {sizeof(USB_CONFIGURATION_DESCRIPTOR),
                      2,
                      static_cast<USHORT>(total),
                      static_cast<UCHAR>(numbers.size()),
                      cs.value,
                      0,
                      cs.attributes,
                      cs.max_power};
    cfg.lpvExtended = nullptr;
    // Counts records, not distinct numbers: interface 0 with alternates 0 and 1 gives 2 here but 1
    // in the descriptor above.
    cfg.dwNumInterfaces = static_cast<DWORD>(d.interfaces[c].size());
    cfg.lpInterfaces = d.interfaces[c].empty() ? nullptr : d.interfaces[c].data();
  }
  d.info.dwCount = sizeof(USB_DEVICE);
  d.info.Descriptor = {sizeof(USB_DEVICE_DESCRIPTOR),
                       1,
                       0x0200,
                       s.cls,
                       s.subclass,
                       s.protocol,
                       64,
                       s.vendor,
                       s.product,
                       s.release,
                       0,
                       0,
                       0,
                       static_cast<UCHAR>(nc)};
  d.info.lpConfigs = nc ? d.configs.data() : nullptr;
  // Null when the active index is out of range; FirstInterface and FindInterface both test for
  // that.
  d.info.lpActiveConfig = s.active_config < nc ? &d.configs[s.active_config] : nullptr;

  // The default pipe gets its queue even without an active configuration, so control transfers can
  // still be issued.
  Endpoint& control = d.pipes_by_ep[0];
  control.address = 0;
  control.type = USB_ENDPOINT_TYPE_CONTROL;
  if (s.active_config < nc) {
    for (const host::usb::InterfaceSpec& is : s.configs[s.active_config].interfaces) {
      for (const host::usb::EndpointSpec& es : is.endpoints) {
        // OpenPipe accepts only addresses entered in this map.
        if (es.address == 0 || d.pipes_by_ep.count(es.address)) continue;  // first alternate wins
        Endpoint& ep = d.pipes_by_ep[es.address];
        ep.address = es.address;
        ep.type = es.attributes & USB_ENDPOINT_TYPE_MASK;
        // Only interrupt IN endpoints get a polling interval, taken as milliseconds: 10 becomes
        // 10,000,000 ns.
        if (ep.type == USB_ENDPOINT_TYPE_INTERRUPT && (es.address & USB_ENDPOINT_DIRECTION_MASK))
          ep.interval_ns = std::int64_t{es.interval} * 1000000;
      }
    }
  }
}

// First in the spec's order, not the lowest number. The pointer is into the Device's own records,
// so it lasts no longer than they do.
LPCUSB_INTERFACE FirstInterface(const Device& d) {
  const USB_CONFIGURATION* cfg = d.info.lpActiveConfig;
  return cfg && cfg->dwNumInterfaces ? &cfg->lpInterfaces[0] : nullptr;
}

}  // namespace usbd
