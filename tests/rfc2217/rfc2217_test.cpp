// lynsim's RFC 2217 server against a Lynex 760 with a loopback plug, through both drivers, with a
// small Telnet client of the test's own: negotiation, the COM-PORT-OPTION commands and their
// answers, modem-state notifications following the plug, data with 0xFF bytes, clients that
// vanish or come second, and malformed Telnet input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "com1.h"
#include "fixture.h"
#include "host/devmgr.h"
#include "host/usb.h"
#include "rfc2217.h"
#include "sim/adapter.h"
#include "telnet_codec.h"

namespace {

namespace t = lynsim::telnet;
namespace cp = lynsim::telnet::comport;
using Bytes = std::vector<uint8_t>;

constexpr DWORD kBoundMs = 20000;  // platform ms, for the platform's own waits
constexpr int kWaitMs = 10000;     // real ms, for the client's socket waits

// A Telnet client with a parser of its own: what it receives is kept raw and split into port
// data, negotiations and COM-PORT-OPTION subnegotiations.
class Client {
 public:
  // socket_buffer: the socket's receive and send buffers in bytes, 0 for the system's choice.
  explicit Client(uint16_t port, int socket_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_buffer) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // Sends everything, taking in what arrives meanwhile (the server holds back when its output
  // to us is not read).
  bool Send(const Bytes& bytes, int ms = kWaitMs) {
    size_t done = 0;
    const auto deadline = Deadline(ms);
    while (done < bytes.size()) {
      pollfd p = {fd_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, Remaining(deadline)) <= 0) return false;
      if ((p.revents & POLLIN) && !ReadSome()) return false;
      if (p.revents & POLLOUT) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) done += static_cast<size_t>(n);
      }
    }
    return true;
  }
  // Whether the connection takes more within ms (real) milliseconds.
  bool Writable(int ms) {
    pollfd p = {fd_, POLLOUT, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLOUT);
  }
  // Port data without 0xFF bytes (nothing to escape), as much as the connection takes without
  // our reading; returns the number of bytes sent.
  size_t SendWithoutReading(const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  bool SendData(const Bytes& data) {
    Bytes escaped;
    t::AppendData(&escaped, data.data(), data.size());
    return Send(escaped);
  }
  bool SendCommand(uint8_t code, const Bytes& value) {
    Bytes payload = {code};
    payload.insert(payload.end(), value.begin(), value.end());
    Bytes out;
    t::AppendSubnegotiation(&out, t::kOptComPort, payload.data(), payload.size());
    return Send(out);
  }

  // Takes in what arrives until pred holds or the bound passes; false then.
  // Without `read`, pred is only tried again until the bound.
  bool WaitFor(const std::function<bool()>& pred, int ms = kWaitMs, bool read = true) {
    const auto deadline = Deadline(ms);
    while (!pred()) {
      if (eof_ || Remaining(deadline) == 0) return false;
      if (!read) continue;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, Remaining(deadline)) <= 0) return false;
      if (!ReadSome()) return pred();
    }
    return true;
  }
  // The first server subnegotiation with this code not yet taken.
  std::optional<Bytes> TakeReply(uint8_t server_code, int ms = kWaitMs) {
    std::optional<Bytes> found;
    WaitFor(
        [&] {
          for (auto it = subnegotiations_.begin(); it != subnegotiations_.end(); ++it) {
            if (!it->empty() && (*it)[0] == server_code) {
              found = Bytes(it->begin() + 1, it->end());
              subnegotiations_.erase(it);
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }
  std::optional<Bytes> Ask(uint8_t code, const Bytes& value) {
    if (!SendCommand(code, value)) return std::nullopt;
    return TakeReply(static_cast<uint8_t>(code + cp::kServerOffset));
  }
  bool WaitData(size_t count, int ms = kWaitMs) {
    return WaitFor([&] { return data_.size() >= count; }, ms);
  }
  bool WaitEof() {
    return WaitFor([&] { return eof_; });
  }

  // Agrees to BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION both ways and waits for the
  // server's own offers and its first modem state.
  bool Negotiate() {
    Bytes out;
    for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort}) {
      t::AppendNegotiation(&out, t::kWill, option);
      t::AppendNegotiation(&out, t::kDo, option);
    }
    if (!Send(out)) return false;
    bool offers = WaitFor([&] {
      for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort}) {
        if (!Has(t::kWill, option) || !Has(t::kDo, option)) return false;
      }
      return true;
    });
    if (!offers) return false;
    const auto first = TakeReply(cp::kNotifyModemState + cp::kServerOffset);
    if (first && first->size() == 1) first_modem_state_ = (*first)[0];
    return first.has_value();
  }
  bool Has(uint8_t verb, uint8_t option) const {
    for (const auto& n : negotiations_) {
      if (n.first == verb && n.second == option) return true;
    }
    return false;
  }

  // An orderly close; with unread data from the server the system sends a reset instead.
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  // End of file to the server; the connection stays open for reading.
  bool ShutdownWrite() { return shutdown(fd_, SHUT_WR) == 0; }

  // Gone without a word: a reset instead of an orderly close.
  void Vanish() {
    linger l = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

  const Bytes& data() const { return data_; }
  const Bytes& raw() const { return raw_; }
  const std::vector<std::pair<uint8_t, uint8_t>>& negotiations() const { return negotiations_; }
  bool eof() const { return eof_; }
  // The modem state the server told first, as Negotiate took it.
  uint8_t first_modem_state() const { return first_modem_state_; }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Deadline(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }
  static int Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  bool ReadSome() {
    uint8_t chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      eof_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) Parse(chunk[i]);
    raw_.insert(raw_.end(), chunk, chunk + (n > 0 ? n : 0));
    return true;
  }

  void Parse(uint8_t b) {
    switch (state_) {
      case 0:
        if (b == t::kIac) {
          state_ = 1;
        } else {
          data_.push_back(b);
        }
        return;
      case 1:
        if (b == t::kIac) {
          data_.push_back(b);
          state_ = 0;
        } else if (b >= t::kWill && b <= t::kDont) {
          verb_ = b;
          state_ = 2;
        } else if (b == t::kSb) {
          sb_.clear();
          state_ = 3;
        } else {
          state_ = 0;
        }
        return;
      case 2:
        negotiations_.emplace_back(verb_, b);
        state_ = 0;
        return;
      case 3:
        if (b == t::kIac) {
          state_ = 4;
        } else {
          sb_.push_back(b);
        }
        return;
      case 4:
        if (b == t::kSe) {
          if (!sb_.empty() && sb_[0] == t::kOptComPort)
            subnegotiations_.emplace_back(sb_.begin() + 1, sb_.end());
          state_ = 0;
        } else {
          sb_.push_back(b);
          state_ = 3;
        }
        return;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  int state_ = 0;
  uint8_t verb_ = 0;
  Bytes sb_;
  Bytes data_;
  Bytes raw_;
  std::vector<std::pair<uint8_t, uint8_t>> negotiations_;
  std::vector<Bytes> subnegotiations_;
  uint8_t first_modem_state_ = 0;
};

Bytes Be32(DWORD v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class Rfc2217Test : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(lyntest::PlugCom1(&adapter_, kBoundMs));
    without_server_ = host::GetCounters();
    std::string error;
    lynsim::Rfc2217Options options;
    options.sessions = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(sessions_mu_);
      sessions_.push_back(line);
    };
    server_ = lynsim::Rfc2217Server::Start(options, &error);
    ASSERT_TRUE(server_) << error;
    ASSERT_NE(server_->Port(), 0);
  }
  void TearDown() override {
    server_.reset();
    lyntest::UnplugCom1(&adapter_, kBoundMs);
    PlatformTest::TearDown();
  }

  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(server_->Port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Negotiate()) << "the server's offers and its first modem state";
    return client;
  }

  // Data round the loopback plug at the line's top rate.
  void FastLine(Client& client) { ASSERT_EQ(client.Ask(cp::kSetBaudRate, Be32(921600)), Be32(921600)); }

  std::vector<std::string> Sessions() {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    return sessions_;
  }

  std::unique_ptr<sim::Adapter> adapter_;
  std::unique_ptr<lynsim::Rfc2217Server> server_;
  host::Counters without_server_;
  std::mutex sessions_mu_;  // guards sessions_, filled on the server's thread
  std::vector<std::string> sessions_;
};

