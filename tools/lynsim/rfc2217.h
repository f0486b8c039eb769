// An RFC 2217 (Telnet COM Port Control Option) server for a COM port of the simulated device.
// A client's session opens the port and drives it through the serial API only, as any
// application on the device would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lynsim {

struct Rfc2217Options {
  std::u16string port_name = u"COM1:";  // the port each client's session opens
  uint16_t tcp_port = 0;                // on 127.0.0.1; 0 lets the system choose (Port())
};

class Rfc2217Server {
 public:
  // Listens at once; nullptr with *error set when it cannot.
  static std::unique_ptr<Rfc2217Server> Start(const Rfc2217Options& options, std::string* error);
  // Stops listening, ends the client's session and closes the port before it returns.
  virtual ~Rfc2217Server() = default;
  virtual uint16_t Port() const = 0;
};

}  // namespace lynsim
