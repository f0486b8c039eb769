// The Telnet codec alone: what a byte stream decodes to, however it is cut into reads; the
// escaping of what the server sends; the answers to option negotiations.
#include "telnet_codec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using lynsim::telnet::Decoder;
using lynsim::telnet::Event;
using Kind = lynsim::telnet::Event::Kind;
namespace t = lynsim::telnet;

using Bytes = std::vector<uint8_t>;

// One line per event, so that a mismatch shows what came instead.
std::string Describe(const std::vector<Event>& events) {
  // Payload bytes are printed in decimal after the head of each line, so IAC shows as 255 and 'B'
  // as 66. The code is printed only for commands and negotiations, so a wrong code on another kind
  // of event would not show here.
  std::string s;
  for (const Event& e : events) {
    switch (e.kind) {
      case Kind::kData: s += "data"; break;
      case Kind::kCommand: s += "command " + std::to_string(e.code); break;
      case Kind::kNegotiation:
        s += "negotiation " + std::to_string(e.code) + " " + std::to_string(e.option);
        break;
      case Kind::kSubnegotiation: s += "sb " + std::to_string(e.option); break;
      case Kind::kDropped: s += "dropped " + std::to_string(e.option); break;
    }
    for (uint8_t b : e.bytes) s += " " + std::to_string(b);
    s += "\n";
  }
  return s;
}

// Data events that follow each other are one run, wherever the reads were cut.
std::vector<Event> Merged(const std::vector<Event>& events) {
  // Only neighbouring data events are joined; "ab" cut after its first byte gives "data 97" and
  // "data 98", which become "data 97 98". Commands and subnegotiations are copied as they are, so
  // one that came out in two pieces would still fail the comparison.
  std::vector<Event> merged;
  for (const Event& e : events) {
    if (e.kind == Kind::kData && !merged.empty() && merged.back().kind == Kind::kData) {
      merged.back().bytes.insert(merged.back().bytes.end(), e.bytes.begin(), e.bytes.end());
    } else {
      merged.push_back(e);
    }
  }
  return merged;
}

struct DecodeCase {
  const char* name;
  Bytes input;
  std::string events;  // Describe() of the events
};

// The payload is n + 1 bytes long, the 0 after the option plus n times 'x'. The 'B' after IAC SE
// shows that the decoder is back in plain data, whether the subnegotiation was kept or dropped.
Bytes Long(size_t n) {
  Bytes b = {t::kIac, t::kSb, t::kOptComPort, 0};
  b.insert(b.end(), n, 'x');
  b.insert(b.end(), {t::kIac, t::kSe, 'B'});
  return b;
}

