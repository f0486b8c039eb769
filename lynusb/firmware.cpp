// Firmware download to an adapter that still runs its boot code.
#include "lynusb.h"

namespace wire = lynex::wire;

// The four images, compiled in from firmware/*.bin.
extern const unsigned char LynexImage720[];
extern const unsigned char LynexImage740[];
extern const unsigned char LynexImage760[];
extern const unsigned char LynexImage760I[];
extern const unsigned int LynexImage720_size;
extern const unsigned int LynexImage740_size;
extern const unsigned int LynexImage760_size;
extern const unsigned int LynexImage760I_size;

namespace {

constexpr DWORD kChunkTimeoutMs = 1000;
// A chunk that completes without error but moves nothing is sent again; a boot loader that
// keeps doing so is given up on, since the download runs on the bus driver's thread.
constexpr DWORD kMaxEmptyCompletions = 8;

static_assert((wire::kDownloadSize - wire::kDownloadChunk * 254) == 31,
              "254 full chunks and a last one of 31 bytes");

struct ImageEntry {
  WORD ProductId;
  const unsigned char* Bytes;
  const unsigned int* Size;
};

const ImageEntry kImages[] = {
    {wire::kLynex720, LynexImage720, &LynexImage720_size},
    {wire::kLynex740, LynexImage740, &LynexImage740_size},
    {wire::kLynex760, LynexImage760, &LynexImage760_size},
    {wire::kLynex760I, LynexImage760I, &LynexImage760I_size},
};

// The image's own first bytes are overwritten by the header.
void BuildDownload(BYTE* Buffer, const BYTE* Image, DWORD ImageLength) {
  DWORD copied = ImageLength < wire::kDownloadSize ? ImageLength : wire::kDownloadSize;
  for (DWORD i = 0; i < copied; ++i) Buffer[i] = Image[i];
  for (DWORD i = copied; i < wire::kDownloadSize; ++i) Buffer[i] = wire::kDownloadFill;
  BYTE sum = 0;
  for (DWORD i = wire::kDownloadHeaderSize; i < wire::kDownloadSize; ++i)
    sum = static_cast<BYTE>(sum + Buffer[i]);
  Buffer[0] = LOBYTE(wire::kDownloadLengthField);
  Buffer[1] = HIBYTE(wire::kDownloadLengthField);
  Buffer[wire::kDownloadChecksumOffset] = sum;
}

}  // namespace

const BYTE* FirmwareImage(WORD ProductId) {
  for (const ImageEntry& e : kImages) {
    if (e.ProductId == ProductId && *e.Size == wire::kFirmwareImageSize) return e.Bytes;
  }
  return nullptr;
}

DWORD DownloadFirmware(UsbFps* Device, const BYTE* Image, DWORD ImageLength) {
  if (!Image) return 1;
  BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, wire::kDownloadSize));
  if (!buffer) return 1;
  NKDbgPrintfW(TEXT("firmwave bufer size =%d \n"), wire::kDownloadSize);
  BuildDownload(buffer, Image, ImageLength);

  DWORD offset = 0;
  DWORD empty = 0;
  while (offset < wire::kDownloadSize) {
    DWORD remaining = wire::kDownloadSize - offset;
    DWORD length = remaining < wire::kDownloadChunk ? remaining : wire::kDownloadChunk;
    DWORD transferred = 0;
    DWORD status = USB_NO_ERROR;
    DWORD result = SyncBulkTransfer(Device->UsbFuncs, Device->BulkOutPipe, TransferNotify,
                                    Device->BulkOutEvent, USB_OUT_TRANSFER, buffer + offset, 0, length,
                                    &transferred, kChunkTimeoutMs, &status);
    if (transferred > length) transferred = length;  // never trust a count past what was offered
    empty = transferred == 0 ? empty + 1 : 0;
    if (result != 0 || status != USB_NO_ERROR || empty >= kMaxEmptyCompletions) {
      NKDbgPrintfW(TEXT("Download firmwave Bulk Error \n"));
      LocalFree(buffer);
      return 1;
    }
    offset += transferred;
  }
  LocalFree(buffer);
  return 0;
}
