// A serial driver module that has UsbComAttach but no UsbComDetach:
// liblynusb_com_attach_only.so. The transport driver must not bind a port it could never
// detach, so its UsbComAttach is never to be called.
#include <cstdlib>

#include "transport.h"

LYN_EXPORT BOOL DllMain(HMODULE Module, DWORD Reason, LPVOID Reserved) {
  return TRUE;
}

LYN_EXPORT DWORD_PTR UsbComAttach(UsbFps* Device, DWORD PortIndex, DWORD ProductId) {
  std::abort();
}