const DecodeCase kDecodeCases[] = {
    {"plain data", {'a', 'b'}, "data 97 98\n"},
    {"doubled IAC is one data byte", {'a', t::kIac, t::kIac, 'b'}, "data 97 255 98\n"},
    {"negotiation", {t::kIac, t::kWill, 44, 'b'}, "negotiation 251 44\ndata 98\n"},
    {"subnegotiation with an escaped 0xFF",
     {t::kIac, t::kSb, 44, 1, t::kIac, t::kIac, 0, t::kIac, t::kSe},
     "sb 44 1 255 0\n"},
    {"NOP and GA are commands",
     {'a', t::kIac, t::kNop, t::kIac, 249, 'b'},
     "data 97\ncommand 241\ncommand 249\ndata 98\n"},
    {"a byte that is no command", {'a', t::kIac, 0x80, 'b'}, "data 97\ncommand 128\ndata 98\n"},
    {"SE outside a subnegotiation", {t::kIac, t::kSe, 'b'}, "command 240\ndata 98\n"},
    {"IAC SB inside a subnegotiation drops the first",
     {t::kIac, t::kSb, 44, 1, 2, t::kIac, t::kSb, 44, 0, t::kIac, t::kSe, 'b'},
     "dropped 44\nsb 44 0\ndata 98\n"},
    {"a command inside a subnegotiation drops it and stands",
     {t::kIac, t::kSb, 44, 1, t::kIac, t::kNop, 'b'},
     "dropped 44\ncommand 241\ndata 98\n"},
    {"data inside an unfinished subnegotiation is no data",
     {'a', t::kIac, t::kSb, 44, 'x', 'y'},
     "data 97\n"},
    {"a subnegotiation at the cap is kept", {}, ""},  // filled in below
    {"an overlong subnegotiation is dropped whole", Long(t::kMaxSubnegotiation + 1), "dropped 44\ndata 66\n"},
    {"a lone IAC at the end", {'a', t::kIac}, "data 97\n"},
    {"a subnegotiation without option", {t::kIac, t::kSb, t::kIac, t::kSe, 'b'}, "sb 255\ndata 98\n"},
};

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases(std::begin(kDecodeCases), std::end(kDecodeCases));
  for (DecodeCase& c : cases) {
    // The row is found by its name, so the text here and in the table must change together.
    // Otherwise the row keeps its empty input and the cap goes untested.
    if (std::string(c.name) != "a subnegotiation at the cap is kept") continue;
    // With the leading 0 this makes a payload of exactly kMaxSubnegotiation bytes, so the option
    // byte does not count towards the cap.
    c.input = Long(t::kMaxSubnegotiation - 1);
    c.events = "sb 44 0";
    // Runs kMaxSubnegotiation - 1 times, once for each 'x' (120) that Long() put in.
    for (size_t i = 0; i + 1 < t::kMaxSubnegotiation; ++i) c.events += " 120";
    c.events += "\ndata 66\n";
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. It puts the readable name into failure messages, as the test names carry only an
// index.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Each input is decoded once whole and then once for every place where it can be cut in two, which
// includes cuts between IAC and its command and inside a subnegotiation.
TEST_P(DecodeTest, SameEventsWhereverTheReadsAreCut) {
  const DecodeCase& c = GetParam();
  {
    Decoder whole;
    std::vector<Event> events;
    whole.Feed(c.input.data(), c.input.size(), &events);
    // The events are compared unmerged here, so a single read must itself deliver adjoining data
    // as one event, even across a doubled IAC.
    EXPECT_EQ(Describe(events), c.events) << "in one read";
  }
  // Starts at 1 and stops before the size, so neither read is empty.
  for (size_t cut = 1; cut < c.input.size(); ++cut) {
    Decoder split;
    std::vector<Event> events;
    split.Feed(c.input.data(), cut, &events);
    // The same decoder takes both parts, as the state of a half-read sequence has to survive from
    // one Feed() to the next.
    split.Feed(c.input.data() + cut, c.input.size() - cut, &events);
    EXPECT_EQ(Describe(Merged(events)), c.events) << "cut after byte " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Telnet, DecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // row's index stands in for its text: Case10 is the subnegotiation at
                           // the cap. A row inserted earlier shifts the numbers after it.
                           return "Case" + std::to_string(info.index);
                         });

TEST(TelnetEncodeTest, EveryFfIsDoubledInDataAndSubnegotiations) {
  Bytes out;
  const Bytes data = {1, 0xFF, 2, 0xFF, 0xFF};
  t::AppendData(&out, data.data(), data.size());
  EXPECT_EQ(out, (Bytes{1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The encoders append to what is already there, so the buffer is emptied before the next
  // comparison.
  out.clear();
  // The payload ends in 0xFF on purpose: its doubled bytes run straight into the closing IAC, five
  // 0xFF in a row, and only strict pairing from the left finds the end.
  const Bytes payload = {101, 0, 0, 0xFF, 0xFF};
  t::AppendSubnegotiation(&out, 44, payload.data(), payload.size());
  EXPECT_EQ(out, (Bytes{t::kIac, t::kSb, 44, 101, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, t::kIac, t::kSe}));
  // What the encoder writes, the decoder reads back unchanged.
  Decoder decoder;
  std::vector<Event> events;
  decoder.Feed(out.data(), out.size(), &events);
  // An assertion that stops the test, since the next line reads events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, payload);
}

struct NegotiationCase {
  const char* name;
  // Pairs of verb and option. DO and DONT concern the server's side and are answered with WILL or
  // WONT; WILL and WONT concern the client's side and are answered with DO or DONT.
  std::vector<std::pair<uint8_t, uint8_t>> received;  // after the server's offer
  Bytes answers;                                      // everything the server sends back
  // Expected ComPort() after the last pair. The client's WILL 44 is enough for true, even when it
  // has refused the server's own side with DONT 44.
  bool comport;
};

// An answer is due only when a request changes the state or is refused. In the row that switches
// off after agreement, DO 0 accepts the offer silently, the first DONT 0 brings WONT 0 and the
// second nothing; WILL 44, WONT 44, WONT 44 likewise bring a single DONT 44.
const NegotiationCase kNegotiationCases[] = {
    {"the client agrees to everything: no answer",
     {{t::kDo, 0}, {t::kWill, 0}, {t::kDo, 3}, {t::kWill, 3}, {t::kDo, 44}, {t::kWill, 44}},
     {},
     true},
    {"agreement repeated: still no answer",
     {{t::kDo, 44}, {t::kDo, 44}, {t::kWill, 44}, {t::kWill, 44}},
     {},
     true},
    {"ECHO and TERMINAL-TYPE refused each time they are asked for",
     {{t::kDo, 1}, {t::kWill, 24}, {t::kDo, 1}},
     {t::kIac, t::kWont, 1, t::kIac, t::kDont, 24, t::kIac, t::kWont, 1},
     false},
    {"refusals of options never offered need no answer", {{t::kDont, 1}, {t::kWont, 24}}, {}, false},
    {"the client refuses our offers: no answer, nothing enabled",
     {{t::kDont, 44}, {t::kWont, 44}},
     {},
     false},
    {"switched off after agreement: acknowledged once",
     {{t::kDo, 0}, {t::kDont, 0}, {t::kDont, 0}, {t::kWill, 44}, {t::kWont, 44}, {t::kWont, 44}},
     {t::kIac, t::kWont, 0, t::kIac, t::kDont, 44},
     false},
    {"switched on again after a refusal: answered once",
     {{t::kDont, 3}, {t::kDo, 3}, {t::kDo, 3}},
     {t::kIac, t::kWill, 3},
     false},
    {"only the client's side of COM-PORT-OPTION", {{t::kDont, 44}, {t::kWill, 44}}, {}, true},
};

void PrintTo(const NegotiationCase& c, std::ostream* os) {
  *os << c.name;
}

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, AnswersWithoutLooping) {
  const NegotiationCase& c = GetParam();
  t::Options options;
  Bytes offer;
  // The offer must come first, because it decides how replies are read: DO 3 after it is an
  // agreement and gets no answer, while DO 3 after a DONT 3 is a new request and gets WILL 3.
  options.Offer(&offer);
  EXPECT_EQ(offer, (Bytes{t::kIac, t::kWill, 0, t::kIac, t::kDo, 0, t::kIac, t::kWill, 3, t::kIac, t::kDo, 3,
                          t::kIac, t::kWill, 44, t::kIac, t::kDo, 44}));
  // Kept apart from the offer, so that the comparison covers only what the received verbs caused.
  Bytes answers;
  for (const auto& [verb, option] : c.received) options.Receive(verb, option, &answers);
  EXPECT_EQ(answers, c.answers);
  EXPECT_EQ(options.ComPort(), c.comport);
  // Options 1 and 24 are not in the offer and must stay off in every row, also in the one where
  // the client asks for them repeatedly.
  EXPECT_FALSE(options.Local(1));
  EXPECT_FALSE(options.Remote(24));
}

INSTANTIATE_TEST_SUITE_P(Telnet, NegotiationTest, ::testing::ValuesIn(kNegotiationCases),
                         [](const ::testing::TestParamInfo<NegotiationCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// Two tables with the same rules, each side's bytes decoded and answered by the other, until
// neither has anything to say; false when that takes more than `rounds` exchanges.
bool Talk(t::Options& a, t::Options& b, Bytes a_out, Bytes b_out, int rounds = 64) {
  for (int i = 0; i < rounds; ++i) {
    if (a_out.empty() && b_out.empty()) return true;
    Bytes to_a, to_b;
    std::vector<Event> events;
    Decoder().Feed(a_out.data(), a_out.size(), &events);
    for (const Event& e : events) b.Receive(e.code, e.option, &to_a);
    events.clear();
    Decoder().Feed(b_out.data(), b_out.size(), &events);
    for (const Event& e : events) a.Receive(e.code, e.option, &to_b);
    a_out = std::move(to_b);
    b_out = std::move(to_a);
  }
  return false;
}

// A peer keeping the same rules asks for COM-PORT-OPTION on the server and changes its mind at
// once (DO then DONT), while the server's own offer is already on its way: the requests cross.
// The tables settle, and both see the same state of every option.
TEST(TelnetNegotiationTest, CrossedRequestsSettle) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> requests;  // the peer's, before it reads the offer
    bool server_does_comport;                           // afterwards
    bool peer_does_comport;
  };
  const Case kCases[] = {
      {"DO then DONT", {{t::kDo, 44}, {t::kDont, 44}}, false, true},
      {"WILL then WONT", {{t::kWill, 44}, {t::kWont, 44}}, true, false},
      {"DONT then DO", {{t::kDont, 44}, {t::kDo, 44}}, true, true},
      {"DO, DONT, DO", {{t::kDo, 44}, {t::kDont, 44}, {t::kDo, 44}}, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    t::Options server, peer;
    Bytes server_out, peer_out;
    server.Offer(&server_out);
    for (const auto& [verb, option] : c.requests) peer.Request(verb, option, &peer_out);
    ASSERT_TRUE(Talk(server, peer, server_out, peer_out)) << "the negotiation did not settle";
    EXPECT_TRUE(server.Settled());
    EXPECT_TRUE(peer.Settled());
    for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort}) {
      EXPECT_EQ(server.Local(option), peer.Remote(option)) << int{option};
      EXPECT_EQ(server.Remote(option), peer.Local(option)) << int{option};
    }
    EXPECT_EQ(server.Local(44), c.server_does_comport);
    EXPECT_EQ(server.Remote(44), c.peer_does_comport);
  }
}

// The bytes of the report, IAC DO 44 IAC DONT 44 ahead of the offer, answered each as it stands:
// a bounded exchange, never an endless one, whoever answers.
TEST(TelnetNegotiationTest, ARequestAndItsReversalAheadOfTheOfferAreAnsweredOnce) {
  t::Options server;
  Bytes answers;
  server.Receive(t::kDo, 44, &answers);
  server.Receive(t::kDont, 44, &answers);
  EXPECT_EQ(answers, (Bytes{t::kIac, t::kWill, 44, t::kIac, t::kWont, 44}));
  Bytes offer;
  server.Offer(&offer);
  EXPECT_EQ(offer.size(), 18u) << "the offer of each option both ways";
  // Our own offer answered: agreed, and nothing more to say.
  answers.clear();
  server.Receive(t::kDo, 44, &answers);
  server.Receive(t::kWill, 44, &answers);
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(server.ComPort());
}

// A client that skips DO/WILL COM-PORT-OPTION and sends its commands has agreed; one that
// refused has not.
TEST(TelnetNegotiationTest, CommandsAfterTheOfferAgreeToComPort) {
  t::Options offered;
  Bytes out;
  offered.Offer(&out);
  EXPECT_FALSE(offered.ComPort());
  EXPECT_TRUE(offered.AgreeComPortByUse());
  EXPECT_TRUE(offered.Local(44));
  EXPECT_TRUE(offered.Remote(44));
  // Its late answers change nothing and ask for nothing.
  out.clear();
  offered.Receive(t::kDo, 44, &out);
  offered.Receive(t::kWill, 44, &out);
  EXPECT_TRUE(out.empty());

  t::Options refused;
  refused.Offer(&out);
  refused.Receive(t::kDont, 44, &out);
  refused.Receive(t::kWont, 44, &out);
  EXPECT_FALSE(refused.AgreeComPortByUse());
  t::Options never_offered;
  EXPECT_FALSE(never_offered.AgreeComPortByUse());
}

}  // namespace
