// A module for the loader's tests. Its DllMain prints every call to the debug capture as
// "<name>:DllMain <reason> <handle>" so that a test can read the calls in order; the build
// gives each copy its name and behaviour.
#include "platform.h"

#ifndef FIXTURE_NAME
#error FIXTURE_NAME names the module in its messages
#endif

namespace {
// Set between this copy's attach and detach; module state is lost with an unload, so it
// tells a test whether the module it holds has been attached.
int attached = 0;
HMODULE nested = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  NKDbgPrintfW(u"%hs:DllMain %d %p\n", FIXTURE_NAME, static_cast<int>(reason), module);
#ifdef FIXTURE_SLOW
  Sleep(FIXTURE_SLOW);  // widens the window in which another thread loads or frees it
#endif
  if (reason == DLL_PROCESS_ATTACH) {
    if (attached) NKDbgPrintfW(u"%hs:attached twice\n", FIXTURE_NAME);
    if (!DisableThreadLibraryCalls(module))
      NKDbgPrintfW(u"%hs:DisableThreadLibraryCalls failed\n", FIXTURE_NAME);
#ifdef FIXTURE_NESTED
    nested = LoadLibraryW(FIXTURE_NESTED);
    if (!nested) NKDbgPrintfW(u"%hs:nested load failed\n", FIXTURE_NAME);
#endif
#ifdef FIXTURE_FAIL_ATTACH
    return FALSE;
#endif
    attached = 1;
  } else if (reason == DLL_PROCESS_DETACH) {
    if (nested) FreeLibrary(nested);
    nested = nullptr;
    attached = 0;
  }
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) int FixtureAttached() {
  return attached;
}
