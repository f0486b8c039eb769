// lynsim run as the program it is. In serve mode: it comes up ("ready"), keeps a pty link
// while it serves, and on SIGINT or SIGTERM unplugs its adapters, saves the registry it ends
// with, removes the link and exits 0. Without --serve a stop signal ends the run the same way,
// with a capture that reads back whole, and exits 128 + the signal's number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "usbmon.h"

namespace {

constexpr int kRealBoundMs = 60000;  // real ms for the child to come up, and to end

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program as a child process, its standard output on a pipe (its standard error too when
// asked); its standard input `in` when given.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, int in = -1, bool with_stderr = false) {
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
      if (in >= 0) dup2(in, STDIN_FILENO);
      if (with_stderr) dup2(out[1], STDERR_FILENO);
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

// Where in a run without --serve the signal comes: after the line `after`.
struct StopCase {
  const char* name;
  int signal;
  const char* after;
  bool app_runs;      // the application's turn came before the signal
  const char* speed;  // slow enough that the plug is still going when the signal comes
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTest : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("lynsim-stop-" + std::to_string(getpid()) + "-" + GetParam().name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The replug is far off, so that the signal always finds the run before its natural end.
TEST_P(StopTest, KeepsTheCaptureAndTheRegistry) {
  const StopCase& c = GetParam();
  const std::string pcap = (dir_ / "bus.pcap").string();
  const std::string saved = (dir_ / "saved.reg").string();
  Child child(
      {"--quiet", "--speed", c.speed, "--replug-after", "3600", "--pcap", pcap, "--save-registry", saved});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForLine(c.after)) << "lynsim to get there; it wrote:\n" << child.Output();
  child.Signal(c.signal);
  const int status = child.WaitExit();
  ASSERT_NE(status, -1) << "lynsim to end after " << SignalName(c.signal) << "; it wrote:\n"
                        << child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; it wrote:\n"
                                 << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << child.Output();
  const std::string& out = child.Output();
  EXPECT_NE(out.find(std::string("lynsim: ") + SignalName(c.signal) + ": stopping"), std::string::npos)
      << out;
  EXPECT_NE(out.find("lynsim: adapter unplugged and its removal finished"), std::string::npos) << out;
  EXPECT_NE(out.find("lynsim: registry saved to " + saved), std::string::npos) << out;
  EXPECT_NE(out.find("lynsim: figures: "), std::string::npos) << out;
  EXPECT_EQ(out.find("lynsim: failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("app: port opened") != std::string::npos, c.app_runs) << out;

  // Every record the run announced is in the file, and the file ends with a whole record.
  const std::string announced = "lynsim: capture of ";
  const size_t at = out.find(announced);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t records = std::stoul(out.substr(at + announced.size()));
  lynsim::usbmon::File file;
  std::string error;
  ASSERT_TRUE(lynsim::usbmon::ReadFile(pcap, &file, &error)) << error;
  EXPECT_EQ(file.packets.size(), records);
  EXPECT_GT(records, 0u);

  const std::string reg = ReadFile(saved);
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\USB\\LoadClients\\14940\\Default\\Default\\LYN_USB]"),
            std::string::npos)
      << reg;
  EXPECT_EQ(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\"), std::string::npos) << reg;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopTest,
    ::testing::Values(
        StopCase{"IntWhilePlugging", SIGINT, "lynsim: Lynex 760 plugged in boot mode", false, "4"},
        StopCase{"IntBeforeTheReplug", SIGINT,
                 "lynsim: the application read its text back through the loopback plug", true, "10"},
        StopCase{"TermBeforeTheReplug", SIGTERM,
                 "lynsim: the application read its text back through the loopback plug", true, "10"}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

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
    std::vector<std::string> args = {"--serve", "--operating", "--no-progress",     "--speed",
                                     "10",      "--rfc2217",   std::to_string(port)};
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
      EXPECT_EQ(out.find("lynsim: rfc2217: session of", at + 1), std::string::npos) << "one line only:\n"
                                                                                    << out;
      EXPECT_NE(out.find(": asked nothing; kept nothing; 0 bytes to the port, 0 from it; ended: the client "
                         "closed the connection\n",
                         at),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace

namespace {

// The configuration utility at a terminal (a pty here): its keys come raw, without echo, and a
// stop signal closes the utility and gives the terminal its settings back.
TEST(LyncfgTerminalTest, StopSignalRestoresTheTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    Child child({"--lyncfg", "--quiet", "--speed", "20", "--adapters", "760"}, slave);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(
        child.WaitForLine("  Tab/arrows move, Space/Enter press, Esc cancels, x close box, o caption OK, "
                          "p picture, q quit"))
        << "the utility's first picture; lynsim wrote:\n"
        << child.Output();
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    EXPECT_FALSE(raw.c_lflag & ECHO) << "the keys come without echo while the utility runs";
    child.Signal(SIGINT);
    const int status = child.WaitExit();
    ASSERT_NE(status, -1) << "lynsim to end after SIGINT; it wrote:\n" << child.Output();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << child.Output();
    EXPECT_NE(child.Output().find("lynsim: SIGINT: stopping"), std::string::npos) << child.Output();
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's local modes after lynsim";
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  close(slave);
  close(master);
}

}  // namespace

namespace {

// A registry without what the drivers need for a port: lynsim says what is missing before it
// plugs anything, instead of waiting for a port that cannot come.
TEST(RegistryCheckTest, WhatIsMissingIsSaidAtOnce) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\LYN_7x0]";
  const std::string platform = ReadFile(lyntest::PlatformRegPath());
  ASSERT_NE(platform.find(key), std::string::npos);
  // The registry without the value line that starts with `line`.
  auto without = [](const std::string& line, std::string text) {
    const size_t at = text.find("\n" + line) + 1;
    if (at != 0) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  const struct {
    const char* name;
    std::string registry;
    std::string reason;
  } kCases[] = {
      {"no-key",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"A\"=\"b\"\n",
       "no key " + key + " (the serial driver's, with \"Dll\" and \"Prefix\")"},
      {"no-dll", without("\"Dll\"=", platform), key + " has no text value \"Dll\""},
      {"no-prefix", without("\"Prefix\"=", platform), key + " has no text value \"Prefix\""},
      {"neither", without("\"Prefix\"=", without("\"Dll\"=", platform)),
       key + " has no text value \"Dll\" and \"Prefix\""},
  };
  for (const auto& c : kCases) {
    const std::string path =
        ::testing::TempDir() + "/lynsim-reg-" + std::to_string(getpid()) + "-" + c.name + ".reg";
    std::ofstream(path) << c.registry;
    Child child({"--quiet", "--speed", "20", "--registry", path}, -1, true);
    ASSERT_TRUE(child.Started());
    const int status = child.WaitExit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << c.name << ":\n" << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    EXPECT_NE(
        child.Output().find("lynsim: " + path + ": " + c.reason + ", so no adapter's port could appear"),
        std::string::npos)
        << c.name << ":\n"
        << child.Output();
    EXPECT_EQ(child.Output().find("plugged"), std::string::npos) << c.name << ":\n" << child.Output();
    std::filesystem::remove(path);
  }
}

// A port driver that cannot be loaded: the wait for the port ends with what did not happen,
// not with a blank name.
TEST(RegistryCheckTest, APortThatNeverComesIsSaidSo) {
  std::string reg = ReadFile(lyntest::PlatformRegPath());
  const std::string dll = "\"Dll\"=\"liblyncom.so\"";
  ASSERT_NE(reg.find(dll), std::string::npos);
  reg.replace(reg.find(dll), dll.size(), "\"Dll\"=\"liblynsim-no-such-driver.so\"");
  const std::string path =
      ::testing::TempDir() + "/lynsim-reg-" + std::to_string(getpid()) + "-no-module.reg";
  std::ofstream(path) << reg;
  Child child({"--quiet", "--speed", "20", "--operating", "--registry", path}, -1, true);
  ASSERT_TRUE(child.Started());
  const int status = child.WaitExit();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(child.Output().find("lynsim: failed: no port appeared within 30 platform s of the attach"),
            std::string::npos)
      << child.Output();
  EXPECT_EQ(child.Output().find("the port appeared as"), std::string::npos) << child.Output();
  std::filesystem::remove(path);
}

// The drivers' debug texts stay as they are; where one reads like a failure on a normal run,
// lynsim's own lines say what happened.
TEST(PlainWordsTest, BesideTheDriversTexts) {
  {
    Child child({"--speed", "20"}, -1, true);
    ASSERT_TRUE(child.Started());
    const int status = child.WaitExit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.Output();
    const std::string& out = child.Output();
    EXPECT_NE(out.find("SetUsbInterface failed!\n"), std::string::npos) << "the driver's own text\n" << out;
    const size_t accepted = out.find("lynsim: adapter accepted its image\n");
    const size_t restarts = out.find(
        "lynsim: the adapter restarts with its firmware, as expected (the driver's "
        "\"SetUsbInterface failed!\" at this attach is normal");
    ASSERT_NE(restarts, std::string::npos) << out;
    EXPECT_LT(accepted, restarts) << out;
    EXPECT_LT(restarts, out.find("lynsim: adapter restarted and attached in operating mode")) << out;
  }
  {
    Child child({"--serve", "--operating", "--quiet", "--no-progress", "--speed", "20"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("app: echoing on COM1: at 115200 baud, 8N1, RTS/CTS")) << child.Output();
    child.Signal(SIGTERM);
    const int status = child.WaitExit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.Output();
    EXPECT_NE(child.Output().find("app: echoed 0 bytes on COM1: until its adapter was unplugged (error "),
              std::string::npos)
        << child.Output();
    EXPECT_EQ(child.Output().find("stopped with error"), std::string::npos) << child.Output();
  }
}

// A step that takes long to end (here the wait for a port whose driver cannot be loaded): the
// first signal waits for it, a second one ends lynsim at once with the first one's exit code.
TEST(SecondSignalTest, EndsAtOnce) {
  std::string reg = ReadFile(lyntest::PlatformRegPath());
  const std::string dll = "\"Dll\"=\"liblyncom.so\"";
  ASSERT_NE(reg.find(dll), std::string::npos);
  reg.replace(reg.find(dll), dll.size(), "\"Dll\"=\"liblynsim-no-such-driver.so\"");
  const std::string path = ::testing::TempDir() + "/lynsim-reg-" + std::to_string(getpid()) + "-second.reg";
  const std::string saved =
      ::testing::TempDir() + "/lynsim-reg-" + std::to_string(getpid()) + "-second-saved.reg";
  std::ofstream(path) << reg;
  Child child({"--quiet", "--speed", "1", "--operating", "--registry", path, "--save-registry", saved}, -1,
              true);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForLine("lynsim: adapter attached in operating mode")) << child.Output();
  // Standard signals come in the order of their numbers: SIGINT is taken first.
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  const int status = child.WaitExit();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 130) << child.Output();
  EXPECT_NE(child.Output().find("lynsim: a second stop signal: ending at once"), std::string::npos)
      << child.Output();
  // Without the second signal it would have waited out the port's 30 s and saved the registry.
  EXPECT_NE(access(saved.c_str(), F_OK), 0) << "nothing is finished after the second signal";
  EXPECT_EQ(child.Output().find("no port appeared"), std::string::npos) << child.Output();
  std::filesystem::remove(path);
}

}  // namespace
