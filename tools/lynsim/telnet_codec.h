// The Telnet side of the RFC 2217 server, without sockets or ports: a byte decoder that splits
// what a client sends into data, commands, option negotiations and subnegotiations; the
// encoder for what the server sends; and the option table that answers negotiations.
//
// Everything here is plain state on the caller's thread; the server owns one of each per
// client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lynsim::telnet {

// ---- Telnet commands (the byte after IAC) and options -------------------------------------
constexpr uint8_t kSe = 240;
constexpr uint8_t kNop = 241;
constexpr uint8_t kSb = 250;
constexpr uint8_t kWill = 251;
constexpr uint8_t kWont = 252;
constexpr uint8_t kDo = 253;
constexpr uint8_t kDont = 254;
constexpr uint8_t kIac = 255;

constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptEcho = 1;
constexpr uint8_t kOptSuppressGoAhead = 3;
constexpr uint8_t kOptComPort = 44;

// ---- COM-PORT-OPTION commands: the client's codes; the server answers with code + 100 ------
namespace comport {
constexpr uint8_t kSignature = 0;
constexpr uint8_t kSetBaudRate = 1;  // 4 bytes, network order
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kFlowControlSuspend = 8;
constexpr uint8_t kFlowControlResume = 9;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

// SET-PARITY values
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kParityOdd = 2;
constexpr uint8_t kParityEven = 3;
constexpr uint8_t kParityMark = 4;
constexpr uint8_t kParitySpace = 5;
// SET-STOPSIZE values
constexpr uint8_t kStopOne = 1;
constexpr uint8_t kStopTwo = 2;
constexpr uint8_t kStopOneAndHalf = 3;

// SET-CONTROL values
constexpr uint8_t kOutFlowQuery = 0;
constexpr uint8_t kOutFlowNone = 1;
constexpr uint8_t kOutFlowXonXoff = 2;
constexpr uint8_t kOutFlowHardware = 3;
constexpr uint8_t kBreakQuery = 4;
constexpr uint8_t kBreakOn = 5;
constexpr uint8_t kBreakOff = 6;
constexpr uint8_t kDtrQuery = 7;
constexpr uint8_t kDtrOn = 8;
constexpr uint8_t kDtrOff = 9;
constexpr uint8_t kRtsQuery = 10;
constexpr uint8_t kRtsOn = 11;
constexpr uint8_t kRtsOff = 12;
constexpr uint8_t kInFlowQuery = 13;
constexpr uint8_t kInFlowNone = 14;
constexpr uint8_t kInFlowXonXoff = 15;
constexpr uint8_t kInFlowHardware = 16;
constexpr uint8_t kOutFlowDcd = 17;
constexpr uint8_t kInFlowDtr = 18;
constexpr uint8_t kOutFlowDsr = 19;

// NOTIFY-MODEMSTATE bits: the upper four are the lines' states, the lower four their changes.
constexpr uint8_t kModemCtsDelta = 0x01;
constexpr uint8_t kModemDsrDelta = 0x02;
constexpr uint8_t kModemRingTrailingEdge = 0x04;
constexpr uint8_t kModemDcdDelta = 0x08;
constexpr uint8_t kModemCts = 0x10;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemRing = 0x40;
constexpr uint8_t kModemDcd = 0x80;
// NOTIFY-LINESTATE bits the port can report.
constexpr uint8_t kLineOverrun = 0x02;
constexpr uint8_t kLineParity = 0x04;
constexpr uint8_t kLineFraming = 0x08;
constexpr uint8_t kLineBreak = 0x10;

// PURGE-DATA values
constexpr uint8_t kPurgeRx = 1;
constexpr uint8_t kPurgeTx = 2;
constexpr uint8_t kPurgeBoth = 3;
}  // namespace comport

// Longest subnegotiation payload kept (option byte excluded). The longest legitimate one is a
// client's signature; anything longer is dropped whole, up to its IAC SE.
constexpr size_t kMaxSubnegotiation = 255;

