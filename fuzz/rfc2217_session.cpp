// What a client sends the RFC 2217 server, end to end: each input is the byte stream of one
// client, which connects on loopback, sends it, says end of file and reads until the server
// closes. The server's session opens COM1: of a quiet adapter through both drivers and drives
// it as the input asks.
//
// Every session must end within the bound, and the platform's counters (threads, handles, the
// port, allocations) must be back where they were with the server idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rfc2217.h"
#include "stack.h"

namespace {

constexpr int kRealBoundMs = 30000;

struct State {
  std::mutex mu;               // guards ended; a leaf lock
  std::condition_variable cv;  // ended moved
  uint64_t ended = 0;          // sessions the server has told of
  host::usb::DeviceId adapter = 0;
  std::unique_ptr<lynsim::Rfc2217Server> server;
  host::Counters counters;
};
State g_state;

int RealMsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One client: sends everything while reading what comes (the server holds back while its output
// is not read), then end of file, then reads until the server closes.
void RunClient(const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_state.server->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    lynfuzz::Fail("cannot connect to the server");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealBoundMs);
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == size && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const int ready = poll(&p, 1, RealMsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer
    if (ready <= 0) lynfuzz::Fail("the session did not end within the bound");
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the server closed
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lynfuzz::BootStack();
  g_state.adapter = lynfuzz::PlugQuietAdapter();
  lynfuzz::WaitReadsPending(g_state.adapter);
  std::string error;
  lynsim::Rfc2217Options options;
  // Called on the server's thread once a session has ended and its count moved.
  options.sessions = [](const std::string&) {
    {
      std::lock_guard<std::mutex> lock(g_state.mu);
      ++g_state.ended;
    }
    g_state.cv.notify_all();
  };
  g_state.server = lynsim::Rfc2217Server::Start(options, &error);
  if (!g_state.server) lynfuzz::Fail("the server does not start: " + error);
  // A first session, so that what the port's first open leaves for good (the transport's own
  // reads) is in the baseline.
  RunClient(nullptr, 0);
  {
    std::unique_lock<std::mutex> lock(g_state.mu);
    if (!g_state.cv.wait_for(lock, std::chrono::milliseconds(kRealBoundMs),
                             [] { return g_state.ended == 1; }))
      lynfuzz::Fail("the first session did not end");
  }
  lynfuzz::WaitReadsPending(g_state.adapter);
  host::ClearDebugMessages();
  host::usb::ClearTrace(g_state.adapter);
  g_state.counters = host::GetCounters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t ended = 0;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    ended = g_state.ended;
  }
  RunClient(data, size);
  // The server closes the connection as the session's last step; it tells of the end next.
  {
    std::unique_lock<std::mutex> lock(g_state.mu);
    if (!g_state.cv.wait_for(lock, std::chrono::milliseconds(kRealBoundMs),
                             [&] { return g_state.ended > ended; }))
      lynfuzz::Fail("the server did not tell of the session's end");
  }
  // The transport's own reads stay where they were: the adapter never answers them.
  host::ClearDebugMessages();
  host::usb::ClearTrace(g_state.adapter);
  if (!(host::GetCounters() == g_state.counters)) {
    lynfuzz::Fail("the platform's counters moved: " + host::ToString(host::GetCounters()) + " against " +
                  host::ToString(g_state.counters));
  }
  return 0;
}
