// The quiet adapter and the stack's boot for the whole-stack targets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lynex_wire.h"
#include "stack.h"

namespace lynfuzz {
namespace {

namespace wire = lynex::wire;
constexpr BYTE kOperatingConfig = 2;

// Every device command and bulk-out transfer succeeds at once with its full length, so the
// drivers' writes never stall on this device.
class QuietAdapter : public host::usb::Function {
 public:
  host::usb::StepResult Control(const USB_DEVICE_REQUEST& setup, BYTE* data, DWORD length) override {
    // Bit 7 of bmRequestType marks a device-to-host request: only then is the buffer the adapter's
    // to fill, and zeros give the driver defined bytes to read.
    if ((setup.bmRequestType & 0x80) && data) std::memset(data, 0, length);
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  // The last field, true only here, leaves the read outstanding instead of completing it with zero
  // bytes; WaitReadsPending depends on finding such reads.
  host::usb::StepResult In(BYTE, BYTE*, DWORD) override { return {USB_NO_ERROR, 0, true}; }
};

host::usb::DeviceSpec QuietSpec() {
  host::usb::DeviceSpec desc;
  desc.vendor = wire::kVendorId;
  desc.product = wire::kLynex760;
  desc.name = "quiet adapter";
  host::usb::ConfigSpec config;
  config.value = kOperatingConfig;
  host::usb::InterfaceSpec itf;
  itf.endpoints.push_back({wire::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  itf.endpoints.push_back({wire::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  itf.endpoints.push_back({wire::kInterruptInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 2, 1});
  config.interfaces.push_back(itf);
  desc.configs.push_back(config);
  return desc;
}

}  // namespace

// The abort makes libFuzzer treat the failure as a crash and keep the input that led to it.
void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz target: %s\n", what.c_str());
  std::abort();
}

void BootStack() {
  // LYN_FUZZ_CLOCK overrides the speed, to look for what a faster clock's time-outs bring out.
  const char* speed = std::getenv("LYN_FUZZ_CLOCK");
  // kBound counts platform time, so an override changes the real limit too: its 3,000,000 ms last
  // 30 real seconds at speed 100, but 3 at speed 1000.
  host::SetClockSpeed(speed ? std::atof(speed) : kClockSpeed);
  // Only the variable's presence counts: setting it to 0 turns the echo on as well.
  if (std::getenv("LYN_FUZZ_ECHO")) host::SetDebugEcho(true);
  std::string error;
  if (!host::ImportRegFile(std::string(LYN_SOURCE_DIR) + "/platform.reg", &error))
    Fail("platform.reg: " + error);
  // Both modules stay mapped for the whole process: libFuzzer keeps the address of each
  // module's coverage counters from its first load, and would write to an unmapped one.
  if (!LoadLibraryW(u"liblynusb.so") || !LoadLibraryW(u"liblyncom.so")) Fail("the drivers do not load");
  if (!host::usb::InstallClientDriver(u"liblynusb.so")) Fail("liblynusb.so does not install");
}

host::usb::DeviceId PlugQuietAdapter() {
  host::usb::DeviceId id = host::usb::Plug(std::make_shared<QuietAdapter>(), QuietSpec());
  if (!host::usb::WaitPhase(id, host::usb::Phase::kAttached, kBound)) Fail("the attach did not end");
  return id;
}

// Returns only once the device has reached kGone, so a caller can compare counters afterwards
// without racing the removal.
void Unplug(host::usb::DeviceId id) {
  host::usb::Unplug(id);
  if (!host::usb::WaitPhase(id, host::usb::Phase::kGone, kBound)) Fail("the removal did not end");
}

void WaitReadsPending(host::usb::DeviceId id) {
  auto pending = [](const std::vector<host::usb::TraceEntry>& trace, BYTE ep) {
    for (const host::usb::TraceEntry& e : trace) {
      // A read that has completed or been cancelled does not count, even on the right endpoint.
      if (e.endpoint == ep && e.in && !e.completed && !e.cancelled) return true;
    }
    return false;
  };
  if (!host::usb::WaitTrace(
          id,
          [&](const std::vector<host::usb::TraceEntry>& trace) {
            // Both reads must be outstanding in the same view of the trace; one alone means the
            // other thread has yet to issue its own.
            return pending(trace, wire::kBulkInEndpoint) && pending(trace, wire::kInterruptInEndpoint);
          },
          kBound))
    Fail("the transport's reads did not begin");
}

}  // namespace lynfuzz
