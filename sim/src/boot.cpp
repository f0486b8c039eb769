// Boot mode: the firmware download and the checks the boot code makes before it starts it.
#include <algorithm>
#include <cstring>

#include "core.h"

namespace sim {

const char* ToString(DownloadResult r) {
  switch (r) {
    case DownloadResult::kAccepted: return "accepted";
    case DownloadResult::kShort: return "short";
    case DownloadResult::kTooLong: return "too long";
    case DownloadResult::kBadLength: return "bad length field";
    case DownloadResult::kBadChecksum: return "bad checksum";
    case DownloadResult::kWrongImage: return "wrong image";
    case DownloadResult::kBadFill: return "bad fill";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// The boot code takes every byte; what does not fit the image spoils the download.
host::usb::StepResult Adapter::Core::TakeDownloadLocked(const BYTE* data, DWORD length) {
  // Tested before subtracting, because the unsigned difference would wrap once more than
  // kDownloadSize bytes have come.
  const DWORD room = boot.bytes < wire::kDownloadSize ? wire::kDownloadSize - boot.bytes : 0;
  const DWORD keep = std::min(room, length);
  if (keep) std::memcpy(boot.download.data() + boot.bytes, data, keep);
  // Counts dropped bytes too, which is how an overlong download is recognised later. With 16250
  // bytes in and 64 more arriving, 37 are stored and the count becomes 16314, so the verdict is
  // kTooLong.
  boot.bytes += length;
  ChangedLocked();
  return {USB_NO_ERROR, length, false};
}

// The boot code knows one request: start what was downloaded, or boot again if it is bad.
bool Adapter::Core::BootCommandLocked(const USB_DEVICE_REQUEST& setup) {
  // A start is also refused while a restart is requested or running, so one download gets one
  // verdict.
  const bool start = setup.bmRequestType == wire::kVendorRequestOut &&
                     setup.bRequest == wire::kCmdStartFirmware && setup.wValue == 0 && setup.wIndex == 0 &&
                     setup.wLength == 0 && !restart.requested && !restart.running;
  if (!start) return false;
  const DownloadResult verdict = VerifyDownloadLocked();
  boot.reports.push_back({verdict, boot.bytes});
  // A bad download does not fail the request: it is accepted, and the device comes back in boot
  // mode instead of operating mode.
  restart.next = verdict == DownloadResult::kAccepted ? Mode::kOperating : Mode::kBoot;
  restart.requested = true;
  restart.requested_at = host::Now();
  restart.cv.notify_all();
  return true;
}

DownloadResult Adapter::Core::VerifyDownloadLocked() const {
  // The length is settled first, so the checks below read only bytes that this download filled in.
  if (boot.bytes < wire::kDownloadSize) return DownloadResult::kShort;
  if (boot.bytes > wire::kDownloadSize) return DownloadResult::kTooLong;
  const BYTE* b = boot.download.data();
  // Low byte first: 16284 is 0x3F9C, so the header must begin 9C 3F.
  if ((b[0] | b[1] << 8) != wire::kDownloadLengthField) return DownloadResult::kBadLength;
  BYTE sum = 0;
  for (DWORD i = wire::kDownloadHeaderSize; i < wire::kDownloadSize; ++i) sum = static_cast<BYTE>(sum + b[i]);
  if (sum != b[wire::kDownloadChecksumOffset]) return DownloadResult::kBadChecksum;
  constexpr DWORD kHeader = wire::kDownloadHeaderSize;
  // The image's own header bytes are placeholders and are skipped. The size test comes first so
  // that the comparison cannot run past the end of a shorter image.
  if (image.size() != wire::kFirmwareImageSize ||
      std::memcmp(b + kHeader, image.data() + kHeader, wire::kFirmwareImageSize - kHeader) != 0)
    return DownloadResult::kWrongImage;
  // The fill runs from offset 12461 to 16286, 3826 bytes.
  for (DWORD i = wire::kFirmwareImageSize; i < wire::kDownloadSize; ++i)
    if (b[i] != wire::kDownloadFill) return DownloadResult::kBadFill;
  return DownloadResult::kAccepted;
}

}  // namespace sim
