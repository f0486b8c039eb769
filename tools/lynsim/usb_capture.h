// A capture of the simulated USB bus in the Linux usbmon binary format (pcap link type 220),
// so that Wireshark or tshark dissect it as a capture of the real adapter.
//
// Each transfer is a submission record ('S', status -EINPROGRESS; an OUT carries its data)
// and a completion record ('C', the transfer's status as a Linux URB would end; an IN carries
// the data delivered), with one id; a transfer the bus refuses to issue is one error record
// ('E'). Time stamps follow the platform clock, from the real time at which the capture
// started: gaps between records are the ones the drivers saw, and they never go back.
#pragma once

#include <cstdint>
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

  // Stops recording, writes out what is buffered and closes the file (the destructor does it
  // when nobody did); false with *error set when a write failed and the file is incomplete.
  virtual bool Close(std::string* error) = 0;
  // Records written so far, and events lost because the writer fell behind the bus.
  virtual std::uint64_t Records() const = 0;
  virtual std::uint64_t Dropped() const = 0;
};

}  // namespace lynsim
