// The utility's tests: a fresh platform whose serial driver is the device manager's fixture
// stream driver, ports activated on the serial driver's device key with the values the serial
// driver would publish, and the utility run as a process and used through the automation
// interface.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "host/devmgr.h"
#include "host/ui.h"
#include "lynex.h"
#include "platform.h"
#include "registry.h"
#include "resource.h"
#include "stream_fixture.h"

namespace lyncfgtest {

constexpr DWORD kWait = 60000;  // platform ms for any bounded wait
// The utility waits 3 s while it starts; the tests let platform time run faster.
constexpr double kClockSpeed = 20.0;
inline constexpr char16_t kProgram[] = u"lyncfg.exe";
inline constexpr char16_t kTitle[] = u"Lynex Configuration Utility";
inline constexpr DWORD kLynex720 = lynex::kLynex720;
inline constexpr DWORD kLynex740 = lynex::kLynex740;
inline constexpr DWORD kLynex760 = lynex::kLynex760;
inline constexpr DWORD kLynex760I = lynex::kLynex760I;

// One port of the serial driver, as the device manager and the serial driver leave it.
struct PortSetup {
  DWORD model = kLynex760;
  std::optional<DWORD> interface = 0;  // the active key's "Interface"; none when empty
  std::optional<DWORD> index;          // the device manager's index; else the lowest free one
  bool named = true;                   // false: the device manager gives it no legacy name
  std::u16string prefix = u"COM";
  std::u16string name;  // when set, rewrites the active key's "Name"
};

// A port the device manager names COM<index>: (or <prefix><index>:).
PortSetup Named(DWORD index, DWORD model = kLynex760, std::optional<DWORD> interface = 0);
// A port the device manager gives no legacy name.
PortSetup Unnamed(DWORD model = kLynex760, std::optional<DWORD> interface = 0);

struct Port {
  HANDLE device = nullptr;
  std::u16string active_key;
  std::u16string name;  // the active key's "Name" once set up, empty for none
};

using lyntest::KeyExists;
using lyntest::ReadDword;
using lyntest::ReadSz;
using lyntest::WriteDword;
using lyntest::WriteSz;
std::u16string ConfigKey(const std::u16string& port);  // Drivers\USB\ClientDrivers\LYN_7x0\CONFIG\<port>
std::u16string SecondConfigKey(const std::u16string& port);  // ...\LYN_USB\CONFIG\<port>
std::u16string ActiveKeyPath(int number);

class UtilityTest : public lyntest::PlatformTest {
 protected:
  // Fresh platform at kClockSpeed, the fixture stream driver as the serial driver's module.
  void SetUp() override;
  // The utility is ended if it still runs (every box answered), the ports are deactivated.
  void TearDown() override;
  // Ends the utility if it still runs, answering whatever it shows.
  void EndUtility();

  Port AddPort(const PortSetup& setup);
  void RemovePort(const Port& port);
  // An active key of the serial driver that no device stands behind (for discovery alone).
  std::u16string AddActiveKey(int number, const std::u16string& name, DWORD model,
                              std::optional<DWORD> interface);

  void Start(const std::u16string& command_line = u"");
  HWND WaitMain();
  // Starts the utility and waits for its main dialog.
  HWND StartAndWait();
  int WaitExit();
  // The message box the utility shows (any caption when empty).
  HWND WaitBox(const std::u16string& caption = u"");
  host::ui::WindowInfo Info(HWND hwnd);
  std::u16string Text(HWND dialog, int id);
  std::vector<std::u16string> Items(HWND dialog, int id);
  // The selected item's text, empty when none.
  std::u16string Selected(HWND dialog, int id);
  // Answers the box, expecting its text.
  void ExpectBox(const std::u16string& caption, const std::u16string& text, int answer = IDOK);

  void Click(HWND dialog, int id);
  void Select(HWND dialog, int id, const std::u16string& text);
  // The values of IOCTL_LYN_SET_INTERFACE requests the driver received.
  std::vector<DWORD> InterfaceRequests();

  DWORD process_ = 0;
  std::vector<HANDLE> devices_;
};

}  // namespace lyncfgtest
