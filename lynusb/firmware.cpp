// Firmware download to an adapter that still runs its boot code.
#include "lynusb.h"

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

// Download buffer: 2-byte little-endian count of what follows the 3-byte header, a checksum
// byte, the image's firmware from its offset 3 on, then 0xFF fill up to the full size.
constexpr DWORD kHeaderSize = 3;
constexpr WORD kPayloadCount = kDownloadSize - kHeaderSize;  // 16284 = 0x3F9C
constexpr DWORD kChunkSize = 64;
constexpr DWORD kChunkTimeoutMs = 1000;
constexpr BYTE kFill = 0xFF;
// A chunk that completes without error but moves nothing is sent again; a boot loader that
// keeps doing so is given up on, since the download runs on the bus driver's thread.
constexpr DWORD kMaxEmptyCompletions = 8;

static_assert(kPayloadCount == 0x3F9C);
static_assert((kDownloadSize - kChunkSize * 254) == 31, "254 full chunks and a last one of 31 bytes");

struct ImageEntry {
  WORD ProductId;
  const unsigned char* Bytes;
  const unsigned int* Size;
};

const ImageEntry kImages[] = {
    {0x0720, LynexImage720, &LynexImage720_size},
    {0x0740, LynexImage740, &LynexImage740_size},
    {0x0760, LynexImage760, &LynexImage760_size},
    {0x0761, LynexImage760I, &LynexImage760I_size},
};

void BuildDownload(BYTE* Buffer, const BYTE* Image, DWORD ImageLength) {
  DWORD copied = ImageLength < kDownloadSize ? ImageLength : kDownloadSize;
  for (DWORD i = 0; i < copied; ++i) Buffer[i] = Image[i];
  for (DWORD i = copied; i < kDownloadSize; ++i) Buffer[i] = kFill;
  BYTE sum = 0;
  for (DWORD i = kHeaderSize; i < kDownloadSize; ++i) sum = static_cast<BYTE>(sum + Buffer[i]);
  Buffer[0] = LOBYTE(kPayloadCount);
  Buffer[1] = HIBYTE(kPayloadCount);
  Buffer[2] = sum;
}

}  // namespace

const BYTE* FirmwareImage(WORD ProductId) {
  for (const ImageEntry& e : kImages) {
    if (e.ProductId == ProductId && *e.Size == kFirmwareImageSize) return e.Bytes;
  }
  return nullptr;
}

DWORD DownloadFirmware(UsbFps* Device, const BYTE* Image, DWORD ImageLength) {
  if (!Image) return 1;
  BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, kDownloadSize));
  if (!buffer) return 1;
  NKDbgPrintfW(u"firmwave bufer size =%d \n", kDownloadSize);
  BuildDownload(buffer, Image, ImageLength);

  DWORD offset = 0;
  DWORD empty = 0;
  while (offset < kDownloadSize) {
    DWORD remaining = kDownloadSize - offset;
    DWORD length = remaining < kChunkSize ? remaining : kChunkSize;
    DWORD transferred = 0;
    DWORD status = USB_NO_ERROR;
    DWORD result = SyncBulkTransfer(Device->UsbFuncs, Device->BulkOutPipe, TransferNotify,
                                    Device->BulkOutEvent, USB_OUT_TRANSFER, buffer + offset, 0, length,
                                    &transferred, kChunkTimeoutMs, &status);
    if (transferred > length) transferred = length;  // never trust a count past what was offered
    empty = transferred == 0 ? empty + 1 : 0;
    if (result != 0 || status != USB_NO_ERROR || empty >= kMaxEmptyCompletions) {
      NKDbgPrintfW(u"Download firmwave Bulk Error \n");
      LocalFree(buffer);
      return 1;
    }
    offset += transferred;
  }
  LocalFree(buffer);
  return 0;
}
