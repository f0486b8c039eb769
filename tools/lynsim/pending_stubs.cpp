// A stand-in for the RFC 2217 server until its implementation joins this tree; this file goes
// when it does.
#include "rfc2217.h"

namespace lynsim {

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const Rfc2217Options&, std::string* error) {
  *error = "not built in this tree";
  return nullptr;
}

}  // namespace lynsim