// What pyserial 3.5's client sends when it opens rfc2217://: its requests for the options it
// wants (ECHO, SGA both ways, COM-PORT-OPTION both ways) and, as answers to the server's offers,
// DO/WILL BINARY. Its reader thread takes the server's offers as it finds them: an offer that
// arrives before the open has sent its requests turns the request into "already agreed", and it
// is never sent. In the racy order every offer has been taken first, so of its requests only
// DO ECHO goes out. Then the settings, one subnegotiation each without waiting, the flow
// control (SET-CONTROL 3 alone for rtscts), DTR and RTS unless handshaking, and the two purges;
// each answer must repeat the value asked for, or the open fails.
struct PyserialOpen {
  bool racy;
  bool rtscts;
};

void PyserialOpens(Client& client, PyserialOpen how, DWORD baud) {
  Bytes requests;
  const std::pair<uint8_t, uint8_t> kRequests[] = {{t::kDo, t::kOptEcho},
                                                   {t::kWill, t::kOptSuppressGoAhead},
                                                   {t::kDo, t::kOptSuppressGoAhead},
                                                   {t::kDo, t::kOptComPort},
                                                   {t::kWill, t::kOptComPort}};
  for (const auto& [verb, option] : kRequests) {
    if (!how.racy || option == t::kOptEcho) t::AppendNegotiation(&requests, verb, option);
  }
  if (!how.racy) {
    ASSERT_TRUE(client.Send(requests));
  }
  ASSERT_TRUE(client.WaitFor([&] {
    return client.Has(t::kWill, t::kOptComPort) && client.Has(t::kDo, t::kOptComPort);
  })) << "the server's offers";
  Bytes answers = {t::kIac, t::kDo, t::kOptBinary, t::kIac, t::kWill, t::kOptBinary};
  if (how.racy) answers.insert(answers.end(), requests.begin(), requests.end());
  ASSERT_TRUE(client.Send(answers));
  struct Ask {
    uint8_t code;
    Bytes value;
  };
  std::vector<Ask> asks = {{cp::kSetBaudRate, Be32(baud)},
                           {cp::kSetDataSize, {8}},
                           {cp::kSetParity, {cp::kParityNone}},
                           {cp::kSetStopSize, {cp::kStopOne}}};
  for (const Ask& ask : asks) ASSERT_TRUE(client.SendCommand(ask.code, ask.value));
  for (const Ask& ask : asks) {
    EXPECT_EQ(client.TakeReply(static_cast<uint8_t>(ask.code + cp::kServerOffset)), ask.value)
        << "answer to command " << int{ask.code};
  }
  const uint8_t flow = how.rtscts ? cp::kOutFlowHardware : cp::kOutFlowNone;
  EXPECT_EQ(client.Ask(cp::kSetControl, {flow}), Bytes{flow});
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kDtrOn}), Bytes{cp::kDtrOn});
  if (!how.rtscts) {
    EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kRtsOn}), Bytes{cp::kRtsOn});
  }
  EXPECT_EQ(client.Ask(cp::kPurgeData, {cp::kPurgeRx}), Bytes{cp::kPurgeRx});
  EXPECT_EQ(client.Ask(cp::kPurgeData, {cp::kPurgeTx}), Bytes{cp::kPurgeTx});
}

