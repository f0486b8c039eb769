// lynsim in serve mode, run as the program it is: it comes up ("ready"), keeps a pty link
// while it serves, and on SIGINT or SIGTERM unplugs its adapters, saves the registry it ends
// with, removes the link and exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

constexpr int kRealBoundMs = 60000;  // real ms for the child to come up, and to end

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program as a child process, its standard output on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    std::string program = LYNSIM_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0 && out_ >= 0; }
  const std::string& Output() const { return text_; }

  // Reads its output until `line` has come or the output ends; bounded.
  bool WaitForLine(const std::string& line) { return WaitForText(line + "\n"); }
  bool WaitForText(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealBoundMs);
    while (text_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Reads to the end of its output and reaps it; its exit status, or -1 on the bound.
  int WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealBoundMs);
    while (ReadSome(deadline)) {
    }
    if (!eof_) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return left.count() > 0;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string text_;
};

const char* SignalName(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

class ServeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("lynsim-serve-" + std::to_string(getpid()) + "-" + SignalName(GetParam()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The boot registry carries a key of its own, so the saved one shows both what the device booted
// with and what its drivers wrote while it ran.
TEST_P(ServeTest, StopsCleanlyAndSavesTheRegistry) {
  const std::string boot = (dir_ / "boot.reg").string();
  const std::string saved = (dir_ / "saved.reg").string();
  const std::string link = (dir_ / "com1").string();
  {
    std::ofstream out(boot);
    out << ReadFile(lyntest::PlatformRegPath())
        << "\n[HKEY_LOCAL_MACHINE\\Software\\LynsimTest]\n\"Marker\"=\"kept across the run\"\n";
  }
  Child child({"--serve", "--operating", "--quiet", "--no-progress", "--speed", "10", "--peer", "pty",
               "--pty-link", link, "--registry", boot, "--save-registry", saved});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForLine("lynsim: ready: serving until SIGINT or SIGTERM"))
      << "lynsim to come up; it wrote:\n"
      << child.Output();
  char target[256] = {};
  EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "the pty link while serving";
  EXPECT_NE(child.Output().find(std::string("COM1: ends in the pty ") + target), std::string::npos)
      << child.Output();

  child.Signal(GetParam());
  const int status = child.WaitExit();
  ASSERT_NE(status, -1) << "lynsim to end after " << SignalName(GetParam()) << "; it wrote:\n"
                        << child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.Output();
  const std::string& out = child.Output();
  EXPECT_NE(out.find(std::string("lynsim: ") + SignalName(GetParam()) + ": stopping"), std::string::npos)
      << out;
  EXPECT_NE(out.find("lynsim: adapter unplugged and its removal finished"), std::string::npos) << out;
  EXPECT_NE(out.find("lynsim: registry saved to " + saved), std::string::npos) << out;
  EXPECT_NE(out.find("lynsim: figures: "), std::string::npos) << out;
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the pty link outlived lynsim";

  const std::string reg = ReadFile(saved);
  EXPECT_EQ(reg.rfind("Windows Registry Editor Version 5.00", 0), 0u) << reg;
  // Booted with:
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Software\\LynsimTest]\n\"Marker\"=\"kept across the run\""),
            std::string::npos)
      << reg;
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\LYN_7x0]\n\"Dll\"=\"liblyncom.so\""),
            std::string::npos)
      << reg;
  // Written while it ran: the transport driver's registration with the USB bus driver.
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\USB\\LoadClients\\14940\\Default\\Default\\LYN_USB]\n"
                     "\"Dll\"=\"liblynusb.so\""),
            std::string::npos)
      << reg;
  // The port was gone before the registry was saved.
  EXPECT_EQ(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\"), std::string::npos) << reg;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(SignalName(p.param));
                         });

// A loopback port that was free a moment ago, for the child's server.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// With the RFC 2217 server, each session gets one line when it ends, unless --quiet.
TEST(ServeSessionsTest, EachRfc2217SessionGetsOneLineUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    const uint16_t port = FreePort();
    std::vector<std::string> args = {"--serve", "--operating", "--no-progress", "--speed", "10",
                                     "--rfc2217", std::to_string(port)};
    if (quiet) args.push_back("--quiet");
    Child child(args);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("lynsim: ready: serving until SIGINT or SIGTERM")) << child.Output();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The server's offer first, so that the session is under way; then an orderly end.
    char offer[18];
    size_t got = 0;
    while (got < sizeof offer) {
      pollfd p = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, kRealBoundMs), 1);
      const ssize_t n = recv(fd, offer + got, sizeof offer - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    if (!quiet) {
      EXPECT_TRUE(child.WaitForText("lynsim: rfc2217: session of 127.0.0.1:")) << child.Output();
    }
    close(fd);
    child.Signal(SIGTERM);
    ASSERT_NE(child.WaitExit(), -1) << child.Output();
    const std::string& out = child.Output();
    const size_t at = out.find("lynsim: rfc2217: session of 127.0.0.1:");
    if (quiet) {
      EXPECT_EQ(at, std::string::npos) << out;
    } else {
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find("lynsim: rfc2217: session of", at + 1), std::string::npos) << "one line only:\n" << out;
      EXPECT_NE(out.find(": asked nothing; kept nothing; 0 bytes to the port, 0 from it; ended: the client closed the connection\n", at),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
