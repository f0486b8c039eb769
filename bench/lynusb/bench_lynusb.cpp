// bench_lynusb: figures of the USB transport driver on the simulated bus.
//   1. unpaced bulk-in throughput into the transport ring, drained by a consumer with ReadUsb
//   2. CPU time of an attached, idle adapter with its port open (its threads must block)
//   3. CPU time and transfer rate of an open port whose device answers every read with an empty
//      packet (its threads must pause, not spin)
//   4. time from plug to the transport being ready, on the platform clock
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "com_fixture.h"
#include "host/host.h"
#include "host/usb.h"
#include "lynex.h"
#include "sim/adapter.h"
#include "transport.h"

namespace {

double RealSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A data source in place of the adapter: every bulk-in read gets a full 512-byte chunk until
// `total` bytes have gone; the status endpoint never has anything to say.
class Source : public host::usb::Function {
 public:
  explicit Source(ULONGLONG total) : left_(total) {}
  host::usb::StepResult Control(const USB_DEVICE_REQUEST&, BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult In(BYTE ep, BYTE* data, DWORD length) override {
    if (ep != sim::kBulkInEndpoint) return {USB_NO_ERROR, 0, true};
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_ || left_ == 0) return {USB_NO_ERROR, 0, true};
    DWORD n = left_ < length ? static_cast<DWORD>(left_) : length;
    for (DWORD i = 0; i < n; ++i) data[i] = static_cast<BYTE>(0x20 + (i & 0x3F));
    left_ -= n;
    return {USB_NO_ERROR, n, false};
  }
  // Bytes read before the port is opened are discarded by the opening: start after it.
  void Start(host::usb::DeviceId id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
    }
    host::usb::Ready(id, sim::kBulkInEndpoint);
  }
  bool Spent() {
    std::lock_guard<std::mutex> lock(mu_);
    return left_ == 0;
  }

 private:
  std::mutex mu_;  // guards left_ and started_
  ULONGLONG left_;
  bool started_ = false;
};