TEST_F(Rfc2217Test, NegotiatesBinarySuppressGoAheadAndComPortAndRefusesTheRest) {
  Client client(server_->Port());
  ASSERT_TRUE(client.connected());
  // The server offers its three options both ways before the client says anything.
  ASSERT_TRUE(client.WaitFor([&] { return client.negotiations().size() >= 6; }));
  for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort}) {
    EXPECT_TRUE(client.Has(t::kWill, option)) << int{option};
    EXPECT_TRUE(client.Has(t::kDo, option)) << int{option};
  }
  // Refusals of what the server does not do; agreements answered by nothing but the modem state.
  Bytes out;
  t::AppendNegotiation(&out, t::kDo, t::kOptEcho);
  t::AppendNegotiation(&out, t::kWill, 24);  // TERMINAL-TYPE
  for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort}) {
    t::AppendNegotiation(&out, t::kWill, option);
    t::AppendNegotiation(&out, t::kDo, option);
    t::AppendNegotiation(&out, t::kDo, option);  // said twice: still no answer
  }
  ASSERT_TRUE(client.Send(out));
  ASSERT_TRUE(client.TakeReply(cp::kNotifyModemState + cp::kServerOffset)) << "modem state once agreed";
  ASSERT_EQ(client.Ask(cp::kSignature, {}), Text("lynsim RFC 2217 server"));
  const std::vector<std::pair<uint8_t, uint8_t>> expected_tail = {{t::kWont, t::kOptEcho}, {t::kDont, 24}};
  ASSERT_EQ(client.negotiations().size(), 8u) << "nothing but the six offers and two refusals";
  const std::vector<std::pair<uint8_t, uint8_t>> tail(client.negotiations().begin() + 6,
                                                      client.negotiations().end());
  EXPECT_EQ(tail, expected_tail);
}

// The commands in order in one session: each answer carries the value in force afterwards,
// and the adapter shows what the port was told.
struct CommandStep {
  const char* what;
  uint8_t code;
  Bytes value;
  Bytes answer;
  bool (*line)(const sim::LineState&);  // the adapter's decoded line afterwards, or nullptr
};

const CommandStep kCommandSteps[] = {
    {"baud rate 57600", cp::kSetBaudRate, Be32(57600), Be32(57600),
     [](const sim::LineState& l) { return l.divisor == 16; }},
    {"baud rate query", cp::kSetBaudRate, Be32(0), Be32(57600), nullptr},
    {"baud rate 10 refused", cp::kSetBaudRate, Be32(10), Be32(57600),
     [](const sim::LineState& l) { return l.divisor == 16; }},
    {"baud rate 1000000 refused", cp::kSetBaudRate, Be32(1000000), Be32(57600), nullptr},
    {"data size 7", cp::kSetDataSize, {7}, {7}, [](const sim::LineState& l) { return l.data_bits == 7; }},
    {"data size query", cp::kSetDataSize, {0}, {7}, nullptr},
    {"data size 9 is none", cp::kSetDataSize, {9}, {7}, nullptr},
    {"parity even",
     cp::kSetParity,
     {cp::kParityEven},
     {cp::kParityEven},
     [](const sim::LineState& l) { return l.parity == 2; }},
    {"parity query", cp::kSetParity, {0}, {cp::kParityEven}, nullptr},
    {"parity space",
     cp::kSetParity,
     {cp::kParitySpace},
     {cp::kParitySpace},
     [](const sim::LineState& l) { return l.parity == 4; }},
    {"parity 6 is none", cp::kSetParity, {6}, {cp::kParitySpace}, nullptr},
    {"parity none",
     cp::kSetParity,
     {cp::kParityNone},
     {cp::kParityNone},
     [](const sim::LineState& l) { return l.parity == 0; }},
    {"data size 8", cp::kSetDataSize, {8}, {8}, [](const sim::LineState& l) { return l.data_bits == 8; }},
    {"two stop bits",
     cp::kSetStopSize,
     {cp::kStopTwo},
     {cp::kStopTwo},
     [](const sim::LineState& l) { return l.stop_bits == 2; }},
    {"stop size query", cp::kSetStopSize, {0}, {cp::kStopTwo}, nullptr},
    {"one stop bit",
     cp::kSetStopSize,
     {cp::kStopOne},
     {cp::kStopOne},
     [](const sim::LineState& l) { return l.stop_bits == 0; }},
    {"outbound XON/XOFF",
     cp::kSetControl,
     {cp::kOutFlowXonXoff},
     {cp::kOutFlowXonXoff},
     [](const sim::LineState& l) { return l.xonxoff_out; }},
    {"outbound query", cp::kSetControl, {cp::kOutFlowQuery}, {cp::kOutFlowXonXoff}, nullptr},
    {"outbound DCD flow control refused", cp::kSetControl, {cp::kOutFlowDcd}, {cp::kOutFlowXonXoff}, nullptr},
    {"outbound hardware",
     cp::kSetControl,
     {cp::kOutFlowHardware},
     {cp::kOutFlowHardware},
     [](const sim::LineState& l) { return !l.xonxoff_out; }},
    {"outbound none", cp::kSetControl, {cp::kOutFlowNone}, {cp::kOutFlowNone}, nullptr},
    {"inbound hardware",
     cp::kSetControl,
     {cp::kInFlowHardware},
     {cp::kInFlowHardware},
     [](const sim::LineState& l) { return l.handshake; }},
    {"inbound query", cp::kSetControl, {cp::kInFlowQuery}, {cp::kInFlowHardware}, nullptr},
    {"inbound XON/XOFF",
     cp::kSetControl,
     {cp::kInFlowXonXoff},
     {cp::kInFlowXonXoff},
     [](const sim::LineState& l) { return l.xonxoff_in && !l.handshake; }},
    {"inbound none",
     cp::kSetControl,
     {cp::kInFlowNone},
     {cp::kInFlowNone},
     [](const sim::LineState& l) { return !l.xonxoff_in && l.rts_on; }},
    {"break on",
     cp::kSetControl,
     {cp::kBreakOn},
     {cp::kBreakOn},
     [](const sim::LineState& l) { return l.brk; }},
    {"break query", cp::kSetControl, {cp::kBreakQuery}, {cp::kBreakOn}, nullptr},
    {"break off",
     cp::kSetControl,
     {cp::kBreakOff},
     {cp::kBreakOff},
     [](const sim::LineState& l) { return !l.brk; }},
    {"DTR off",
     cp::kSetControl,
     {cp::kDtrOff},
     {cp::kDtrOff},
     [](const sim::LineState& l) { return l.dtr_off; }},
    {"DTR query", cp::kSetControl, {cp::kDtrQuery}, {cp::kDtrOff}, nullptr},
    {"DTR on", cp::kSetControl, {cp::kDtrOn}, {cp::kDtrOn}, [](const sim::LineState& l) { return l.dtr_on; }},
    {"RTS off",
     cp::kSetControl,
     {cp::kRtsOff},
     {cp::kRtsOff},
     [](const sim::LineState& l) { return l.rts_off; }},
    {"RTS query", cp::kSetControl, {cp::kRtsQuery}, {cp::kRtsOff}, nullptr},
    {"RTS on", cp::kSetControl, {cp::kRtsOn}, {cp::kRtsOn}, [](const sim::LineState& l) { return l.rts_on; }},
    {"line-state mask", cp::kSetLineStateMask, {0x1E}, {0x1E}, nullptr},
    {"modem-state mask", cp::kSetModemStateMask, {0xF0}, {0xF0}, nullptr},
    {"modem-state mask back to all", cp::kSetModemStateMask, {0xFF}, {0xFF}, nullptr},
    {"purge receive", cp::kPurgeData, {cp::kPurgeRx}, {cp::kPurgeRx}, nullptr},
    {"purge transmit", cp::kPurgeData, {cp::kPurgeTx}, {cp::kPurgeTx}, nullptr},
    {"purge both", cp::kPurgeData, {cp::kPurgeBoth}, {cp::kPurgeBoth}, nullptr},
    {"signature", cp::kSignature, {}, Text("lynsim RFC 2217 server"), nullptr},
};

