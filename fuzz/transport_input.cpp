// What a hostile adapter sends the transport driver: bulk-in chunks and status messages, fed to
// the reader's and the status thread's loops (ReaderThreadProc, StatusThreadProc) through a bus
// stand-in, on the fuzzer's own thread.
//
// Input: an 8-byte header (bit 0 of byte 0: the DCB's NUL stripping; byte 1: the event
// character; bytes 2..5: the wait mask; bytes 6..7: where in the ring the empty ring starts, so
// that a short input wraps it too), then records of [op][length][length bytes]:
//   op & 3 == 0  a bulk-in chunk; bit 2: the bus reports 0xFFFF bytes transferred
//   op & 3 == 1  a status message on the interrupt pipe (reported count: the record's length)
//   op & 3 == 2  the next read of the pipe in bit 2 (0 bulk, 1 interrupt) fails: bit 3 refused
//                by the bus, else completed with the USB status in the first data byte
//   op & 3 == 3  the serial driver: bit 2 takes the first data byte's count from the ring,
//                bit 3 pauses reception, bit 4 resumes it, bit 5 sets a new wait mask
// The bytes the reader stores are checked against a model of the ring: whatever the adapter
// sends, nothing that fits is lost, reordered or changed, and nothing is made up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "host/host.h"
#include "lynusb.h"

namespace {

constexpr DWORD kReadLength = lynex::wire::kBulkTransferMax;
constexpr DWORD kRingCapacity = TRANSPORT_RX_RING_SIZE - 1;

UsbdPipe__* const kBulkPipe = reinterpret_cast<UsbdPipe__*>(uintptr_t{0x1000});
UsbdPipe__* const kIntrPipe = reinterpret_cast<UsbdPipe__*>(uintptr_t{0x2000});

struct Record {
  BYTE op;
  std::vector<BYTE> data;
};

struct Transfer {
  DWORD count = 0;
  DWORD status = USB_NO_ERROR;
};

struct Run {
  UsbFps* device = nullptr;
  std::vector<Record> records;
  size_t bulkCursor = 0;
  size_t intrCursor = 0;
  bool stripNuls = false;
  std::deque<BYTE> expected;  // what the ring must hold
  // The chunk the last read handed the reader, as it saw it (it strips NULs in place), until
  // the model has taken it.
  std::vector<BYTE> lastChunk;
  bool chunkPending = false;
  Transfer transfer;
};
Run g_run;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_transport_input: %s\n", what);
  std::abort();
}

// The model's side of DeliverChunk for the chunk the last read handed over.
void ModelDelivery() {
  if (!g_run.chunkPending) return;
  for (BYTE b : g_run.lastChunk) {
    if (g_run.stripNuls && b == 0) continue;
    if (g_run.expected.size() < kRingCapacity) g_run.expected.push_back(b);
  }
  g_run.chunkPending = false;
}

void Drain(DWORD n) {
  UsbFpsPort& port = g_run.device->Ports[0];
  std::vector<BYTE> got(n ? n : 1);
  DWORD taken = RingTake(&port, got.data(), n);
  DWORD want = n < g_run.expected.size() ? n : static_cast<DWORD>(g_run.expected.size());
  if (taken != want) Fail("the ring gave a count other than what it holds");
  for (DWORD i = 0; i < taken; ++i) {
    if (got[i] != g_run.expected.front()) Fail("the ring gave a byte other than the one stored");
    g_run.expected.pop_front();
  }
}

void SerialDriverStep(const Record& r) {
  UsbFpsPort& port = g_run.device->Ports[0];
  if (r.op & 0x04) Drain(r.data.empty() ? 0 : r.data[0] * 64u);
  if (r.op & 0x08) PauseReception(port);
  if (r.op & 0x10) ResumeReception(port);
  if (r.op & 0x20) {
    DWORD mask = 0;
    if (!r.data.empty()) std::memcpy(&mask, r.data.data(), r.data.size() < 4 ? r.data.size() : 4);
    Set_MaskEvent(g_run.device, 0, mask, TRUE);
  }
}

// The next record that a read of this pipe answers; NULL when the input is used up.
const Record* NextFor(bool intr) {
  size_t& cursor = intr ? g_run.intrCursor : g_run.bulkCursor;
  while (cursor < g_run.records.size()) {
    const Record& r = g_run.records[cursor++];
    BYTE kind = r.op & 3;
    if (kind == 2 && ((r.op & 0x04) != 0) == intr) return &r;
    if (!intr && kind == 0) return &r;
    if (intr && kind == 1) return &r;
    if (!intr && kind == 3) SerialDriverStep(r);
  }
  return nullptr;
}

