// The transport ring of a port: the reader stores at RxHead, ReadUsb takes at RxTail, and
// ComOpen empties it. Equal indices mean empty, so it holds at most kRxRingSize - 1 bytes.
#include "lynusb.h"

DWORD RingCount(const UsbFpsPort* Port) {
  return Port->RxHead >= Port->RxTail ? Port->RxHead - Port->RxTail
                                      : Port->RxHead + kRxRingSize - Port->RxTail;
}

void RingStore(UsbFpsPort* Port, const BYTE* Data, DWORD Count) {
  DWORD room = kRxRingSize - 1 - RingCount(Port);
  if (Count > room) {
    Count = room;
    AtomicOr(&Port->ErrorFlags, CE_RXOVER);
  }
  DWORD head = Port->RxHead;
  if (head + Count < kRxRingSize) {
    memcpy(Port->RxBuffer + head, Data, Count);
    Port->RxHead = head + Count;
  } else {
    DWORD first = kRxRingSize - head;
    memcpy(Port->RxBuffer + head, Data, first);
    memcpy(Port->RxBuffer, Data + first, Count - first);
    Port->RxHead = Count - first;
  }
}

// The lock is taken per stretch, so that the reader is not kept waiting for a long copy.
DWORD RingTake(UsbFpsPort* Port, BYTE* Buffer, DWORD Length) {
  DWORD copied = 0;
  while (copied < Length) {
    EnterCriticalSection(&Port->RxLock);
    DWORD n = Length - copied;
    DWORD fill = RingCount(Port);
    DWORD toEnd = kRxRingSize - Port->RxTail;
    if (fill < n) n = fill;
    if (toEnd < n) n = toEnd;
    if (n == 0) {
      LeaveCriticalSection(&Port->RxLock);
      break;
    }
    memcpy(Buffer + copied, Port->RxBuffer + Port->RxTail, n);
    Port->RxTail = (Port->RxTail + n) % kRxRingSize;
    LeaveCriticalSection(&Port->RxLock);
    copied += n;
  }
  return copied;
}

void RingReset(UsbFpsPort* Port) {
  EnterCriticalSection(&Port->RxLock);
  Port->RxHead = 0;
  Port->RxTail = 0;
  LeaveCriticalSection(&Port->RxLock);
}

DWORD RingFill(UsbFpsPort* Port) {
  EnterCriticalSection(&Port->RxLock);
  DWORD fill = RingCount(Port);
  LeaveCriticalSection(&Port->RxLock);
  return fill;
}