TEST_F(Rfc2217Test, EachCommandIsAnsweredWithTheValueInForce) {
  auto client = Connect();
  for (const CommandStep& step : kCommandSteps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(client->Ask(step.code, step.value), step.answer);
    if (step.line) {
      EXPECT_TRUE(step.line(adapter_->Line()));
    }
  }
  // The modem state on request, and the transmit purge reached the adapter.
  EXPECT_TRUE(client->Ask(cp::kNotifyModemState, {}));
  EXPECT_GE(adapter_->Port().tx_purges, 2u);
}

TEST_F(Rfc2217Test, ModemStateNotificationsFollowTheLoopbackPlug) {
  auto client = Connect();
  struct Change {
    const char* what;
    uint8_t control;
    uint8_t lines_mask;  // the lines this change moves
    uint8_t lines;       // their state afterwards
    uint8_t deltas;
  };
  const Change kChanges[] = {
      {"DTR off: DSR and DCD drop", cp::kDtrOff, cp::kModemDsr | cp::kModemDcd, 0,
       cp::kModemDsrDelta | cp::kModemDcdDelta},
      {"DTR on: DSR and DCD rise", cp::kDtrOn, cp::kModemDsr | cp::kModemDcd, cp::kModemDsr | cp::kModemDcd,
       cp::kModemDsrDelta | cp::kModemDcdDelta},
      {"RTS off: CTS drops", cp::kRtsOff, cp::kModemCts, 0, cp::kModemCtsDelta},
      {"RTS on: CTS rises", cp::kRtsOn, cp::kModemCts, cp::kModemCts, cp::kModemCtsDelta},
  };
  // The port's opening raised DTR and RTS, and the plug's answer may still be on its way: a DTR
  // dropped before DSR was seen to rise would be no change at all.
  constexpr uint8_t kAllOn = cp::kModemCts | cp::kModemDsr | cp::kModemDcd;
  uint8_t opened = client->first_modem_state();
  ASSERT_TRUE(client->WaitFor([&] {
    while (auto n = client->TakeReply(cp::kNotifyModemState + cp::kServerOffset, 0)) {
      if (n->size() == 1) opened = (*n)[0];
    }
    return (opened & kAllOn) == kAllOn;
  })) << "the plug's answer to the port's opening; state " << int{opened};
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(client->Ask(cp::kSetControl, {change.control}));
    // DSR and DCD may come in one status message or in two, and a change from the port's open
    // may still be told first: wait until the lines show the change and its deltas were told.
    uint8_t deltas = 0;
    uint8_t state = 0xFF;
    EXPECT_TRUE(client->WaitFor([&] {
      while (auto n = client->TakeReply(cp::kNotifyModemState + cp::kServerOffset, 0)) {
        if (n->size() != 1) continue;
        deltas |= (*n)[0] & 0x0F;
        state = (*n)[0] & 0xF0;
      }
      return (state & change.lines_mask) == change.lines && (deltas & change.deltas) == change.deltas;
    })) << "notifications of the change; last state "
        << int{state} << ", deltas " << int{deltas};
  }
  // A mask of CTS alone: DTR changes are no longer told, the CTS change is.
  const uint8_t mask = cp::kModemCts | cp::kModemCtsDelta;
  ASSERT_EQ(client->Ask(cp::kSetModemStateMask, {mask}), Bytes{mask});
  ASSERT_TRUE(client->Ask(cp::kSetControl, {cp::kDtrOff}));
  ASSERT_TRUE(client->Ask(cp::kSetControl, {cp::kRtsOff}));
  std::vector<uint8_t> told;
  EXPECT_TRUE(client->WaitFor([&] {
    while (auto n = client->TakeReply(cp::kNotifyModemState + cp::kServerOffset, 0)) {
      told.insert(told.end(), n->begin(), n->end());
    }
    return !told.empty() && told.back() == cp::kModemCtsDelta;
  })) << "the CTS change, CTS off";
  for (uint8_t value : told) EXPECT_EQ(value & ~mask, 0) << int{value};
}

