#include "rfc2217.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/host.h"
#include "platform.h"
#include "rfc2217_session.h"

namespace lynsim {

namespace {

using rfc2217::Session;
using rfc2217::WakeFd;

// The kernel's buffers of a client's connection, each way: at a serial line's rates a fraction
// of a second, so that the hold-back of a slow side reaches the line soon, not megabytes later.
constexpr int kSocketBuffer = 64 * 1024;
// Keep-alive probes find a client whose host went without a word: idle, interval (s), count.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

class ServerImpl final : public Rfc2217Server {
 public:
  explicit ServerImpl(const Rfc2217Options& options) : options_(options) {}
  ~ServerImpl() override;
  uint16_t Port() const override { return port_; }
  uint64_t SessionsEnded() const override { return ended_.load(); }
  bool ClientConnected() const override { return connected_.load(); }

  bool Listen(std::string* error);
  bool StartThread(std::string* error);

 private:
  static DWORD Main(LPVOID self) {
    static_cast<ServerImpl*>(self)->Run();
    return 0;
  }
  void Run();
  void Accept();
  void StartSession(int fd, const std::string& peer);
  void EndSession(const std::string& why);
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  const Rfc2217Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> ended_{0};
  std::atomic<bool> connected_{false};
  std::unique_ptr<Session> session_;  // the server thread's own
  // A connection that came while the session before wrote out what its gone client left; the
  // server thread's own.
  int waiting_fd_ = -1;
  std::string waiting_peer_;
};

ServerImpl::~ServerImpl() {
  if (thread_) {
    stop_.store(true);
    WakeFd(wake_fd_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ServerImpl::Listen(std::string* error) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || listen_fd_ < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listening, so that the connections take them over from their first packet.
  setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.tcp_port);
  // Loopback only: the session drives the device's port for whoever connects.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 4) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.tcp_port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  return true;
}

bool ServerImpl::StartThread(std::string* error) {
  thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
  if (!thread_) *error = "cannot create the server's thread: error " + std::to_string(GetLastError());
  return thread_ != nullptr;
}

void ServerImpl::Run() {
  while (!stop_.load()) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (session_) {
      fds[2].fd = session_->PollFd(&fds[2].events);
      timeout = session_->TimeoutMs();
    }
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("rfc2217: poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t wakes = 0;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &wakes, sizeof wakes);
    }
    if (stop_.load()) break;
    // The session first: a client that left makes room for the one behind it.
    std::string why;
    if (session_ && !session_->Service(fds[2].revents, &why)) EndSession(why);
    if (fds[1].revents & POLLIN) Accept();
  }
  if (waiting_fd_ >= 0) close(waiting_fd_);
  waiting_fd_ = -1;
  if (session_) EndSession("the server stops");
}

void ServerImpl::Accept() {
  sockaddr_in address = {};
  socklen_t size = sizeof address;
  const int fd =
      accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  const std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
  // Refused only while the client before is really there; one whose session still writes out
  // what it left waits for that (bounded) and then comes in.
  if ((session_ && session_->ClientThere()) || waiting_fd_ >= 0) {
    close(fd);
    Log("rfc2217: a second client refused: " + host::Narrow(options_.port_name) + " is in use");
    return;
  }
  if (session_) {
    waiting_fd_ = fd;
    waiting_peer_ = peer;
    return;
  }
  StartSession(fd, peer);
}

void ServerImpl::StartSession(int fd, const std::string& peer) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A client whose host went without a word is found out too.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  auto session = std::make_unique<Session>(fd, peer, wake_fd_, options_.log);
  std::string why;
  if (!session->Open(options_.port_name.c_str(), &why)) {
    Log("rfc2217: client refused: " + why);
    if (options_.sessions) options_.sessions("rfc2217: client " + peer + " refused: " + why);
    return;  // the session's destructor closes what it took and the connection
  }
  session_ = std::move(session);
  connected_.store(true);
  Log("rfc2217: client connected, " + host::Narrow(options_.port_name) + " opened");
}

void ServerImpl::EndSession(const std::string& why) {
  const std::string summary = session_->Summary(why);
  session_.reset();
  connected_.store(false);
  // Told before it is counted: whoever sees the count sees the line too.
  if (options_.sessions) options_.sessions(summary);
  ended_.fetch_add(1);
  Log("rfc2217: session ended (" + why + "), " + host::Narrow(options_.port_name) + " closed");
  if (waiting_fd_ >= 0 && !stop_.load()) {
    const int fd = waiting_fd_;
    waiting_fd_ = -1;
    StartSession(fd, waiting_peer_);
  }
}

}  // namespace

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const Rfc2217Options& options, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto server = std::make_unique<ServerImpl>(options);
  if (!server->Listen(error) || !server->StartThread(error)) return nullptr;
  return server;
}

}  // namespace lynsim
