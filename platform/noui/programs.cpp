// The platform without its window system (the fuzzing build's, platform/CMakeLists.txt) has no
// programs: no module is a program's private copy.
#include <string>

#include "internal/plat.h"

namespace plat {

bool ProgramFileName(HMODULE, std::string*) {
  return false;
}

}  // namespace plat