TEST_F(Rfc2217Test, ABreakRoundThePlugIsNotifiedAsLineState) {
  auto client = Connect();
  ASSERT_EQ(client->Ask(cp::kSetLineStateMask, {cp::kLineBreak}), Bytes{cp::kLineBreak});
  ASSERT_EQ(client->Ask(cp::kSetControl, {cp::kBreakOn}), Bytes{cp::kBreakOn});
  auto n = client->TakeReply(cp::kNotifyLineState + cp::kServerOffset);
  ASSERT_TRUE(n) << "a line-state notification";
  EXPECT_EQ(*n, Bytes{cp::kLineBreak});
  EXPECT_EQ(client->Ask(cp::kSetControl, {cp::kBreakOff}), Bytes{cp::kBreakOff});
}

TEST_F(Rfc2217Test, DataWithFfBytesGoesRoundThePlugEscapedOnTheWire) {
  auto client = Connect();
  FastLine(*client);
  // As a client opening the port does: nothing of what follows is lost to the purges.
  ASSERT_EQ(client->Ask(cp::kPurgeData, {cp::kPurgeRx}), Bytes{cp::kPurgeRx});
  ASSERT_EQ(client->Ask(cp::kPurgeData, {cp::kPurgeTx}), Bytes{cp::kPurgeTx});
  Bytes data;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
    data.insert(data.end(), 16, 0xFF);
  }
  const ULONGLONG before = adapter_->BulkOutTotal();
  ASSERT_TRUE(client->SendData(data));
  ASSERT_TRUE(client->WaitData(data.size()))
      << "the echo, " << client->data().size() << " of " << data.size();
  EXPECT_EQ(client->data(), data);
  // The port got the bytes once each: the doubling is the wire's only.
  EXPECT_EQ(adapter_->BulkOutTotal() - before, data.size());
  // Every 0xFF came doubled from the server.
  size_t ff = 0;
  for (uint8_t b : data) ff += b == 0xFF;
  size_t wire_ff = 0;
  for (uint8_t b : client->raw()) wire_ff += b == 0xFF;
  EXPECT_GE(wire_ff, 2 * ff);
}

TEST_F(Rfc2217Test, PortDataWaitsWhileTheClientHasSuspendedIt) {
  auto client = Connect();
  FastLine(*client);
  ASSERT_TRUE(client->SendCommand(cp::kFlowControlSuspend, {}));
  const Bytes text(1000, 's');
  const ULONGLONG before = adapter_->Fifos().rx_bytes;
  ASSERT_TRUE(client->SendData(text));
  ASSERT_TRUE(
      lyntest::WaitCondition([&] { return adapter_->Fifos().rx_bytes >= before + text.size(); }, kBoundMs))
      << "the text back in through the plug";
  // Answers still come; the data does not.
  ASSERT_EQ(client->Ask(cp::kSetDataSize, {0}), Bytes{8});
  EXPECT_TRUE(client->data().empty());
  ASSERT_TRUE(client->SendCommand(cp::kFlowControlResume, {}));
  ASSERT_TRUE(client->WaitData(text.size()));
  EXPECT_EQ(client->data(), text);
}

// A client that does not read is not sent more than the server's bounded buffers hold, and
// the server then takes no more of its input either: the client's own sending stops. Once it
// reads, every byte comes, in order.
TEST_F(Rfc2217Test, AClientThatDoesNotReadHoldsItsOwnSendingBackAndLosesNothing) {
  Client client(server_->Port(), 4096);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Negotiate());
  FastLine(client);
  ASSERT_EQ(client.Ask(cp::kSetControl, {cp::kOutFlowHardware}), Bytes{cp::kOutFlowHardware});
  ASSERT_EQ(client.Ask(cp::kSetControl, {cp::kInFlowHardware}), Bytes{cp::kInFlowHardware});
  Bytes data(1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7 + (i >> 8)) % 255);
  size_t sent = 0;
  // Sends until the connection takes no more: far less than the whole, whatever the timing.
  ASSERT_TRUE(client.WaitFor(
      [&] {
        sent += client.SendWithoutReading(Bytes(data.begin() + static_cast<long>(sent), data.end()));
        return sent == data.size() || !client.Writable(100);
      },
      kWaitMs, /*read=*/false));
  EXPECT_LT(sent, data.size() / 2);
  // A megabyte round the plug: on a machine busy with other work that can take a while.
  ASSERT_TRUE(client.Send(Bytes(data.begin() + static_cast<long>(sent), data.end()), 6 * kWaitMs));
  ASSERT_TRUE(client.WaitData(data.size(), 6 * kWaitMs)) << client.data().size() << " of " << data.size();
  EXPECT_EQ(client.data(), data);
  EXPECT_EQ(adapter_->Fifos().overruns, 0u);
}