struct Event {
  enum class Kind {
    kData,            // bytes: data for the port, IAC IAC already undone
    kCommand,         // code: a command without option (NOP, BREAK, GA ...), or one not known
    kNegotiation,     // code: WILL/WONT/DO/DONT, option
    kSubnegotiation,  // option, bytes: the payload, IAC IAC undone
    kDropped,         // a subnegotiation cut short (IAC and a command inside it) or too long
  };
  Kind kind = Kind::kData;
  uint8_t code = 0;
  uint8_t option = 0;
  std::vector<uint8_t> bytes;
};

// Splits a client's byte stream. A sequence may end in the middle of one read and go on in
// the next: the state is kept between calls, so the split never changes the result.
class Decoder {
 public:
  // Appends the events of these bytes to *events; data bytes in a row form one event.
  void Feed(const uint8_t* bytes, size_t length, std::vector<Event>* events);

 private:
  enum class State { kData, kIac, kVerb, kSbOption, kSbData, kSbIac };
  void Data(uint8_t byte, std::vector<Event>* events);
  void AfterIac(uint8_t byte, std::vector<Event>* events);

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t sb_option_ = 0;
  bool sb_too_long_ = false;
  std::vector<uint8_t> sb_;
};

// ---- encoding what the server sends -------------------------------------------------------
// Port data with every 0xFF doubled.
void AppendData(std::vector<uint8_t>* out, const uint8_t* bytes, size_t length);
void AppendNegotiation(std::vector<uint8_t>* out, uint8_t verb, uint8_t option);
// IAC SB option payload IAC SE, the payload escaped.
void AppendSubnegotiation(std::vector<uint8_t>* out, uint8_t option, const uint8_t* payload, size_t length);

// ---- option negotiation -------------------------------------------------------------------
// Both sides' state of BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, kept as RFC 1143 (the "Q
// method") keeps them: a request waits for its answer before the next one about the same option
// goes out, and a change asked for meanwhile is queued. So two tables that follow these rules
// settle even when their requests cross. Other options are refused (WONT to DO, DONT to WILL)
// and never enabled.
class Options {
 public:
  static bool Supported(uint8_t option);
  // The server's opening: WILL and DO for each option it supports.
  void Offer(std::vector<uint8_t>* out);
  // Our own request: WILL/WONT (about us) or DO/DONT (about the peer), sent only when it would
  // change something and no answer about that side of the option is awaited; otherwise queued.
  void Request(uint8_t verb, uint8_t option, std::vector<uint8_t>* out);
  // Answers a peer's WILL/WONT/DO/DONT.
  void Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>* out);
  bool Local(uint8_t option) const;   // we do it (the peer agreed to our WILL / asked DO)
  bool Remote(uint8_t option) const;  // the peer does it
  // Either side has agreed to COM-PORT-OPTION.
  bool ComPort() const { return Local(kOptComPort) || Remote(kOptComPort); }
  // A peer that answers our offer of COM-PORT-OPTION with its commands instead of a DO or WILL
  // has agreed all the same: each side still waiting for its answer is taken as agreed. False
  // when neither side was offered and pending.
  bool AgreeComPortByUse();
  // No answer is awaited on either side of any option.
  bool Settled() const;

 private:
  // RFC 1143's states; the queue bit is kept apart.
  enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
  struct Slot {
    Q state = Q::kNo;
    bool opposite = false;  // a change back was asked for while the answer is awaited
  };
  struct Side {
    Slot binary;
    Slot sga;
    Slot comport;
  };
  static Slot* Find(Side& side, uint8_t option);
  static const Slot* Find(const Side& side, uint8_t option);
  // One side's rules: `yes`/`no` are the verbs we send about that side.
  static void Ask(Slot* s, bool enable, uint8_t yes, uint8_t no, uint8_t option, std::vector<uint8_t>* out);
  static void Answer(Slot* s, bool enable, uint8_t yes, uint8_t no, uint8_t option,
                     std::vector<uint8_t>* out);

  Side local_;
  Side remote_;
};

}  // namespace lynsim::telnet
