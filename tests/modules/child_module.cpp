// A module that links another fixture module, as the serial driver links the transport
// driver: loading it alone attaches its dependency first, and the dependency stays attached
// until this module has detached. Its DllMain prints "<name>:DllMain <reason> <handle>
// dependency <attached>" (and a complaint when the dependency is not attached); its exports
// are its own symbols only.
#include "platform.h"

#ifndef CHILD_NAME
#error CHILD_NAME names the module in its messages
#endif

extern "C" int FixtureAttached();  // the dependency's

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  const int dependency = FixtureAttached();
  NKDbgPrintfW(u"%hs:DllMain %d %p dependency %d\n", CHILD_NAME, static_cast<int>(reason), module,
               dependency);
  if (!dependency) NKDbgPrintfW(u"%hs:dependency not attached\n", CHILD_NAME);
#ifdef CHILD_FAIL_ATTACH
  if (reason == DLL_PROCESS_ATTACH) return FALSE;
#endif
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) int ChildProc() {
  return 42 + FixtureAttached();
}
