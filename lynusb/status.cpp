// The status thread: line- and modem-status messages from the interrupt pipe into port 0.
#include "lynusb.h"

namespace {

using namespace lynex::wire;

// Line-status bits of the message and the error bits they map to.
struct LineBit {
  BYTE Value;
  BYTE Mapped;
};
constexpr LineBit kLineBits[] = {
    {kLineOverrun, CE_OVERRUN},
    {kLineParity, CE_RXPARITY},
    {kLineFraming, CE_FRAME},
    {kLineBreak, CE_BREAK},
    {0x10, 0x01},
    {0x20, 0x20},
};

void OnModemStatus(UsbFpsPort& Port, BYTE m) {
  DWORD changed = (AtomicRead(&Port.ModemStatus) ^ m) & 0xFF;
  DWORD events = 0;
  if (changed & kModemCts) events |= EV_CTS;
  if (changed & kModemDsr) events |= EV_DSR;
  if (changed & kModemDcd) events |= EV_RLSD;
  // CTS off is latched until the hold flags are read; DSR and DCD follow the line.
  if (!(m & kModemCts)) AtomicOr(&Port.HoldFlags, kHoldCtsOff);
  if (m & kModemDsr) {
    AtomicAnd(&Port.HoldFlags, ~kHoldDsrOff);
  } else {
    AtomicOr(&Port.HoldFlags, kHoldDsrOff);
  }
  if (m & kModemDcd) {
    AtomicAnd(&Port.HoldFlags, ~kHoldRlsdOff);
  } else {
    AtomicOr(&Port.HoldFlags, kHoldRlsdOff);
  }
  // Stored before the event is raised, so that a waiter it wakes reads the lines as they now are.
  AtomicWrite(&Port.ModemStatus, m);
  if (events) RaiseCommEvent(Port, events, AtomicRead(&Port.WaitMask));
}

void OnLineStatus(UsbFpsPort& Port, BYTE l) {
  BYTE mapped = MapLineStatus(l);
  DWORD mask = AtomicRead(&Port.WaitMask);
  if (mapped & CE_BREAK) {
    AtomicOr(&Port.ErrorFlags, CE_BREAK);
    // The hold bit is recorded before the event wakes a waiter.
    if (mask & EV_BREAK) {
      AtomicOr(&Port.HoldFlags, kHoldBreak);
    } else {
      AtomicAnd(&Port.HoldFlags, ~kHoldBreak);
    }
    RaiseCommEvent(Port, EV_BREAK, mask);
  }
  if (mapped & CE_FRAME) AtomicOr(&Port.ErrorFlags, CE_FRAME);
  if (mapped & CE_RXPARITY) AtomicOr(&Port.ErrorFlags, CE_RXPARITY);
  if (mapped & CE_OVERRUN) {
    NKDbgPrintfW(TEXT("Buffer Over Run \n"));
    AtomicOr(&Port.ErrorFlags, CE_OVERRUN);
  }
  // Errors still unread from earlier messages (and the reader's overruns) count too.
  if (AtomicRead(&Port.ErrorFlags) != 0 && (mask & EV_ERR)) RaiseCommEvent(Port, EV_ERR, mask);
}

}  // namespace

BYTE MapLineStatus(BYTE LineStatus) {
  BYTE mapped = 0;
  for (const LineBit& b : kLineBits) {
    if (LineStatus & b.Value) mapped |= b.Mapped;
  }
  return mapped;
}

DWORD StatusThreadProc(LPVOID Parameter) {
  UsbFps* device = static_cast<UsbFps*>(Parameter);
  // Without its pipe every read would be refused at once, and without a port record (no serial
  // driver was bound) there is nowhere to deliver to: there is nothing to do.
  if (!device->IntrInPipe || device->PortsReady == 0) return 0;
  UsbFpsPort& port = device->Ports[0];
  BYTE message[kStatusMessageSize] = {};
  do {
    DWORD count = 0;
    DWORD status = USB_NO_ERROR;
    DWORD result = SyncBulkTransfer(device->UsbFuncs, device->IntrInPipe, nullptr, nullptr, kInTransferFlags,
                                    message, 0, kStatusMessageSize, &count, 0, &status);
    if (result != 0) {
      ClearStall(device->UsbFuncs, device->IntrInPipe, status);
      PauseIfRunning(device);
      continue;
    }
    // A short message has no value byte of its own: acting on it would use a stale one. It
    // delivered nothing, so the thread pauses as after a failed read.
    if (count < kStatusMessageSize) {
      PauseIfRunning(device);
      continue;
    }
    switch (message[0] & kStatusTypeMask) {
      case kTypeModemStatus: OnModemStatus(port, message[1]); break;
      case kTypeLineStatus: OnLineStatus(port, message[1]); break;
      default: break;
    }
  } while (IsRunning(device));
  return 0;
}
