// The bulk-in reader: received serial data into port 0's transport ring.
#include <cstring>

#include "lynusb.h"

namespace {

constexpr DWORD kChunkBufferSize = 4096;
constexpr DWORD kReadLength = lynex::wire::kBulkTransferMax;

// Removes every NUL byte in place; returns the new count.
DWORD StripNuls(BYTE* Chunk, DWORD Count) {
  DWORD kept = 0;
  for (DWORD i = 0; i < Count; ++i) {
    if (Chunk[i] != 0) Chunk[kept++] = Chunk[i];
  }
  return kept;
}

BOOL Contains(const BYTE* Chunk, DWORD Count, BYTE Value) {
  for (DWORD i = 0; i < Count; ++i) {
    if (Chunk[i] == Value) return TRUE;
  }
  return FALSE;
}

// Record the bit and the pending mark first, then wake the waiter.
void RaiseEvent(UsbFpsPort& Port, DWORD Event) {
  InterlockedOr(&Port.EventFlags, Event);
  InterlockedWrite(&Port.EventPending, TRUE);
  EventModify(Port.CommEvent, EVENT_SET);
}

// Stores what fits at RxHead, wrapping at the end of the ring. Unread bytes are never
// overwritten: what does not fit is dropped and reported as a receive overrun.
void Store(UsbFpsPort& Port, const BYTE* Chunk, DWORD Count) {
  DWORD room = kRxRingSize - 1 - RingCount(&Port);
  if (Count > room) {
    Count = room;
    InterlockedOr(&Port.ErrorFlags, CE_RXOVER);
  }
  DWORD head = Port.RxHead;
  if (head + Count < kRxRingSize) {
    std::memcpy(Port.RxBuffer + head, Chunk, Count);
    Port.RxHead = head + Count;
  } else {
    DWORD first = kRxRingSize - head;
    std::memcpy(Port.RxBuffer + head, Chunk, first);
    std::memcpy(Port.RxBuffer, Chunk + first, Count - first);
    Port.RxHead = Count - first;
  }
}

}  // namespace

DWORD ReaderThreadProc(LPVOID Parameter) {
  UsbFps* device = static_cast<UsbFps*>(Parameter);
  // Without its pipe every read would be refused at once, and without a port record (no serial
  // driver was bound) there is nowhere to deliver to: there is nothing to do.
  if (!device->BulkInPipe || device->PortsReady == 0) return 0;
  UsbFpsPort& port = device->Ports[0];
  BYTE chunk[kChunkBufferSize];
  do {
    // Paused by the serial driver: take nothing more from the adapter until it resumes.
    if (InterlockedRead(&port.RxHold)) WaitForSingleObject(port.ResumeEvent, INFINITE);

    DWORD count = 0;
    DWORD status = USB_NO_ERROR;
    DWORD result = SyncBulkTransfer(device->UsbFuncs, device->BulkInPipe, nullptr, nullptr, kInTransferFlags,
                                    chunk, 0, kReadLength, &count, 0, &status);
    if (result != 0) {
      if (status != USB_NO_ERROR) {
        EnterCriticalSection(&port.RxLock);
        DWORD fill = RingCount(&port);
        LeaveCriticalSection(&port.RxLock);
        if (fill) EventModify(port.DataEvent, EVENT_SET);  // keep the serial driver draining
      }
      ClearStall(device->UsbFuncs, device->BulkInPipe, status);
      PauseIfRunning(device);
      continue;
    }
    if (count > kReadLength) count = kReadLength;
    if (count == 0) {
      PauseIfRunning(device);  // an empty packet is no reason to ask again at once
      continue;
    }

    // The DCB copy belongs to DeviceLock, which is never nested with RxLock.
    EnterCriticalSection(&device->DeviceLock);
    BOOL stripNuls = port.Dcb.fNull;
    BYTE eventChar = static_cast<BYTE>(port.Dcb.EvtChar);
    LeaveCriticalSection(&device->DeviceLock);

    EnterCriticalSection(&port.RxLock);
    if (stripNuls) count = StripNuls(chunk, count);
    DWORD mask = InterlockedRead(&port.WaitMask);
    // Raised for every chunk that arrived, even one that was all NULs.
    if (mask & EV_RXCHAR) RaiseEvent(port, EV_RXCHAR);
    if ((mask & EV_RXFLAG) && Contains(chunk, count, eventChar)) {
      RaiseEvent(port, EV_RXFLAG);
      NKDbgPrintfW(u"EventCHar .....Port %d Len =%d \n", 0, count);
    }
    // The pause came while this read was in flight: the chunk is kept, but reported.
    if (InterlockedRead(&port.RxHold)) InterlockedOr(&port.ErrorFlags, CE_RXOVER);
    Store(port, chunk, count);
    EventModify(port.DataEvent, EVENT_SET);
    LeaveCriticalSection(&port.RxLock);
  } while (IsRunning(device));
  return 0;
}
