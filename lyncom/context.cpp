// The port's device context: module entry, binding to an adapter port (UsbComAttach) and its
// removal (UsbComDetach), the power callbacks and the receive-ring count.
//
// UsbComAttach and UsbComDetach run on the transport driver's attach and removal path (a bus
// thread); the device manager calls COM_Init inside ActivateDevice and COM_Deinit inside
// DeactivateDevice on that same thread.
#include "lyncom.h"

// The device's pointers and handles are 4 bytes: the context is then 600 bytes, its critical
// sections the device's 20 bytes each. A field added or a pointer-sized
// field made wider moves this figure, and only the device build, which has 4-byte pointers,
// checks it: mend the figure there on purpose, not to silence it.
static_assert(offsetof(ComDeviceContext, dwSignature) == 0,
              "the signature is checked before anything else is read");
static_assert(sizeof(void*) != 4 || sizeof(ComDeviceContext) == 600,
              "the context's size with 32-bit pointers");

DWORD DebugZoneMask = kZoneError;

namespace {

constexpr DWORD kAfterActivateMs = 500;
constexpr DWORD kAfterDeactivateMs = 100;

void CloseIfSet(HANDLE& hHandle) {
  if (hHandle) CloseHandle(hHandle);
  hHandle = nullptr;
}

HANDLE StartWorker(ComDeviceContext* pContext, LPTHREAD_START_ROUTINE pRoutine) {
  HANDLE hThread = CreateThread(nullptr, 0, pRoutine, pContext, 0, nullptr);
  if (!hThread) {
    NKDbgPrintfW(TEXT("LNYCOM:CreateThread error:%d\n"), GetLastError());
    return nullptr;
  }
  SetThreadPriority(hThread, kWorkerPriority);
  return hThread;
}

// Marks the port removed, releases everything that may wait on it and deregisters it from the
// device manager. The workers end on their next look at the removed bit; they are joined by
// RemoveDeviceContext.
void StopPort(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csOpen);
  BYTE flags = AtomicReadByte(&pContext->bFlags);
  AtomicWriteByte(&pContext->bFlags, static_cast<BYTE>((flags & ~kFlagOpen) | kFlagRemoved));
  EnterCriticalSection(&pContext->csTx);
  // The deactivation below closes a handle still open through COM_Close; with the adapter gone
  // no byte of the last write is left to wait for, so that close must not pause for one.
  pContext->dwTxWritten = 0;
  EnterCriticalSection(&pContext->csRx);
  SetEvent(pContext->hTxKickEvent);
  // No worker step will release these waiters any more: a read without a total time-out, and
  // a write with none (its transmit worker ends without the step that would set the event).
  // The device manager's deactivation below waits for both to return.
  SetEvent(pContext->hRxEvent);
  SetEvent(pContext->hTxDoneEvent);
  LeaveCriticalSection(&pContext->csRx);
  LeaveCriticalSection(&pContext->csTx);
  LeaveCriticalSection(&pContext->csOpen);

  // Also wakes the receive worker, which waits on the transport's data event.
  ComClose(pContext->pUsbFps, pContext->bPortIndex);
  RememberConfigKey(pContext);
  if (!DeactivateDevice(pContext->hDevice)) {
    LYN_ZONE_PRINT(kZoneError, TEXT("LNYCOM:DeActivateDevice error:%d\n"), GetLastError());
  }
}

}  // namespace

DWORD RxRingCount(const ComDeviceContext* pContext) {
  DWORD write = AtomicRead(&pContext->dwRxWrite);
  DWORD read = AtomicRead(&pContext->dwRxRead);
  return write >= read ? write - read : pContext->dwRxSize - read + write;
}

BOOL RxMoreThanThreeQuarters(const ComDeviceContext* pContext) {
  return RxRingCount(pContext) * 4 > pContext->dwRxSize * 3;
}

BOOL RxLessThanHalf(const ComDeviceContext* pContext) {
  return RxRingCount(pContext) * 2 < pContext->dwRxSize;
}

