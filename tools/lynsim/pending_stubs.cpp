// Stand-ins for the RFC 2217 server and the USB capture until their implementations join this
// tree; this file goes when they do.
#include "rfc2217.h"
#include "usb_capture.h"

namespace lynsim {

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const Rfc2217Options&, std::string* error) {
  *error = "not built in this tree";
  return nullptr;
}

std::unique_ptr<UsbCapture> UsbCapture::Open(const std::string&, std::string* error) {
  *error = "not built in this tree";
  return nullptr;
}

}  // namespace lynsim
