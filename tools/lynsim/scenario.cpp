#include "scenario.h"

#include <cstdio>
#include <set>
#include <string>

#include "host/devmgr.h"
#include "host/host.h"
#include "host/placement.h"
#include "host/usb.h"
#include "lynex.h"
#include "models.h"
#include "rfc2217.h"
#include "scenario_parts.h"
#include "usb_capture.h"

namespace lynsim {

namespace {

// The parameter points into lines_, and the report goes back through the same element, so it may
// be read only after the thread has ended.
DWORD LoopbackThread(LPVOID parameter) {
  auto* line = static_cast<ScenarioLine*>(parameter);
  line->loopback = RunLoopbackApp(line->port.c_str(), line->text.c_str());
  return 0;
}

DWORD EchoThread(LPVOID parameter) {
  auto* line = static_cast<ScenarioLine*>(parameter);
  line->echo = RunEchoApp(line->port.c_str(), line->baud);
  return 0;
}

// What the booted registry lacks for a port to appear: the serial driver's device key, where
// the transport driver finds the module to load for the ports ("Dll") and the device manager
// the ports' name ("Prefix"). Empty when nothing is missing.
std::string MissingDriverKey() {
  const std::string key = "[HKEY_LOCAL_MACHINE\\" + host::Narrow(lynex::kDeviceKey) + "]";
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, lynex::kDeviceKey, 0, 0, &h) != ERROR_SUCCESS)
    return "no key " + key + " (the serial driver's, with \"Dll\" and \"Prefix\")";
  std::string missing;
  for (LPCWSTR value : {lynex::kValueDll, lynex::kValuePrefix}) {
    WCHAR text[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof text;
    const LONG r = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    if (type == REG_SZ && (r == ERROR_MORE_DATA || (r == ERROR_SUCCESS && text[0]))) continue;
    missing += std::string(missing.empty() ? "" : " and ") + "\"" + host::Narrow(value) + "\"";
  }
  RegCloseKey(h);
  if (missing.empty()) return "";
  return key + " has no text value " + missing;
}

const char* PeerName(PeerKind kind) {
  switch (kind) {
    case PeerKind::kLoopback: return "loopback plug";
    case PeerKind::kPty: return "pty";
    case PeerKind::kText: return "text peer";
    case PeerKind::kNone: return "open line";
  }
  return "peer";
}

}  // namespace

// Returns ok unchanged, so a call can report a step and also be a term in a condition.
bool Step(bool ok, const std::string& what) {
  if (ok) {
    std::printf("lynsim: %s\n", what.c_str());
  } else {
    std::fprintf(stderr, "lynsim: failed: %s\n", what.c_str());
  }
  // Standard output may be buffered when it is not a terminal; the flush makes progress show at
  // once.
  std::fflush(stdout);
  return ok;
}

int RunScenario(const ScenarioOptions& options) {
  return Scenario(options).Run();
}

