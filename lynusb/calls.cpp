// The count of callers inside the driver that may block there (comm-event and data waits,
// writes, device commands), so that the release never frees the record under one of them.
#include "lynusb.h"

BOOL EnterCall(UsbFps* Device) {
  EnterCriticalSection(&Device->DeviceLock);
  BOOL ok = !Device->Releasing;
  if (ok) ++Device->ActiveCalls;
  LeaveCriticalSection(&Device->DeviceLock);
  return ok;
}

// After the lock is left the caller no longer touches the record, which the release may then
// free at once.
void LeaveCall(UsbFps* Device) {
  EnterCriticalSection(&Device->DeviceLock);
  if (--Device->ActiveCalls == 0 && Device->Releasing) EventModify(Device->CallsDoneEvent, EVENT_SET);
  LeaveCriticalSection(&Device->DeviceLock);
}

void WaitForCallers(UsbFps* Device) {
  EnterCriticalSection(&Device->DeviceLock);
  Device->Releasing = TRUE;  // from now on no call enters
  if (Device->ReleasingEvent) EventModify(Device->ReleasingEvent, EVENT_SET);
  for (;;) {
    DWORD active = Device->ActiveCalls;
    LeaveCriticalSection(&Device->DeviceLock);
    if (!active || !Device->CallsDoneEvent) return;
    WaitForSingleObject(Device->CallsDoneEvent, INFINITE);
    // The last caller sets the event inside the lock: once this thread has the lock again, that
    // caller has left it and touches the record no more.
    EnterCriticalSection(&Device->DeviceLock);
  }
}