// A device that answers every IN transfer at once with a zero-length packet.
class EmptyAnswers : public host::usb::Function {
 public:
  host::usb::StepResult Control(const USB_DEVICE_REQUEST&, BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult Out(BYTE, const BYTE*, DWORD length) override {
    return {USB_NO_ERROR, length, false};
  }
  host::usb::StepResult In(BYTE, BYTE*, DWORD) override { return {USB_NO_ERROR, 0, false}; }
};

host::usb::DeviceSpec OperatingSpec() {
  host::usb::DeviceSpec desc;
  desc.vendor = sim::kVendorId;
  desc.product = lynex::kLynex760;
  desc.name = "source";
  host::usb::ConfigSpec config;
  config.value = sim::kOperatingConfigValue;
  host::usb::InterfaceSpec itf;
  itf.endpoints.push_back({sim::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  itf.endpoints.push_back({sim::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0});
  itf.endpoints.push_back({sim::kInterruptInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 2, 1});
  config.interfaces.push_back(itf);
  desc.configs.push_back(config);
  return desc;
}

bool Boot(double speed) {
  host::Reset();
  host::SetClockSpeed(speed);
  std::string error;
  if (!host::ImportRegFile(std::string(LYN_SOURCE_DIR) + "/platform.reg", &error)) {
    std::fprintf(stderr, "bench_lynusb: %s\n", error.c_str());
    return false;
  }
  comfixture::Configure({});
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, lynex::kDeviceKey, 0, nullptr, 0, 0, nullptr, &key, nullptr);
  const std::u16string dll = comfixture::kModuleFile;
  RegSetValueExW(key, lynex::kValueDll, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                 static_cast<DWORD>((dll.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return host::usb::InstallClientDriver(u"liblynusb.so");
}

void Throughput() {
  constexpr ULONGLONG kTotal = 16ull << 20;
  if (!Boot(10.0)) return;
  auto source = std::make_shared<Source>(kTotal);
  host::usb::DeviceId id = host::usb::Plug(source, OperatingSpec());
  if (!host::usb::WaitPhase(id, host::usb::Phase::kAttached, 30000) || !comfixture::WaitAttaches(1, 30000)) {
    std::printf("throughput: attach failed\n");
    return;
  }
  UsbFps* device = comfixture::Attaches()[0].device;
  ComOpen(device, 0, lynex::kDeviceKey);
  source->Start(id);
  static BYTE buffer[16384];
  ULONGLONG got = 0;
  DWORD overruns = 0;
  const double start = RealSeconds();
  const double cpu0 = CpuSeconds();
  double last = start;  // when the last byte came
  // The ring drops what does not fit when the consumer falls behind, so the count alone may
  // never reach the total: the run ends once the source is spent and nothing more comes.
  while (RealSeconds() - start < 20) {
    DWORD n = ReadUsb(device, buffer, sizeof(buffer), 0);
    if (USBPortSatus(device, PORT_STATUS_ERRORS, 0) & CE_RXOVER) ++overruns;
    if (n) {
      got += n;
      last = RealSeconds();
      continue;
    }
    if (got >= kTotal) break;
    if (source->Spent() && RealSeconds() - last > 0.1) break;
    WaitDataEvent(device, 0, 100);
  }
  const double secs = last - start;
  const double cpu = CpuSeconds() - cpu0;
  std::printf(
      "bulk-in throughput, unpaced, consumer on ReadUsb: %.1f MB/s (%llu bytes in %.3f s, CPU %.2f s; "
      "%llu bytes dropped, seen by %u status reads)\n",
      got / secs / 1e6, static_cast<unsigned long long>(got), secs, cpu,
      static_cast<unsigned long long>(kTotal - got), overruns);
  ComClose(device, 0);
  host::usb::Unplug(id);
  host::usb::WaitPhase(id, host::usb::Phase::kGone, 30000);
}

void IdleCpu() {
  if (!Boot(1.0)) return;
  sim::Adapter adapter(lynex::kLynex760);
  adapter.Connect(std::make_shared<sim::Loopback>());
  adapter.Plug(sim::Mode::kOperating);
  if (!adapter.WaitOperating(30000) || !comfixture::WaitAttaches(1, 30000)) {
    std::printf("idle: attach failed\n");
    return;
  }
  UsbFps* device = comfixture::Attaches()[0].device;
  ComOpen(device, 0, lynex::kDeviceKey);
  constexpr double kSeconds = 3.0;
  const double cpu0 = CpuSeconds();
  const double start = RealSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double cpu = CpuSeconds() - cpu0;
  const double real = RealSeconds() - start;
  std::printf(
      "idle adapter, port open: %.3f ms CPU per second over %.1f s (whole process, bus and adapter model "
      "included)\n",
      cpu * 1000 / real, real);
  ComClose(device, 0);
  adapter.Unplug();
  adapter.WaitGone(30000);
}

void EmptyAnswersCpu() {
  if (!Boot(1.0)) return;
  host::usb::DeviceId id = host::usb::Plug(std::make_shared<EmptyAnswers>(), OperatingSpec());
  if (!host::usb::WaitPhase(id, host::usb::Phase::kAttached, 30000) || !comfixture::WaitAttaches(1, 30000)) {
    std::printf("empty answers: attach failed\n");
    return;
  }
  UsbFps* device = comfixture::Attaches()[0].device;
  ComOpen(device, 0, lynex::kDeviceKey);
  constexpr double kSeconds = 3.0;
  host::usb::ClearTrace(id);
  const double cpu0 = CpuSeconds();
  const double start = RealSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double cpu = CpuSeconds() - cpu0;
  const double real = RealSeconds() - start;
  size_t bulk = 0;
  size_t interrupt = 0;
  for (const auto& e : host::usb::Trace(id)) {
    bulk += e.endpoint == sim::kBulkInEndpoint;
    interrupt += e.endpoint == sim::kInterruptInEndpoint;
  }
  std::printf(
      "device answering empty packets, port open: %.3f ms CPU per second, %.0f bulk-in and %.0f interrupt-in "
      "transfers per second over %.1f s\n",
      cpu * 1000 / real, bulk / real, interrupt / real, real);
  ComClose(device, 0);
  host::usb::Unplug(id);
  host::usb::WaitPhase(id, host::usb::Phase::kGone, 30000);
}

void PlugToReady() {
  if (!Boot(10.0)) return;
  {
    sim::Adapter adapter(lynex::kLynex760);
    const ULONGLONG t0 = host::Now();
    adapter.Plug(sim::Mode::kOperating);
    if (!comfixture::WaitAttaches(1, 30000) || !adapter.WaitOperating(30000)) return;
    const ULONGLONG bound = comfixture::Attaches()[0].at_ms - t0;
    const ULONGLONG ready = host::Now() - t0;
    std::printf("plug (operating mode) to port bound: %llu platform ms; to attach done: %llu platform ms\n",
                static_cast<unsigned long long>(bound), static_cast<unsigned long long>(ready));
    adapter.Unplug();
    adapter.WaitGone(30000);
  }
  comfixture::Configure({});
  {
    sim::Adapter adapter(lynex::kLynex760);
    const ULONGLONG t0 = host::Now();
    adapter.Plug(sim::Mode::kBoot);
    if (!comfixture::WaitAttaches(1, 60000) || !adapter.WaitOperating(60000)) return;
    const ULONGLONG bound = comfixture::Attaches()[0].at_ms - t0;
    std::printf("plug (boot mode) through download and restart to port bound: %llu platform ms\n",
                static_cast<unsigned long long>(bound));
    adapter.Unplug();
    adapter.WaitGone(30000);
  }
}

}  // namespace

int main() {
  Throughput();
  IdleCpu();
  EmptyAnswersCpu();
  PlugToReady();
  host::Reset();
  return 0;
}
