// A capture of the simulated USB bus in the Linux usbmon binary format (pcap link type 220), so
// that Wireshark or tshark dissect it as a capture of the real adapter.
#pragma once

#include <memory>
#include <string>

namespace lynsim {

class UsbCapture {
 public:
  // Creates `path` and records every submission and completion on the bus from now on;
  // nullptr with *error set when the file cannot be written.
  static std::unique_ptr<UsbCapture> Open(const std::string& path, std::string* error);
  // Stops recording and closes the file.
  virtual ~UsbCapture() = default;
};

}  // namespace lynsim
