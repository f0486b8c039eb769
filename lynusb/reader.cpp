// The bulk-in reader: received serial data into port 0's transport ring, and the pause and
// resume of reception that the serial driver's flow control asks for with the hold request.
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

// The receive rules for one chunk that arrived: the DCB's NUL stripping, the receive comm
// events, the overrun of a paused port, and the store into the ring.
void DeliverChunk(UsbFps* Device, UsbFpsPort& Port, BYTE* Chunk, DWORD Count) {
  // The DCB copy belongs to DeviceLock, which is never nested with RxLock.
  EnterCriticalSection(&Device->DeviceLock);
  BOOL stripNuls = Port.Dcb.fNull;
  BYTE eventChar = static_cast<BYTE>(Port.Dcb.EvtChar);
  LeaveCriticalSection(&Device->DeviceLock);

  EnterCriticalSection(&Port.RxLock);
  if (stripNuls) Count = StripNuls(Chunk, Count);
  DWORD mask = AtomicRead(&Port.WaitMask);
  // Raised for every chunk that arrived, even one that was all NULs.
  if (mask & EV_RXCHAR) RaiseCommEvent(Port, EV_RXCHAR, mask);
  if ((mask & EV_RXFLAG) && Contains(Chunk, Count, eventChar)) {
    RaiseCommEvent(Port, EV_RXFLAG, mask);
    NKDbgPrintfW(TEXT("EventCHar .....Port %d Len =%d \n"), 0, Count);
  }
  // The pause came while this read was in flight: the chunk is kept, but reported.
  if (AtomicRead(&Port.RxHold)) AtomicOr(&Port.ErrorFlags, CE_RXOVER);
  RingStore(&Port, Chunk, Count);
  EventModify(Port.DataEvent, EVENT_SET);
  LeaveCriticalSection(&Port.RxLock);
}

}  // namespace

void PauseReception(UsbFpsPort& Port) {
  AtomicWrite(&Port.RxHold, TRUE);
}

// A resume that finds the reader not waiting stays stored in the auto-reset event and lets its
// next wait pass at once.
void ResumeReception(UsbFpsPort& Port) {
  AtomicWrite(&Port.RxHold, FALSE);
  EventModify(Port.ResumeEvent, EVENT_SET);
}

DWORD ReaderThreadProc(LPVOID Parameter) {
  UsbFps* device = static_cast<UsbFps*>(Parameter);
  // Without its pipe every read would be refused at once, and without a port record (no serial
  // driver was bound) there is nowhere to deliver to: there is nothing to do.
  if (!device->BulkInPipe || device->PortsReady == 0) return 0;
  UsbFpsPort& port = device->Ports[0];
  BYTE chunk[kChunkBufferSize];
  do {
    // Paused by the serial driver: take nothing more from the adapter until it resumes.
    if (AtomicRead(&port.RxHold)) WaitForSingleObject(port.ResumeEvent, INFINITE);
    // What the ring cannot hold stays in the adapter, whose own flow control then holds the
    // line: a reader that read it anyway could only drop it. The serial driver drains the ring
    // unless it holds data back on purpose.
    while (IsRunning(device) && kRxRingSize - 1 - RingFill(&port) < kReadLength) {
      WaitForSingleObject(port.RoomEvent, INFINITE);
    }

    DWORD count = 0;
    DWORD status = USB_NO_ERROR;
    DWORD result = SyncBulkTransfer(device->UsbFuncs, device->BulkInPipe, nullptr, nullptr, kInTransferFlags,
                                    chunk, 0, kReadLength, &count, 0, &status);
    if (result != 0) {
      // Keep the serial driver draining what is left.
      if (status != USB_NO_ERROR && RingFill(&port)) EventModify(port.DataEvent, EVENT_SET);
      ClearStall(device->UsbFuncs, device->BulkInPipe, status);
      PauseIfRunning(device);
      continue;
    }
    if (count > kReadLength) count = kReadLength;
    if (count == 0) {
      PauseIfRunning(device);  // an empty packet is no reason to ask again at once
      continue;
    }
    DeliverChunk(device, port, chunk, count);
  } while (IsRunning(device));
  return 0;
}
