#include "usb_capture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "host/usb.h"
#include "usbmon.h"

namespace lynsim {

namespace {

using host::usb::CaptureEvent;

std::uint8_t XferType(host::usb::Kind kind) {
  switch (kind) {
    case host::usb::Kind::kControl: return usbmon::kControl;
    case host::usb::Kind::kInterrupt: return usbmon::kInterrupt;
    case host::usb::Kind::kBulk: break;
  }
  return usbmon::kBulk;
}

// The usbmon record of one bus event, as the kernel fills it in for a URB (mon_bin.c's rules:
// the setup packet on a control submission only, the data that moved with this event only).
usbmon::Packet PacketOf(const CaptureEvent& e, std::int64_t ts_us) {
  usbmon::Packet p;
  p.hdr_ts_sec = ts_us / 1000000;
  p.hdr_ts_usec = static_cast<std::int32_t>(ts_us % 1000000);
  p.id = e.id;
  p.type = static_cast<char>(e.type);
  p.xfer_type = XferType(e.kind);
  p.epnum = e.endpoint;
  p.devnum = e.address;
  p.busnum = e.bus;
  const bool in = (e.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
  if (in) p.xfer_flags |= usbmon::kUrbDirIn;
  if (in && !(e.flags & USB_SHORT_TRANSFER_OK)) p.xfer_flags |= usbmon::kUrbShortNotOk;
  p.interval = e.interval;
  p.flag_setup = usbmon::kNoSetup;
  if (e.type == CaptureEvent::kError) {
    p.status = usbmon::SubmitErrorOf(e.error);
    p.flag_data = usbmon::kDataError;
    return p;
  }
  if (e.type == CaptureEvent::kSubmission) {
    p.status = usbmon::kEinprogress;
    p.len_urb = e.requested;
    if (e.kind == host::usb::Kind::kControl) {
      const USB_DEVICE_REQUEST& s = e.setup;
      const std::uint8_t setup[8] = {s.bmRequestType,
                                     s.bRequest,
                                     static_cast<std::uint8_t>(s.wValue),
                                     static_cast<std::uint8_t>(s.wValue >> 8),
                                     static_cast<std::uint8_t>(s.wIndex),
                                     static_cast<std::uint8_t>(s.wIndex >> 8),
                                     static_cast<std::uint8_t>(s.wLength),
                                     static_cast<std::uint8_t>(s.wLength >> 8)};
      std::memcpy(p.setup, setup, sizeof setup);
      p.flag_setup = usbmon::kSetupPresent;
    }
  } else {
    p.status = usbmon::StatusOf(e.status, e.cancelled);
    p.len_urb = e.transferred;
  }
  p.data = e.data;
  // No data with this event: say which way it goes (or went), unless there is none at all.
  if (p.data.empty()) {
    if (e.type == CaptureEvent::kSubmission && in) p.flag_data = usbmon::kDataIn;
    if (e.type == CaptureEvent::kCompletion && !in) p.flag_data = usbmon::kDataOut;
  }
  return p;
}

class FileCapture final : public UsbCapture {
 public:
  FileCapture(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {
    // Records carry real time: the platform time of each event counted from this moment.
    wall_base_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    platform_base_ns_ = static_cast<std::int64_t>(host::Now()) * 1000000;
  }
  ~FileCapture() override { Close(nullptr); }

  bool Start(std::string* error) {
    if (!Write(usbmon::EncodeFileHeader())) {
      Report(error);
      return false;
    }
    id_ = host::usb::StartCapture([this](const CaptureEvent& e) { Record(e); });
    if (!id_) {
      if (error) *error = "cannot start the capture of " + path_;
      return false;
    }
    return true;
  }

  bool Close(std::string* error) override {
    if (id_) {
      const std::uint64_t dropped = host::usb::StopCapture(id_);
      id_ = 0;
      std::lock_guard<std::mutex> lock(mu_);
      dropped_ = dropped;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (file_) {
      if (std::fflush(file_) != 0 && write_error_.empty()) write_error_ = std::strerror(errno);
      if (std::fclose(file_) != 0 && write_error_.empty()) write_error_ = std::strerror(errno);
      file_ = nullptr;
    }
    if (!write_error_.empty()) {
      if (error) *error = "cannot write " + path_ + ": " + write_error_;
      return false;
    }
    return true;
  }

  std::uint64_t Records() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::uint64_t Dropped() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

 private:
  void Record(const CaptureEvent& e) {
    const std::int64_t ts_us = wall_base_us_ + (e.time_ns - platform_base_ns_) / 1000;
    if (Write(usbmon::EncodeRecord(PacketOf(e, ts_us)))) {
      std::lock_guard<std::mutex> lock(mu_);
      ++records_;
    }
  }

  // Appends to the file's buffer; after a failed write nothing more is written, so the file
  // ends with whole records.
  bool Write(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!file_ || !write_error_.empty()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      write_error_ = std::strerror(errno);
      return false;
    }
    return true;
  }

  void Report(std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (error) *error = "cannot write " + path_ + ": " + write_error_;
  }

  // Guards the file, its error and the counts; taken by the capture's thread for each record
  // and by Close. A leaf.
  mutable std::mutex mu_;
  std::FILE* file_;
  std::string path_;
  std::string write_error_;
  std::uint64_t records_ = 0;
  std::uint64_t dropped_ = 0;
  host::usb::CaptureId id_ = 0;  // set and cleared by the owner's thread only
  std::int64_t wall_base_us_ = 0;
  std::int64_t platform_base_ns_ = 0;
};

}  // namespace

std::unique_ptr<UsbCapture> UsbCapture::Open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Records go out in large writes; the capture's thread, not the bus, waits for them.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
  auto capture = std::make_unique<FileCapture>(file, path);
  if (!capture->Start(error)) return nullptr;
  return capture;
}

}  // namespace lynsim
