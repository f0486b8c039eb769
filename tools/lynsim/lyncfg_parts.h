// The pieces of the utility's scenario (lynsim --lyncfg) that its run, its script, its terminal
// and its pictures share.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "host/ui.h"
#include "platform.h"
#include "stop_signals.h"

namespace lynsim::lyncfg {

using host::ui::ControlInfo;
using host::ui::WindowInfo;

constexpr DWORD kStepMs = 60000;  // platform ms any step may take

std::string Lower(std::string s);
std::string Trim(const std::string& s);
// The text with its line-end characters written "\r" and "\n", as a script writes them.
std::string Visible(const std::u16string& s);
// The interface mode's text: "RS-232" ...
const char* ModeText(BYTE mode);

// The window the user deals with now: the newest shown and enabled window of the process,
// once its thread waits for the user. NULL when the process has ended.
HWND Active(DWORD process);
// Whatever the utility still shows is closed as a user who gives up would (see lyncfg_scenario.cpp).
void CloseAll(DWORD process, bool quiet = true);

// A window on a grid of characters, as the terminal shows it.
std::string TextPicture(const WindowInfo& w);

// The SVG pictures of what the utility showed.
class Pictures {
 public:
  explicit Pictures(std::string dir);
  // Saves the window's picture when it looks different from the last one saved of it.
  void Take(HWND hwnd, bool quiet);
  static bool Save(const std::string& path, const std::string& svg);

 private:
  std::string dir_;
  std::map<HWND, std::string> last_;
  int count_ = 0;
};

class Bench;

// Runs every line of the script on the utility's process; false at the first that fails (with a
// message naming the line).
bool RunScript(std::istream& in, DWORD process, Pictures* pictures, Bench* bench, bool quiet);

// A person drives the utility at the terminal (keys from a pipe too) until it ends, q, the end of
// the input or a stop signal; the utility's exit code. pictures_dir: where p saves ("" for .).
int Interactive(DWORD process, Pictures* pictures, const std::string& pictures_dir, StopSignals& stop);

}  // namespace lynsim::lyncfg