COMMTIMEOUTS CurrentTimeouts(ComDeviceContext* pContext) {
  EnterCriticalSection(&pContext->csTimeouts);
  const COMMTIMEOUTS timeouts = pContext->CommTimeouts;
  LeaveCriticalSection(&pContext->csTimeouts);
  return timeouts;
}

void StoreTimeouts(ComDeviceContext* pContext, const COMMTIMEOUTS& timeouts) {
  EnterCriticalSection(&pContext->csTimeouts);
  pContext->CommTimeouts = timeouts;
  LeaveCriticalSection(&pContext->csTimeouts);
}

DWORD TotalTimeout(DWORD dwMultiplier, DWORD dwLength, DWORD dwConstant) {
  const ULONGLONG total = static_cast<ULONGLONG>(dwMultiplier) * dwLength + dwConstant;
  // INFINITE itself would turn a very long limit into none.
  constexpr ULONGLONG kLongest = MAXDWORD - 1;
  return static_cast<DWORD>(total < kLongest ? total : kLongest);
}

BOOL IsOpen(const ComDeviceContext* pContext) {
  return (AtomicReadByte(&pContext->bFlags) & kFlagOpen) != 0;
}

BOOL IsRemoved(const ComDeviceContext* pContext) {
  return (AtomicReadByte(&pContext->bFlags) & kFlagRemoved) != 0;
}

void RemoveDeviceContext(ComDeviceContext* pContext) {
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:==>RemoveDeviceContext COM:%d\n"),
                 pContext ? static_cast<signed char>(pContext->bPortIndex) : 0);
  if (!pContext || pContext->dwSignature != kComSignature) {
    LYN_ZONE_PRINT(kZoneError, TEXT("LNYCOM:Invalid Parameter\n"));
    return;
  }
  if (IsOpen(pContext)) {
    LYN_ZONE_PRINT(kZoneError, TEXT("LNYCOM:RemoveDeviceContext on open device!\n"));
    return;
  }
  // Threads first: they use the events, the ring and the locks.
  if (pContext->hRxThread) WaitForSingleObject(pContext->hRxThread, INFINITE);
  CloseIfSet(pContext->hRxThread);
  if (pContext->hTxThread) WaitForSingleObject(pContext->hTxThread, INFINITE);
  CloseIfSet(pContext->hTxThread);
  CloseIfSet(pContext->hRxEvent);
  CloseIfSet(pContext->hTxKickEvent);
  CloseIfSet(pContext->hTxDoneEvent);
  if (pContext->pRxBuf) LocalFree(pContext->pRxBuf);
  pContext->pRxBuf = nullptr;
  DeleteCriticalSection(&pContext->csOpen);
  DeleteCriticalSection(&pContext->csRead);
  DeleteCriticalSection(&pContext->csWrite);
  DeleteCriticalSection(&pContext->csRx);
  DeleteCriticalSection(&pContext->csTx);
  DeleteCriticalSection(&pContext->csConfig);
  DeleteCriticalSection(&pContext->csTimeouts);
  DeleteCriticalSection(&pContext->csSession);
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:<==RemoveDeviceContext COM:%d\n"),
                 static_cast<signed char>(pContext->bPortIndex));
  pContext->dwSignature = 0;
  LocalFree(pContext);
}

LYN_EXPORT BOOL DllMain(HMODULE hModule, DWORD dwReason, LPVOID pReserved) {
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:==>DllMain==\n"));
  if (dwReason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(hModule);
    InitializeCriticalSection(&csPortRecords);
  } else if (dwReason == DLL_PROCESS_DETACH) {
    DeleteCriticalSection(&csPortRecords);
  }
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:<==DllMain==\n"));
  return TRUE;
}