bool Scenario::Boot() {
  host::Reset();
  host::SetClockSpeed(o_.speed);
  // Each adapter's threads on one CPU, as on the single-core device (host/placement.h).
  host::placement::Enable(true);
  std::string error;
  if (!host::ImportRegFile(o_.registry, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", o_.registry.c_str(), error.c_str());
    return false;
  }
  // Without it every adapter would attach and no port would ever appear: say so before plugging.
  const std::string missing = MissingDriverKey();
  if (!missing.empty()) {
    std::fprintf(stderr, "lynsim: %s: %s, so no adapter's port could appear (%s/platform.reg has it)\n",
                 o_.registry.c_str(), missing.c_str(), LYN_SOURCE_DIR);
    return false;
  }
  std::printf("lynsim: platform booted from %s (clock x%.1f)\n", o_.registry.c_str(), o_.speed);
  host::SetDebugEcho(o_.debug_echo);
  return Step(host::usb::InstallClientDriver(u"liblynusb.so"),
              "liblynusb.so installed with the USB bus driver");
}

bool Scenario::MakeLines() {
  size_t links = 0;
  for (size_t i = 0; i < o_.adapters.size(); ++i) {
    ScenarioLine line;
    line.product = o_.adapters[i];
    sim::AdapterOptions ao;
    ao.paced = o_.paced;
    line.adapter = std::make_unique<sim::Adapter>(line.product, ao);
    const PeerChoice& choice = o_.PeerOf(i);
    line.peer_name = PeerName(choice.kind);
    std::shared_ptr<sim::Peer> peer;
    std::string error;
    if (choice.kind == PeerKind::kLoopback) {
      peer = std::make_shared<sim::Loopback>();
    } else if (choice.kind == PeerKind::kText) {
      peer = TextPeer::FromFile(choice.text_file, &error);
    } else if (choice.kind == PeerKind::kPty) {
      PtyPeerOptions po;
      po.lines_on = !o_.pty_lines_off;
      if (links < o_.pty_links.size()) po.link = o_.pty_links[links++];
      line.pty = PtyPeer::Open(po, &error);
      peer = line.pty;
    }
    if (choice.kind != PeerKind::kNone && !peer) {
      std::fprintf(stderr, "lynsim: the %s of the %s: %s\n", line.peer_name.c_str(), ModelName(line.product),
                   error.c_str());
      return false;
    }
    // In handshake mode only the driver or the adapter drops RTS (the port refuses an
    // application's own): those drops are flow-control stops.
    sim::Adapter* adapter = line.adapter.get();
    line.counter = std::make_shared<CountingPeer>(peer, [adapter] { return adapter->Line().handshake; });
    line.adapter->Connect(line.counter);
    lines_.push_back(std::move(line));
  }
  // With an RFC 2217 server, its client is the first port's application.
  for (size_t i = o_.rfc2217_port ? 1 : 0; i < lines_.size(); ++i)
    lines_[i].app_here = o_.app != AppKind::kNone;
  return true;
}

bool Scenario::PlugOne(ScenarioLine& line) {
  sim::Adapter& a = *line.adapter;
  const bool boot = o_.mode == sim::Mode::kBoot;
  const size_t downloads = a.Downloads().size();
  std::set<std::u16string> before;
  for (const auto& d : host::devmgr::Devices()) before.insert(d.device_name);
  const std::string model = ModelName(line.product);
  // The bus turns an arrival away only when all its addresses are taken (the adapter then has
  // no device). It says so in a debug message, which --quiet hides, and the wait for the
  // attach would only run out: the failed step gives the reason.
  const auto arrived = [](bool ok, std::string what) {
    if (!ok && host::usb::Devices().size() >= host::usb::kMaxDevices)
      what += " (all " + std::to_string(host::usb::kMaxDevices) + " addresses of the USB bus are in use)";
    return Step(ok, what);
  };
  const bool plugged = a.Plug(o_.mode);
  if (!arrived(plugged && (a.Device() != 0 || host::usb::Devices().size() < host::usb::kMaxDevices),
               model + (boot ? " plugged in boot mode" : " plugged in operating mode")))
    return false;
  if (boot) {
    if (!Step(a.WaitDownloads(downloads + 1, kStepTimeoutMs), "firmware download received by the adapter") ||
        !Step(a.Downloads().back().result == sim::DownloadResult::kAccepted, "adapter accepted its image") ||
        !Restarts() ||
        !arrived(a.WaitOperating(kStepTimeoutMs), "adapter restarted and attached in operating mode"))
      return false;
  } else if (!Step(a.WaitOperating(kStepTimeoutMs), "adapter attached in operating mode")) {
    return false;
  }
  // The new port is the device that was not there before the plug.
  std::u16string legacy, device;
  const bool appeared = host::devmgr::WaitDevices(
      [&](const std::vector<host::devmgr::Device>& list) {
        for (const auto& d : list) {
          if (d.removing || before.count(d.device_name)) continue;
          legacy = d.legacy_name;
          device = d.device_name;
          return true;
        }
        return false;
      },
      kStepTimeoutMs);
  line.port = legacy.empty() ? device : legacy;
  if (!appeared) {
    return Step(false,
                "no port appeared within " + std::to_string(kStepTimeoutMs / 1000) +
                    " platform s of the attach (the drivers' debug output, without --quiet, says why)");
  }
  return Step(true, "the port appeared as " + host::Narrow(line.port));
}

// The driver's boot-mode attach ends with its "SetUsbInterface failed!" (the boot code has no
// serial interface to set up, and the adapter leaves the bus with its new firmware): said in
// plain words here, as the driver's text stays what it is.
bool Scenario::Restarts() const {
  return Step(true, o_.debug_echo
                        ? "the adapter restarts with its firmware, as expected (the driver's "
                          "\"SetUsbInterface failed!\" at this attach is normal: the boot code has no "
                          "serial interface)"
                        : "the adapter restarts with its firmware, as expected");
}

bool Scenario::PlugAll() {
  // A stop signal ends the plugging between adapters; each plug's own steps are bounded.
  for (auto& line : lines_)
    if (Stopping() || !PlugOne(line)) return false;
  return !Stopping();
}

bool Scenario::Stopping() {
  if (!stop_ || !stop_->Stopped()) return false;
  if (!stop_told_) {
    std::printf("lynsim: %s: stopping\n", stop_->Name());
    std::fflush(stdout);
    stop_told_ = true;
  }
  return true;
}

bool Scenario::UnplugAll() {
  // All adapters are unplugged before the first wait, so their removals can overlap. In the next
  // loop WaitGone stands left of && so that a failure on one line does not skip the wait on the
  // others.
  for (auto& line : lines_) line.adapter->Unplug();
  bool ok = true;
  for (auto& line : lines_) ok = line.adapter->WaitGone(kStepTimeoutMs) && ok;
  ok = Step(ok, lines_.size() == 1 ? "adapter unplugged and its removal finished"
                                   : "adapters unplugged and their removal finished") &&
       ok;
  // The unplug ends whatever call an application is blocked in.
  return JoinApps() && ok;
}

bool Scenario::Replug() {
  return UnplugAll() && PlugAll();
}

bool Scenario::RunLoopbackApps() {
  bool ok = true;
  for (auto& line : lines_) {
    if (!line.app_here) continue;
    if (Stopping()) return false;
    line.text = "Hello through " + host::Narrow(line.port) + ", the " + ModelName(line.product) + " and a " +
                line.peer_name + "\r\n";
    line.app = CreateThread(nullptr, 0, LoopbackThread, &line, 0, nullptr);
    // A stop signal leaves the application to the unplug, which ends the call it waits in.
    const HANDLE waits[2] = {line.app, stop_->Event()};
    const DWORD woke = line.app ? WaitForMultipleObjects(2, waits, FALSE, kStepTimeoutMs) : WAIT_FAILED;
    if (woke == WAIT_OBJECT_0 + 1 && Stopping()) return false;
    const bool finished = woke == WAIT_OBJECT_0;
    ok = Step(finished, "the application finished") &&
         Step(line.loopback.ok, "the application read its text back through the " + line.peer_name) && ok;
    if (!ok) break;
  }
  return ok;
}

// Does not wait for the threads: JoinApps collects them after the unplug. A failed start is only
// printed, and the other lines still get their application.
void Scenario::StartEchoApps() {
  for (auto& line : lines_) {
    if (!line.app_here) continue;
    line.baud = o_.baud;
    line.app = CreateThread(nullptr, 0, EchoThread, &line, 0, nullptr);
    if (!line.app)
      std::fprintf(stderr, "lynsim: failed: the application on %s did not start\n",
                   host::Narrow(line.port).c_str());
  }
}

bool Scenario::JoinApps() {
  bool ok = true;
  for (auto& line : lines_) {
    if (!line.app) continue;
    ok = WaitForSingleObject(line.app, kStepTimeoutMs) == WAIT_OBJECT_0 && ok;
    CloseHandle(line.app);
    // The null handle marks the line as joined, so a later call skips it.
    line.app = nullptr;
  }
  if (!ok) std::fprintf(stderr, "lynsim: failed: an application did not end after the unplug\n");
  return ok;
}

LineTotals Scenario::Totals() const {
  LineTotals t;
  for (const auto& line : lines_) {
    const LineFigures f = line.counter->Figures();
    const sim::FifoState fifos = line.adapter->Fifos();
    t.out += f.to_peer;
    t.in += f.from_peer;
    t.stops += f.rts_stops + fifos.xoffs_sent;
    t.adapter_lost += fifos.overruns;
    if (o_.paced) {
      const sim::LineState l = line.adapter->Line();
      const double stop = l.stop_bits == 0 ? 1.0 : l.stop_bits == 1 ? 1.5 : 2.0;
      t.capacity += l.baud_exact / (1.0 + l.data_bits + (l.parity ? 1.0 : 0.0) + stop);
    }
  }
  return t;
}

void Scenario::ShowPorts() const {
  for (const auto& line : lines_) {
    if (!line.pty) continue;
    std::string link;
    if (!line.pty->Link().empty()) link = " (link " + line.pty->Link() + ")";
    std::printf("lynsim: %s ends in the pty %s%s\n", host::Narrow(line.port).c_str(),
                line.pty->SlavePath().c_str(), link.c_str());
  }
  std::fflush(stdout);
}

int Scenario::Run() {
  if (!Boot()) return 1;
  std::string error;
  stop_ = StopSignals::Start(&error);
  if (!stop_) {
    std::fprintf(stderr, "lynsim: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<UsbCapture> capture;
  if (!o_.pcap.empty()) {
    capture = UsbCapture::Open(o_.pcap, &error);
    if (!capture) {
      std::fprintf(stderr, "lynsim: cannot capture the bus to %s: %s\n", o_.pcap.c_str(), error.c_str());
      return 1;
    }
    std::printf("lynsim: capturing the bus's transfers to %s\n", o_.pcap.c_str());
  }
  bool ok = MakeLines() && PlugAll();
  if (ok) ShowPorts();
  figures_ = RunFigures();
  if (ok && o_.serve) {
    ok = Serve();
  } else if (ok) {
    if (o_.app == AppKind::kLoopback) ok = RunLoopbackApps();
    if (ok && o_.replug_after_ms) {
      ok = WaitForSingleObject(stop_->Event(), o_.replug_after_ms) == WAIT_TIMEOUT && Replug() &&
           (o_.app != AppKind::kLoopback || RunLoopbackApps());
    }
  }
  // A stop signal cut the run short: what it had not done yet is not a failure, and it stops as
  // serve mode does, keeping everything it was asked to keep.
  const bool stopped = Stopping();
  if (stopped) ok = true;
  const LineTotals totals = Totals();
  ok = UnplugAll() && ok;
  if (capture) {
    std::string why;
    const bool closed = capture->Close(&why);
    ok =
        Step(closed, "capture of " + std::to_string(capture->Records()) + " records written to " + o_.pcap) &&
        ok;
    if (!closed) std::fprintf(stderr, "lynsim: %s\n", why.c_str());
    if (capture->Dropped())
      std::fprintf(stderr, "lynsim: the capture fell behind and lost %llu events\n",
                   static_cast<unsigned long long>(capture->Dropped()));
    capture.reset();
  }
  lines_.clear();
  if (!o_.save_registry.empty()) {
    ok = Step(host::ExportRegFile(o_.save_registry, u"", &error), "registry saved to " + o_.save_registry) &&
         ok;
    if (!error.empty()) std::fprintf(stderr, "lynsim: %s\n", error.c_str());
  }
  if (o_.figures || o_.serve || stopped) std::printf("%s\n", figures_.Final(totals).c_str());
  std::fflush(stdout);
  host::SetDebugEcho(false);
  host::usb::WaitIdle(kStepTimeoutMs);
  const int code = !ok ? 1 : stopped && !o_.serve ? stop_->ExitCode() : 0;
  stop_.reset();
  return code;
}

}  // namespace lynsim
