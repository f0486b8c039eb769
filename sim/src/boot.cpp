// Boot mode: the firmware download and the checks the boot code makes before it starts it.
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
  return "?";
}

DownloadResult Adapter::Core::VerifyDownloadLocked() const {
  if (download_bytes < wire::kDownloadSize) return DownloadResult::kShort;
  if (download_bytes > wire::kDownloadSize) return DownloadResult::kTooLong;
  const BYTE* b = download.data();
  if ((b[0] | b[1] << 8) != wire::kDownloadLengthField) return DownloadResult::kBadLength;
  BYTE sum = 0;
  for (DWORD i = wire::kDownloadHeaderSize; i < wire::kDownloadSize; ++i) sum = static_cast<BYTE>(sum + b[i]);
  if (sum != b[wire::kDownloadChecksumOffset]) return DownloadResult::kBadChecksum;
  constexpr DWORD kHeader = wire::kDownloadHeaderSize;
  if (image.size() != wire::kFirmwareImageSize ||
      std::memcmp(b + kHeader, image.data() + kHeader, wire::kFirmwareImageSize - kHeader) != 0)
    return DownloadResult::kWrongImage;
  for (DWORD i = wire::kFirmwareImageSize; i < wire::kDownloadSize; ++i)
    if (b[i] != wire::kDownloadFill) return DownloadResult::kBadFill;
  return DownloadResult::kAccepted;
}

}  // namespace sim
