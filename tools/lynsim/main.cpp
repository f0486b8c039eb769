// lynsim: boots the simulated device's platform and runs a scenario on it.
#include <cstdio>
#include <string>

#include "host/host.h"

int main(int argc, char** argv) {
  std::string reg = std::string(LYN_SOURCE_DIR) + "/platform.reg";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--registry" && i + 1 < argc) reg = argv[++i];
  }
  host::Reset();
  std::string error;
  if (!host::ImportRegFile(reg, &error)) {
    std::fprintf(stderr, "lynsim: cannot load %s: %s\n", reg.c_str(), error.c_str());
    return 1;
  }
  std::printf("lynsim: platform booted from %s\n", reg.c_str());
  std::printf("%s", host::ExportRegText().c_str());
  return 0;
}
