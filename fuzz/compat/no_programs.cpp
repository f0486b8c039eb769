// The fuzzing build's platform has no window system (platform/CMakeLists.txt), and with it no
// programs: no module is a program's private copy.
#include <string>

#include "internal/plat.h"

namespace plat {

bool ProgramFileName(HMODULE, std::string*) {
  return false;
}

}  // namespace plat
