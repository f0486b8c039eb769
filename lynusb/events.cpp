// The comm-event handshake of a port: producers record events and wake the waiter, and
// WaitComPortEvent reports them against the mask set through Set_MaskEvent.
//
// The producers (reader, status thread, WriteUsb) hold no lock: each bit is set atomically, and
// EventPending is set before CommEvent is signalled. The waiter resets CommEvent under
// DeviceLock before it looks at EventPending, so no event is lost between its look and its wait.
// Close, release and a new mask change their state under DeviceLock and signal CommEvent too.
#include "lynusb.h"

namespace {

void StopWaitingForMask(UsbFps* Device, UsbFpsPort& Port) {
  EnterCriticalSection(&Device->DeviceLock);
  AtomicWrite(&Port.WaitMask, 0);
  LeaveCriticalSection(&Device->DeviceLock);
}

}  // namespace

void RaiseCommEvent(UsbFpsPort& Port, DWORD Events, DWORD Mask) {
  AtomicOr(&Port.EventFlags, Events);
  if (!(Events & Mask)) return;
  AtomicWrite(&Port.EventPending, TRUE);
  EventModify(Port.CommEvent, EVENT_SET);
}

LYN_EXPORT DWORD Set_MaskEvent(UsbFps* Device, BYTE Port, DWORD Mask, BOOL Set) {
  UsbFpsPort& port = Device->Ports[Port];
  EnterCriticalSection(&Device->DeviceLock);
  DWORD result = 0;
  if (Set) {
    AtomicWrite(&port.EventPending, 0);
    AtomicWrite(&port.EventFlags, 0);
    AtomicWrite(&port.WaitMask, Mask);
    port.MaskChanged = TRUE;
    EventModify(port.CommEvent, EVENT_SET);
  } else {
    result = AtomicRead(&port.WaitMask);
  }
  LeaveCriticalSection(&Device->DeviceLock);
  return result;
}

LYN_EXPORT BOOL WaitComPortEvent(UsbFps* Device, BYTE Port, DWORD* Events) {
  UsbFpsPort& port = Device->Ports[Port];
  if (!EnterCall(Device)) return FALSE;
  // One look under the lock: a close or a new mask that comes after it ends the wait below.
  EnterCriticalSection(&Device->DeviceLock);
  if (!AtomicRead(&port.Opened) || AtomicRead(&port.WaitMask) == 0) {
    AtomicWrite(&port.WaitMask, 0);
    LeaveCriticalSection(&Device->DeviceLock);
    LeaveCall(Device);
    return FALSE;
  }
  port.MaskChanged = FALSE;  // a mask set before the wait began is this wait's own
  LeaveCriticalSection(&Device->DeviceLock);

  for (;;) {
    EnterCriticalSection(&Device->DeviceLock);
    // Reset before looking: whatever is recorded after the look sets the event again. Close,
    // release and a new mask change their state under this lock, so each one is either seen
    // here or wakes the wait below.
    EventModify(port.CommEvent, EVENT_RESET);
    if (Device->Releasing || !AtomicRead(&port.Opened)) {
      AtomicWrite(&port.WaitMask, 0);
      LeaveCriticalSection(&Device->DeviceLock);
      LeaveCall(Device);
      return FALSE;
    }
    if (AtomicRead(&port.EventPending)) {
      DWORD events = AtomicRead(&port.EventFlags) & AtomicRead(&port.WaitMask);
      if (Events) *Events = events;
      AtomicWrite(&port.EventPending, 0);
      LeaveCriticalSection(&Device->DeviceLock);
      break;
    }
    if (port.MaskChanged) {  // a new mask was set during the wait
      AtomicWrite(&port.WaitMask, 0);
      LeaveCriticalSection(&Device->DeviceLock);
      break;
    }
    LeaveCriticalSection(&Device->DeviceLock);
    HANDLE events[] = {port.CommEvent, Device->ReleasingEvent};
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
  BOOL opened = AtomicRead(&port.Opened) ? TRUE : FALSE;
  if (!opened) StopWaitingForMask(Device, port);
  LeaveCall(Device);
  return opened;
}

// The reader takes the event character from the DCB copy; this one is kept for callers that
// still set it, and is not consulted.
LYN_EXPORT void SetEventCHAR(UsbFps* Device, BYTE Character, BYTE Port) {
  EnterCriticalSection(&Device->DeviceLock);
  Device->Ports[Port].EventChar = Character;
  LeaveCriticalSection(&Device->DeviceLock);
}