TEST_F(Rfc2217Test, AClientThatVanishesInTheMiddleClosesThePortForTheNextOne) {
  {
    auto client = Connect();
    ASSERT_EQ(host::GetCounters().stream_handles, without_server_.stream_handles + 1) << "the port is open";
    Bytes data(64 * 1024, 'v');
    ASSERT_TRUE(client->SendData(data));
    ASSERT_TRUE(client->WaitData(1)) << "the transfer is under way";
    client->Vanish();
  }
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 1; }, kBoundMs))
      << "the session to end";
  EXPECT_FALSE(server_->ClientConnected());
  EXPECT_EQ(host::GetCounters().stream_handles, without_server_.stream_handles) << "the port is closed";

  auto next = Connect();
  ASSERT_TRUE(server_->ClientConnected());
  FastLine(*next);
  // What the first client left on the line may still come; the new text comes behind it.
  const Bytes text = Text("the next client's own text");
  ASSERT_TRUE(next->SendData(text));
  ASSERT_TRUE(next->WaitFor([&] {
    const Bytes& d = next->data();
    return d.size() >= text.size() && Bytes(d.end() - static_cast<long>(text.size()), d.end()) == text;
  })) << "the echo of the new text";
}

TEST_F(Rfc2217Test, AnAdapterUnpluggedUnderASessionEndsIt) {
  auto client = Connect();
  adapter_->Unplug();
  ASSERT_TRUE(adapter_->WaitGone(kBoundMs)) << "the removal to finish under an open session";
  adapter_.reset();
  EXPECT_TRUE(client->WaitEof()) << "the client's connection to be closed";
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 1; }, kBoundMs));
  EXPECT_EQ(host::GetCounters().stream_handles, 0);
  // With no port to open, a new client is turned away.
  Client next(server_->Port());
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(next.WaitEof());
}

TEST_F(Rfc2217Test, ASecondClientIsRefusedAndTheFirstGoesOn) {
  auto first = Connect();
  Client second(server_->Port());
  ASSERT_TRUE(second.connected()) << "accepted, then closed";
  EXPECT_TRUE(second.WaitEof()) << "the second connection to be closed";
  EXPECT_TRUE(second.raw().empty());
  EXPECT_TRUE(server_->ClientConnected());
  EXPECT_EQ(server_->SessionsEnded(), 0u);
  const Bytes text = Text("still the first client's line");
  ASSERT_TRUE(first->SendData(text));
  ASSERT_TRUE(first->WaitData(text.size()));
  EXPECT_EQ(first->data(), text);
  EXPECT_EQ(first->Ask(cp::kSetDataSize, {0}), Bytes{8});
}

// Malformed or truncated Telnet between two data bytes: neither the port nor the echo ever sees
// it, and the server goes on answering.
struct MalformedCase {
  const char* name;
  std::vector<Bytes> writes;  // sent one after the other
  Bytes data;                 // what the port gets
};

Bytes Overlong() {
  Bytes b = {'A', t::kIac, t::kSb, t::kOptComPort, cp::kSignature};
  b.insert(b.end(), 5000, 'x');
  b.insert(b.end(), {t::kIac, t::kSe, 'B'});
  return b;
}

const MalformedCase kMalformedCases[] = {
    {"lone IAC at the end of a write, IAC next", {{'A', t::kIac}, {t::kIac, 'B'}}, {'A', 0xFF, 'B'}},
    {"lone IAC at the end of a write, NOP next", {{'A', t::kIac}, {t::kNop, 'B'}}, {'A', 'B'}},
    {"verb cut from its option", {{'A', t::kIac, t::kWill}, {t::kOptComPort, 'B'}}, {'A', 'B'}},
    {"unknown command", {{'A', t::kIac, 0x80, 'B'}}, {'A', 'B'}},
    {"SE without SB", {{'A', t::kIac, t::kSe, 'B'}}, {'A', 'B'}},
    {"baud rate too short",
     {{'A', t::kIac, t::kSb, t::kOptComPort, cp::kSetBaudRate, 1, t::kIac, t::kSe, 'B'}},
     {'A', 'B'}},
    {"unknown option", {{'A', t::kIac, t::kSb, 99, 1, 2, 3, t::kIac, t::kSe, 'B'}}, {'A', 'B'}},
    {"unknown COM-PORT command",
     {{'A', t::kIac, t::kSb, t::kOptComPort, 77, 1, t::kIac, t::kSe, 'B'}},
     {'A', 'B'}},
    {"IAC SB inside SB",
     {{'A', t::kIac, t::kSb, t::kOptComPort, cp::kSetBaudRate, 0, t::kIac, t::kSb, t::kOptComPort, 77,
       t::kIac, t::kSe, 'B'}},
     {'A', 'B'}},
    {"SB without SE, ended by the next command",
     {{'A', t::kIac, t::kSb, t::kOptComPort, cp::kSetDataSize}, {'x', 'y', t::kIac, t::kNop, 'B'}},
     {'A', 'B'}},
    {"overlong subnegotiation", {Overlong()}, {'A', 'B'}},
    {"empty subnegotiation", {{'A', t::kIac, t::kSb, t::kIac, t::kSe, 'B'}}, {'A', 'B'}},
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedTest : public Rfc2217Test, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, NeverReachesThePort) {
  const MalformedCase& c = GetParam();
  SCOPED_TRACE(c.name);
  auto client = Connect();
  const ULONGLONG before = adapter_->BulkOutTotal();
  for (const Bytes& write : c.writes) ASSERT_TRUE(client->Send(write));
  ASSERT_TRUE(client->WaitData(c.data.size()));
  // A question behind the data: its answer comes after anything the bad input could have caused.
  ASSERT_EQ(client->Ask(cp::kSetDataSize, {0}), Bytes{8}) << "the server goes on answering";
  EXPECT_EQ(client->data(), c.data);
  EXPECT_EQ(adapter_->BulkOutTotal() - before, c.data.size());
}

