// An RFC 2217 (Telnet COM Port Control Option) server for a COM port of the simulated device.
// A client's session opens the port and drives it through the serial API only, as any
// application on the device would.
//
// One client at a time: a second connection is accepted and closed at once while the first is
// still there, and the first goes on undisturbed. A client that has gone (closed or reset) has
// what it sent written to the port first, unless the port stalls; a connection that comes
// meanwhile waits for that and is then served. The server's thread (a thread of the simulated device) owns
// the sockets, the Telnet side and the control requests; each session adds three: one reads the port, one
// writes it, one waits for its modem-line and line-error events. Data goes through bounded
// buffers both ways, so a slow side holds the other back instead of filling memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lynsim {

struct Rfc2217Options {
  std::u16string port_name = u"COM1:";  // the port each client's session opens
  uint16_t tcp_port = 0;                // on 127.0.0.1; 0 lets the system choose (Port())
  // One line for each client that comes, is refused or goes; called on the server's thread.
  std::function<void(const std::string&)> log;
  // One line when a session ends (client, settings asked and kept, bytes, how it ended) or a
  // client's port cannot be opened; called on the server's thread, before SessionsEnded counts it.
  std::function<void(const std::string&)> sessions;
};

class Rfc2217Server {
 public:
  // Listens at once; nullptr with *error set when it cannot.
  static std::unique_ptr<Rfc2217Server> Start(const Rfc2217Options& options, std::string* error);
  // Stops listening, ends the client's session and closes the port before it returns.
  virtual ~Rfc2217Server() = default;
  virtual uint16_t Port() const = 0;
  // Sessions that have ended (the client went, or its port did) and whether one runs now.
  virtual uint64_t SessionsEnded() const = 0;
  virtual bool ClientConnected() const = 0;
};

}  // namespace lynsim