LYN_EXPORT DWORD_PTR UsbComAttach(UsbFps* pUsbFps, DWORD dwPort, DWORD dwProductId) {
  NKDbgPrintfW(TEXT("LNYCOM:==>UsbComAttach\n"));
  const BYTE port = static_cast<BYTE>(dwPort);
  auto* pContext = static_cast<ComDeviceContext*>(LocalAlloc(LPTR, sizeof(ComDeviceContext)));
  BOOL failed = FALSE;
  if (!pContext) {
    NKDbgPrintfW(TEXT("LNYCOM:LocalAlloc error:%d\n"), GetLastError());
    failed = TRUE;
  } else {
    pContext->dwSignature = kComSignature;
    pContext->bPortIndex = port;
    pContext->pUsbFps = pUsbFps;
    pContext->wProductId = static_cast<WORD>(dwProductId);
    InitializeCriticalSection(&pContext->csOpen);
    InitializeCriticalSection(&pContext->csRead);
    InitializeCriticalSection(&pContext->csWrite);
    InitializeCriticalSection(&pContext->csRx);
    InitializeCriticalSection(&pContext->csTx);
    InitializeCriticalSection(&pContext->csConfig);
    InitializeCriticalSection(&pContext->csTimeouts);
    InitializeCriticalSection(&pContext->csSession);

    pContext->dwRxSize = kComRxRingSize;
    pContext->pRxBuf = static_cast<BYTE*>(LocalAlloc(LPTR, kComRxRingSize));
    if (!pContext->pRxBuf) failed = TRUE;
  }
  if (!failed) {
    pContext->hRxEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (pContext->hRxEvent) pContext->hTxKickEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (pContext->hTxKickEvent) pContext->hTxDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!pContext->hTxDoneEvent) {
      NKDbgPrintfW(TEXT("CreateEvent error:%d\n"), GetLastError());
      failed = TRUE;
    }
  }
  if (!failed) {
    // COM_Init runs inside; it finds the context through the active key's "ClientInfo".
    pContext->hDevice = ActivateDevice(lynex::kDeviceKey, reinterpret_cast<DWORD_PTR>(pContext));
    if (!pContext->hDevice) {
      NKDbgPrintfW(TEXT("LNYCOM:ActivateDevice error:%d\n"), GetLastError());
      failed = TRUE;
    } else {
      AtomicWrite(&pContext->dwRxRead, 0);
      AtomicWrite(&pContext->dwRxWrite, 0);
    }
  }
  Sleep(kAfterActivateMs);

  if (!failed) {
    pContext->hRxThread = StartWorker(pContext, ReceiveWorker);
    if (pContext->hRxThread) pContext->hTxThread = StartWorker(pContext, TransmitWorker);
    // The port is registered and initialised already: undo that as a removal would, which
    // also stops the receive worker if it did start.
    if (!pContext->hTxThread) {
      StopPort(pContext);
      failed = TRUE;
    }
  }
  if (failed && pContext) {
    RemoveDeviceContext(pContext);
    pContext = nullptr;
  }
  NKDbgPrintfW(TEXT("LNYCOM:<==UsbComAttach COM:%d\n"), static_cast<signed char>(port));
  return reinterpret_cast<DWORD_PTR>(pContext);
}

LYN_EXPORT BOOL UsbComDetach(DWORD_PTR hContext) {
  auto* pContext = reinterpret_cast<ComDeviceContext*>(hContext);
  const int port = pContext ? static_cast<signed char>(pContext->bPortIndex) : 0;
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:==>UsbComDeAttach COM:%d\n"), port);
  if (pContext && pContext->dwSignature == kComSignature) {
    StopPort(pContext);
    Sleep(kAfterDeactivateMs);
  }
  RemoveDeviceContext(pContext);
  LYN_ZONE_PRINT(kZoneFunction, TEXT("LNYCOM:<==UsbComDeAttach COM:%d\n"), port);
  return TRUE;
}

LYN_EXPORT BOOL COM_PowerUp(DWORD_PTR hContext) {
  NKDbgPrintfW(TEXT("L7x0 Power Up\n"));
  return 1;
}

LYN_EXPORT BOOL COM_PowerDown(DWORD_PTR hContext) {
  NKDbgPrintfW(TEXT("L7x0 Power Down\n"));
  return 1;
}
