// Kernel services: events, waits, threads, critical sections, interlocked operations, local
// memory, the clock, last error, modules, caller memory and debug output.
#pragma once

#include <cstdarg>

#include "pl/types.h"

extern "C" {

// ---- waits and events ------------------------------------------------------------------
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

// Named events are shared by name: a second CreateEventW with the same name returns a new
// handle to the same object and sets the last error to ERROR_ALREADY_EXISTS.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL EventModify(HANDLE hEvent, DWORD func);
// The platform's kernel exports only EventModify; these three are its header's inline forms.
inline BOOL SetEvent(HANDLE hEvent) {
  return EventModify(hEvent, EVENT_SET);
}
inline BOOL ResetEvent(HANDLE hEvent) {
  return EventModify(hEvent, EVENT_RESET);
}
inline BOOL PulseEvent(HANDLE hEvent) {
  return EventModify(hEvent, EVENT_PULSE);
}
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Waits for any one of the objects (the platform supports only bWaitAll FALSE).
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// Drops the caller's reference; an object stays alive while another thread waits on it.
BOOL CloseHandle(HANDLE hObject);

// ---- threads ---------------------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u

// The platform's eight priority levels, 0 highest.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// The handle is waitable: a wait on it ends when the thread has returned. A routine that
// returns while its thread holds a critical section is a fatal host error.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetCurrentThreadId();

// ---- critical sections (re-entrant) ----------------------------------------------------
// On the host, misuse is a fatal error (a message naming the caller's file and line, the call and the
// section, then an abort), since on the device it is undefined and here it would pass quietly:
// entering, leaving or deleting a section that was never initialised or has been deleted, or
// a copy of one; leaving a section the thread does not own; deleting a section that is held
// (also by the caller) or that another thread is waiting to enter; initialising a section
// again before deleting it; freeing (LocalFree) a block that holds a section not yet deleted;
// a thread routine returning while its thread still holds a section. A section that another
// thread has left may be deleted as soon as the caller has entered and left it after them.
struct CRITICAL_SECTION {
  void* Impl;         // the host lock, created by InitializeCriticalSection
  DWORD OwnerThread;  // thread id of the owner, 0 when free
  DWORD LockCount;    // recursion depth of the owner
  DWORD State;        // the kernel's mark of a live or a deleted section; anything else: never initialised
  LONG Callers;       // threads inside an enter of the section, so that a delete under them is caught
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
static_assert(sizeof(void*) != 4 || sizeof(CRITICAL_SECTION) == 20,
              "the device's record is five 32-bit words");

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- interlocked operations (sequentially consistent) ----------------------------------
inline LONG InterlockedIncrement(LONG volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- local memory ----------------------------------------------------------------------
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success, the block itself on failure (a block LocalAlloc did not give, or
// one freed already: last error ERROR_INVALID_HANDLE). Freeing a block that still holds a
// critical section is a fatal host error: the section must be deleted first.
HLOCAL LocalFree(HLOCAL hMem);

// ---- time ------------------------------------------------------------------------------
// Both run on the platform's one clock, whose speed is a host setting.
void Sleep(DWORD dwMilliseconds);
// Milliseconds in a 32-bit counter that wraps from 0xFFFFFFFF to 0 (every 49.7 days): a
// time-out compares the unsigned difference now - start with its length, never two tick
// counts with each other.
DWORD GetTickCount();

// ---- last error (per thread) -----------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// ---- modules ---------------------------------------------------------------------------
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Loads a module by file name from the module directory and calls its exported
// `DllMain` (HMODULE, DWORD reason, LPVOID) with DLL_PROCESS_ATTACH on the first load;
// FreeLibrary calls it with DLL_PROCESS_DETACH on the last release. A module that links other
// modules (they lie in its own directory or the module directory) holds one reference on each
// from before its attach until after its detach, so loading it alone attaches them first, and
// they stay attached while it is loaded: a FreeLibrary that would give back more than the
// caller's own references fails with ERROR_INVALID_HANDLE.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
#define GetProcAddress GetProcAddressW
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
// hModule NULL names the running program.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// ---- caller memory ---------------------------------------------------------------------
// Nonzero when any byte of the range cannot be read (or written); never faults.
BOOL IsBadReadPtr(const void* lp, UINT_PTR ucb);
BOOL IsBadWritePtr(void* lp, UINT_PTR ucb);
// Copies cbSize bytes; FALSE (and nothing guaranteed about pDest) when either side faults.
BOOL CeSafeCopyMemory(LPVOID pDest, LPCVOID pSrc, DWORD cbSize);

#define ARG_I_PTR 0x1u
#define ARG_O_PTR 0x2u
#define ARG_IO_PTR (ARG_I_PTR | ARG_O_PTR)
// Makes a caller's buffer usable from another thread for as long as the driver keeps it.
HRESULT CeAllocAsynchronousBuffer(PVOID* ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                  DWORD ArgumentDescriptor);
HRESULT CeFreeAsynchronousBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                 DWORD ArgumentDescriptor);

// ---- debug output ----------------------------------------------------------------------
// Formats like wsprintfW (at most 1023 characters of text) and appends the message to the
// platform's debug capture.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

}  // extern "C"