INSTANTIATE_TEST_SUITE_P(Telnet, MalformedTest, ::testing::ValuesIn(kMalformedCases),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

TEST_F(Rfc2217Test, ASubnegotiationLeftOpenAtTheEndSendsNothingToThePort) {
  const ULONGLONG before = adapter_->BulkOutTotal();
  {
    auto client = Connect();
    ASSERT_TRUE(client->Send({'A', t::kIac, t::kSb, t::kOptComPort, 'x', 'y', 'z'}));
    ASSERT_TRUE(client->WaitData(1));
  }
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 1; }, kBoundMs));
  EXPECT_EQ(adapter_->BulkOutTotal() - before, 1u);
}

TEST_F(Rfc2217Test, DestroyingTheServerInTheMiddleOfATransferGivesEverythingBack) {
  auto client = Connect();
  // At 9600 baud the text takes a while on the line: the server goes with a write held in the
  // driver, a read waiting and both buffers in use.
  ASSERT_EQ(client->Ask(cp::kSetBaudRate, Be32(9600)), Be32(9600));
  ASSERT_TRUE(client->SendData(Bytes(12000, 'h')));
  ASSERT_TRUE(client->WaitData(1)) << "the transfer is under way";
  server_.reset();
  // Its threads, events and the port handle are gone when it returns. (The transport keeps a
  // bulk transfer of its own under way from the port's first open on: not the server's.)
  const host::Counters after = host::GetCounters();
  EXPECT_EQ(after.threads, without_server_.threads);
  EXPECT_EQ(after.handles, without_server_.handles);
  EXPECT_EQ(after.stream_handles, without_server_.stream_handles);
  EXPECT_EQ(after.critical_sections, without_server_.critical_sections);
  EXPECT_EQ(after.allocations, without_server_.allocations);
  EXPECT_TRUE(client->WaitEof()) << "the client's connection to be closed";
}

class PyserialOpenTest : public Rfc2217Test, public ::testing::WithParamInterface<PyserialOpen> {};

// Both orders pyserial's open takes, without and with rtscts: every setting is answered as
// asked, the modem state comes, and data goes round the plug.
TEST_P(PyserialOpenTest, EveryCommandIsAnsweredAndDataFlows) {
  const PyserialOpen how = GetParam();
  Client client(server_->Port());
  ASSERT_TRUE(client.connected());
  ASSERT_NO_FATAL_FAILURE(PyserialOpens(client, how, 921600));
  EXPECT_TRUE(client.TakeReply(cp::kNotifyModemState + cp::kServerOffset)) << "the first modem state";
  EXPECT_EQ(adapter_->Line().handshake, how.rtscts);
  const Bytes text = Text("pyserial's first line");
  ASSERT_TRUE(client.SendData(text));
  ASSERT_TRUE(client.WaitData(text.size()));
  EXPECT_EQ(client.data(), text);
}

INSTANTIATE_TEST_SUITE_P(Orders, PyserialOpenTest,
                         ::testing::Values(PyserialOpen{false, false}, PyserialOpen{true, false},
                                           PyserialOpen{false, true}, PyserialOpen{true, true}),
                         [](const ::testing::TestParamInfo<PyserialOpen>& info) {
                           return std::string(info.param.racy ? "Racy" : "InOrder") +
                                  (info.param.rtscts ? "RtsCts" : "NoFlow");
                         });

// A peer that holds CTS low and lets RTS through: pyserial's rtscts must stop the adapter's
// output and bring receive flow control too; the answers and queries say what is in force.
class HeldLineTest : public lyntest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    peer_ = std::make_shared<sim::ScriptedPeer>();
    peer_->SetLines({/*cts=*/false, /*dsr=*/true, false, /*dcd=*/true});
    ASSERT_NO_FATAL_FAILURE(lyntest::PlugCom1(&adapter_, kBoundMs, peer_));
    std::string error;
    server_ = lynsim::Rfc2217Server::Start(lynsim::Rfc2217Options{}, &error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    server_.reset();
    lyntest::UnplugCom1(&adapter_, kBoundMs);
    PlatformTest::TearDown();
  }
  // Until the adapter's transmitter holds a full FIFO back on CTS.
  bool TransmitterHeldFull() {
    return adapter_->WaitUntil(
        [&] {
          const sim::FifoState f = adapter_->Fifos();
          return f.tx_held_cts && f.tx_level >= sim::AdapterOptions{}.tx_fifo;
        },
        kBoundMs);
  }

  std::unique_ptr<sim::Adapter> adapter_;
  std::shared_ptr<sim::ScriptedPeer> peer_;
  std::unique_ptr<lynsim::Rfc2217Server> server_;
};