USB_TRANSFER IssueBulk(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE, LPVOID, DWORD flags, DWORD size,
                       LPVOID buffer, ULONG) {
  const bool intr = pipe == kIntrPipe;
  UsbFpsPort& port = g_run.device->Ports[0];
  if (!intr) {
    ModelDelivery();
    // The serial driver drains the ring as it would, so that the reader never waits for room.
    if (g_run.expected.size() > kRingCapacity - 2 * kReadLength) {
      Drain(static_cast<DWORD>(g_run.expected.size() - (kRingCapacity - 2 * kReadLength)));
    }
  }
  const Record* r = NextFor(intr);
  // A paused reader waits at the top of its next pass until the serial driver resumes it, which
  // it does here: the pause itself (RxHold), not a stored wake-up, is what holds the reader.
  if (!intr && AtomicRead(&port.RxHold)) ResumeReception(port);
  if (!r) {
    AtomicWriteByte(&g_run.device->State, kStateRemoved);  // the loop ends after this pass
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  g_run.transfer = Transfer{};
  if ((r->op & 3) == 2) {
    if (r->op & 0x08) {
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    g_run.transfer.status = r->data.empty() ? USB_STALL_ERROR : r->data[0];
    return reinterpret_cast<USB_TRANSFER>(&g_run.transfer);
  }
  DWORD n = static_cast<DWORD>(r->data.size());
  if (n) std::memcpy(buffer, r->data.data(), n < size ? n : size);
  g_run.transfer.count = ((r->op & 3) == 0 && (r->op & 0x04)) ? 0xFFFF : n;
  // A short read that the bus was not told to accept is an underrun.
  if (!(flags & USB_SHORT_TRANSFER_OK) && n < size) g_run.transfer.status = USB_DATA_UNDERRUN_ERROR;
  if (!intr && g_run.transfer.status == USB_NO_ERROR) {
    DWORD count = g_run.transfer.count > kReadLength ? kReadLength : g_run.transfer.count;
    g_run.lastChunk.assign(static_cast<BYTE*>(buffer), static_cast<BYTE*>(buffer) + count);
    g_run.chunkPending = true;
  }
  return reinterpret_cast<USB_TRANSFER>(&g_run.transfer);
}

BOOL GetStatus(USB_TRANSFER t, LPDWORD transferred, LPDWORD error) {
  auto* transfer = reinterpret_cast<Transfer*>(t);
  if (transferred) *transferred = transfer->count;
  if (error) *error = transfer->status;
  return TRUE;
}
BOOL CloseTransfer(USB_TRANSFER) {
  return TRUE;
}
BOOL ResetPipe(USB_PIPE) {
  return TRUE;
}

USB_FUNCS MakeFuncs() {
  USB_FUNCS f = {};
  f.dwCount = sizeof(USB_FUNCS);
  f.lpIssueBulkTransfer = IssueBulk;
  f.lpGetTransferStatus = GetStatus;
  f.lpCloseTransfer = CloseTransfer;
  f.lpResetPipe = ResetPipe;
  return f;
}
const USB_FUNCS g_funcs = MakeFuncs();

// One record for the whole process: its events and locks are made once, its state set per input.
UsbFps* MakeDevice() {
  auto* d = static_cast<UsbFps*>(LocalAlloc(LPTR, sizeof(UsbFps)));
  d->Signature = kUsbFpsSignature;
  InitializeCriticalSection(&d->DeviceLock);
  d->UsbFuncs = &g_funcs;
  d->BulkInPipe = kBulkPipe;
  d->IntrInPipe = kIntrPipe;
  d->ReleasingEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  d->CallsDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  d->PortCount = 1;
  UsbFpsPort& port = d->Ports[0];
  port.DataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port.CommEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  port.ResumeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port.RoomEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  InitializeCriticalSection(&port.RxLock);
  InitializeCriticalSection(&port.TxLock);
  d->PortsReady = 1;
  return d;
}

void ResetDevice(UsbFps* d, const uint8_t* header) {
  UsbFpsPort& port = d->Ports[0];
  const DWORD start = (header[6] | header[7] << 8) % TRANSPORT_RX_RING_SIZE;
  port.RxHead = start;
  port.RxTail = start;
  for (volatile DWORD* word : {&port.EventFlags, &port.ModemStatus, &port.ErrorFlags, &port.HoldFlags,
                               &port.EventPending, &port.RxHold}) {
    AtomicWrite(word, 0);
  }
  port.MaskChanged = 0;
  port.Opened = TRUE;
  port.Dcb = DCB{};
  port.Dcb.DCBlength = sizeof(DCB);
  port.Dcb.fNull = header[0] & 1;
  port.Dcb.EvtChar = static_cast<char>(header[1]);
  DWORD mask = 0;
  std::memcpy(&mask, header + 2, sizeof(mask));
  port.WaitMask = mask;
  for (HANDLE e : {port.DataEvent, port.CommEvent, port.ResumeEvent, port.RoomEvent}) {
    EventModify(e, EVENT_RESET);
  }
  d->State = kStateRunning;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loops pause 10 ms after a failed or empty read: make that nothing.
  host::SetClockSpeed(1e6);
  g_run.device = MakeDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 8;
  if (size < kHeader) return -1;
  g_run.records.clear();
  for (size_t at = kHeader; at + 2 <= size;) {
    Record r{data[at], {}};
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    r.data.assign(data + at, data + at + n);
    at += n;
    g_run.records.push_back(std::move(r));
  }
  g_run.bulkCursor = g_run.intrCursor = 0;
  g_run.expected.clear();
  g_run.chunkPending = false;
  g_run.stripNuls = data[0] & 1;
  ResetDevice(g_run.device, data);

  ReaderThreadProc(g_run.device);
  ModelDelivery();
  AtomicWriteByte(&g_run.device->State, kStateRunning);
  StatusThreadProc(g_run.device);

  Drain(kRingCapacity);
  if (!g_run.expected.empty()) Fail("bytes stored in the ring could not be taken");
  host::ClearDebugMessages();
  return 0;
}
