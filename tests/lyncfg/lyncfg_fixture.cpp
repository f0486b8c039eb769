#include "lyncfg_fixture.h"

#include <cstring>

namespace lyncfgtest {
namespace {

const std::u16string kDeviceKey = lynex::kDeviceKey;

}  // namespace

PortSetup Named(DWORD index, DWORD model, std::optional<DWORD> interface) {
  PortSetup s;
  s.index = index;
  s.model = model;
  s.interface = interface;
  return s;
}

PortSetup Unnamed(DWORD model, std::optional<DWORD> interface) {
  PortSetup s;
  s.named = false;
  s.model = model;
  s.interface = interface;
  return s;
}

std::u16string ConfigKey(const std::u16string& port) {
  return u"Drivers\\USB\\ClientDrivers\\LYN_7x0\\CONFIG\\" + port;
}

std::u16string SecondConfigKey(const std::u16string& port) {
  return u"Drivers\\USB\\ClientDrivers\\LYN_USB\\CONFIG\\" + port;
}

std::u16string ActiveKeyPath(int number) {
  std::u16string digits = host::Widen(std::to_string(number));
  // Numbers below 10 get one leading zero: 9 gives Drivers\Active\09, while 10 and 255 keep their
  // own digits.
  return u"Drivers\\Active\\" + std::u16string(number < 10 ? u"0" : u"") + digits;
}

void UtilityTest::SetUp() {
  PlatformTest::SetUp();
  host::SetClockSpeed(kClockSpeed);
  streamfixture::Configure({});
  WriteSz(kDeviceKey, u"Dll", streamfixture::kModuleFile);
  // Read last, so that the baseline already covers whatever the setup above has changed.
  baseline_ = host::GetCounters();
}

void UtilityTest::TearDown() {
  // The utility ends first, so that it is not still running when the ports it lists are
  // deactivated.
  EndUtility();
  streamfixture::Release();
  for (HANDLE d : devices_) DeactivateDevice(d);
  devices_.clear();
  PlatformTest::TearDown();
}

void UtilityTest::EndUtility() {
  // A test that failed half-way leaves the utility waiting for an answer: give it the answers
  // that end it, a bounded number of times.
  for (int round = 0; round < 20 && process_ && host::ui::ProgramRunning(process_); ++round) {
    for (const host::ui::WindowInfo& w : host::ui::TopLevelWindows()) {
      // A window that is disabled is waiting behind another one, so passing over it leads to the
      // window that can take an answer.
      if (w.process != process_ || !w.visible || !w.enabled) continue;
      if (w.kind == host::ui::WindowKind::kMessageBox) {
        host::ui::Answer(w.hwnd, w.buttons.front());
      } else if (w.caption_ok) {
        host::ui::CaptionOk(w.hwnd);
      } else {
        host::ui::Click(w.hwnd, IDC_EXIT);
      }
      // One window per round: the answer may close or open others, so the list has to be fetched
      // again.
      break;
    }
    host::ui::WaitProgramExit(process_, 1000);
  }
  // process_ keeps its value after the exit. A second call, as when a derived TearDown has already
  // called this, skips the loop and asks about the exit again.
  if (process_) {
    EXPECT_TRUE(host::ui::WaitProgramExit(process_, kWait)) << "the utility did not end";
  }
}

Port UtilityTest::AddPort(const PortSetup& setup) {
  // The device manager names the port from the device key's "Prefix" and "Index" when it
  // activates it.
  WriteSz(kDeviceKey, u"Prefix", setup.prefix);
  if (setup.index) {
    WriteDword(kDeviceKey, u"Index", *setup.index);
  } else {
    // The device key is shared by all ports added here, so an index left by the previous one would
    // be asked for again.
    lyntest::DeleteValue(kDeviceKey, u"Index");
  }
  host::devmgr::WithholdLegacyNames(!setup.named);
  Port port;
  port.device = ActivateDevice(kDeviceKey.c_str(), 0x600D);
  // Switched back right after the activation, so that the withheld name affects this port alone.
  host::devmgr::WithholdLegacyNames(false);
  EXPECT_NE(port.device, nullptr) << "ActivateDevice: " << GetLastError();
  if (!port.device) return port;
  devices_.push_back(port.device);
  for (const host::devmgr::Device& d : host::devmgr::Devices())
    if (d.handle == port.device) port.active_key = d.active_key;
  // What the serial driver's COM_Init publishes.
  WriteDword(port.active_key, u"USBPID", setup.model);
  if (setup.interface) WriteDword(port.active_key, u"Interface", *setup.interface);
  if (!setup.name.empty()) WriteSz(port.active_key, u"Name", setup.name);
  // Read back rather than copied from the setup, because without an override the name is the one
  // the device manager chose.
  port.name = ReadSz(port.active_key, u"Name");
  WriteSz(kDeviceKey, u"Prefix", u"COM");
  return port;
}

void UtilityTest::RemovePort(const Port& port) {
  EXPECT_TRUE(DeactivateDevice(port.device));
  // Dropped from the list so that TearDown does not deactivate the same handle a second time.
  devices_.erase(std::remove(devices_.begin(), devices_.end(), port.device), devices_.end());
}

std::u16string UtilityTest::AddActiveKey(int number, const std::u16string& name, DWORD model,
                                         std::optional<DWORD> interface) {
  const std::u16string key = ActiveKeyPath(number);
  WriteSz(key, u"Key", kDeviceKey);
  if (!name.empty()) WriteSz(key, u"Name", name);
  WriteDword(key, u"USBPID", model);
  if (interface) WriteDword(key, u"Interface", *interface);
  return key;
}

void UtilityTest::Start(const std::u16string& command_line) {
  std::string error;
  process_ = host::ui::StartProgram(kProgram, command_line, &error);
  // The assertion leaves this function only. StartAndWait still goes on to WaitMain, which is why
  // the tests stop on a null dialog handle.
  ASSERT_NE(process_, 0u) << error;
}

HWND UtilityTest::WaitMain() {
  HWND main = host::ui::WaitForDialog(kTitle, kWait);
  EXPECT_NE(main, nullptr) << "the main dialog did not appear within " << kWait << " ms";
  return main;
}

HWND UtilityTest::StartAndWait() {
  Start();
  return WaitMain();
}

int UtilityTest::WaitExit() {
  // A code no test expects, so a wait that ends without setting it cannot pass for exit code 0.
  int code = 12345;
  EXPECT_TRUE(host::ui::WaitProgramExit(process_, kWait, &code))
      << "the utility did not end within " << kWait;
  return code;
}

HWND UtilityTest::WaitBox(const std::u16string& caption) {
  HWND box = host::ui::WaitForMessageBox(caption, kWait);
  EXPECT_NE(box, nullptr) << "no message box \"" << host::Narrow(caption) << "\" within " << kWait << " ms";
  return box;
}

host::ui::WindowInfo UtilityTest::Info(HWND hwnd) {
  host::ui::WindowInfo info;
  EXPECT_TRUE(host::ui::GetWindowInfo(hwnd, &info));
  return info;
}

std::u16string UtilityTest::Text(HWND dialog, int id) {
  const host::ui::WindowInfo info = Info(dialog);
  const host::ui::ControlInfo* c = info.Control(id);
  // The marker keeps a missing control apart from one whose text is empty.
  return c ? c->text : u"<no control>";
}

std::vector<std::u16string> UtilityTest::Items(HWND dialog, int id) {
  const host::ui::WindowInfo info = Info(dialog);
  const host::ui::ControlInfo* c = info.Control(id);
  return c ? c->items : std::vector<std::u16string>{u"<no control>"};
}

std::u16string UtilityTest::Selected(HWND dialog, int id) {
  const host::ui::WindowInfo info = Info(dialog);
  const host::ui::ControlInfo* c = info.Control(id);
  if (!c || c->selection < 0 || c->selection >= static_cast<int>(c->items.size())) return u"";
  return c->items[static_cast<size_t>(c->selection)];
}

void UtilityTest::ExpectBox(const std::u16string& caption, const std::u16string& text, int answer) {
  HWND box = WaitBox(caption);
  ASSERT_NE(box, nullptr);
  // The message is compared before the answer, since answering closes the box.
  EXPECT_EQ(host::Narrow(Info(box).message), host::Narrow(text));
  std::string error;
  EXPECT_TRUE(host::ui::Answer(box, answer, &error)) << error;
}

void UtilityTest::Click(HWND dialog, int id) {
  std::string error;
  EXPECT_TRUE(host::ui::Click(dialog, id, &error)) << "click on " << id << ": " << error;
}

void UtilityTest::Select(HWND dialog, int id, const std::u16string& text) {
  std::string error;
  EXPECT_TRUE(host::ui::SelectText(dialog, id, text, &error)) << "select in " << id << ": " << error;
}

std::vector<DWORD> UtilityTest::InterfaceRequests() {
  std::vector<DWORD> values;
  for (const streamfixture::Call& c : streamfixture::CallsOf(streamfixture::Entry::kIOControl)) {
    if (c.code != lynex::IOCTL_LYN_SET_INTERFACE) continue;
    // A request whose input is not exactly four bytes is reported as 0xFFFFFFFF instead of being
    // left out, so it shows up as a wrong value in the comparison.
    DWORD v = 0xFFFFFFFF;
    if (c.in_data.size() == sizeof v) std::memcpy(&v, c.in_data.data(), sizeof v);
    values.push_back(v);
  }
  return values;
}

}  // namespace lyncfgtest