TEST_F(HeldLineTest, HardwareFlowControlIsRtsCtsBothWaysAndAnswersWhatIsInForce) {
  Client client(server_->Port());
  ASSERT_TRUE(client.connected());
  ASSERT_NO_FATAL_FAILURE(PyserialOpens(client, {true, true}, 115200));
  EXPECT_TRUE(adapter_->Line().handshake) << "the adapter's RTS/CTS handshake";
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kOutFlowQuery}), Bytes{cp::kOutFlowHardware});
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kInFlowQuery}), Bytes{cp::kInFlowHardware});
  // Output flow on DSR is not the port's: the answer is what stays in force.
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kOutFlowDsr}), Bytes{cp::kOutFlowHardware});
  const Bytes data(10000, 'c');
  ASSERT_TRUE(client.SendData(data));
  ASSERT_TRUE(TransmitterHeldFull()) << "tx level " << adapter_->Fifos().tx_level;
  EXPECT_EQ(peer_->ReceivedCount(), 0u) << "bytes left the adapter with CTS low";
  peer_->SetLines({true, true, false, true});
  EXPECT_TRUE(peer_->WaitReceived(data.size(), kBoundMs)) << peer_->ReceivedCount() << " of " << data.size();
  // Leaving hardware flow control leaves it both ways; inbound hardware alone is RTS handshake,
  // with which the port also holds its output on CTS.
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kOutFlowNone}), Bytes{cp::kOutFlowNone});
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kInFlowQuery}), Bytes{cp::kInFlowNone});
  EXPECT_FALSE(adapter_->Line().handshake);
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kInFlowHardware}), Bytes{cp::kInFlowHardware});
  EXPECT_EQ(client.Ask(cp::kSetControl, {cp::kOutFlowQuery}), Bytes{cp::kOutFlowHardware});
}

// The port's transmitter held (CTS low under hardware flow control), a client that sends more
// than the server buffers and closes: its session ends within a bound, the port is closed and
// the next client comes in. (A client that fills the connection's window as well cannot be
// heard closing until the port takes data: its end of file waits behind its data in its own
// system, and keep-alive finds it once that system has given up.)
TEST_F(HeldLineTest, AClientGoneWhileThePortHoldsItsDataEndsItsSessionWithinABound) {
  const host::Counters before = host::GetCounters();
  {
    Client client(server_->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_NO_FATAL_FAILURE(PyserialOpens(client, {false, true}, 115200));
    // More than the server holds for the port, less than the connection carries: the client's
    // end of file reaches the server's side of the connection behind it.
    ASSERT_TRUE(client.SendData(Bytes(20000, 'w')));
    ASSERT_TRUE(TransmitterHeldFull());
    client.Close();
  }
  // The port takes nothing: the session gives up about two seconds later.
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 1; }, kBoundMs))
      << "the session to end";
  EXPECT_EQ(host::GetCounters().stream_handles, before.stream_handles) << "the port is closed";
  Client next(server_->Port());
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(next.Negotiate()) << "the next client is served";
}

// Closes as a script does right after its last write: with the echo unread (a reset then), or
// after saying end of file and reading on. Everything sent reaches the port.
TEST_F(Rfc2217Test, TheLastBytesAClientSendsBeforeClosingReachThePort) {
  struct Case {
    const char* what;
    size_t bytes;
    bool shutdown_first;
  };
  const Case kCases[] = {{"1000 bytes, close", 1000, false},
                         {"10000 bytes, close", 10000, false},
                         {"10000 bytes, end of file, read on", 10000, true}};
  uint64_t ended = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    FastLine(*client);
    const ULONGLONG before = adapter_->BulkOutTotal();
    ASSERT_TRUE(client->SendData(Bytes(c.bytes, 'e')));
    if (c.shutdown_first) {
      ASSERT_TRUE(client->ShutdownWrite());
      EXPECT_TRUE(client->WaitEof()) << "the server closes once it has written everything";
    }
    client->Close();
    ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == ended + 1; }, kBoundMs));
    ++ended;
    EXPECT_EQ(adapter_->BulkOutTotal() - before, c.bytes);
  }
}

// A client that connects as soon as the one before has closed is served, every time.
TEST_F(Rfc2217Test, AClientThatConnectsRightAfterThePreviousClosedIsServed) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Client client(server_->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Negotiate()) << "refused";
    ASSERT_TRUE(client.SendData(Text("hello")));
    client.Close();
  }
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 10; }, kBoundMs));
}

// One line per session: the client's address, what it asked and what was kept, the bytes, and
// how it ended.
TEST_F(Rfc2217Test, EachSessionEndsWithOneLineSayingWhatItDid) {
  {
    Client client(server_->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_NO_FATAL_FAILURE(PyserialOpens(client, {false, true}, 921600));
    EXPECT_EQ(client.Ask(cp::kSetDataSize, {9}), Bytes{8});
    ASSERT_TRUE(client.SendData(Text("12345")));
    ASSERT_TRUE(client.WaitData(5));
    ASSERT_TRUE(client.ShutdownWrite());
    ASSERT_TRUE(client.WaitEof());
  }
  ASSERT_TRUE(lyntest::WaitCondition([&] { return server_->SessionsEnded() == 1; }, kBoundMs));
  const std::vector<std::string> lines = Sessions();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("session of 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("asked 921600 9N1, flow out RTS/CTS in -"), std::string::npos) << line;
  EXPECT_NE(line.find("kept 921600 8N1, flow out RTS/CTS in RTS/CTS"), std::string::npos) << line;
  EXPECT_NE(line.find("5 bytes to the port, 5 from it"), std::string::npos) << line;
  EXPECT_NE(line.find("ended: the client closed the connection"), std::string::npos) << line;
}

}  // namespace
