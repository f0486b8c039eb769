// What a client sends the RFC 2217 server, at its first stage: the Telnet decoder and the
// option table, without sockets or ports.
//
// Input: any bytes. Three properties are checked on them:
//  - the decoder gives the same events however the input is cut into reads (the cuts come
//    from the input's own bytes);
//  - encoding the decoded events (data, commands, negotiations, subnegotiations) and decoding
//    the result gives the events back;
//  - two option tables with the same rules, driven by requests the input picks and delivering
//    each other's answers in the order the input picks, go quiet, and then agree on the state
//    of every option.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "telnet_codec.h"

namespace {

namespace t = lynsim::telnet;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_telnet_codec: %s\n", what.c_str());
  std::abort();
}

// Data events that follow each other are one run, wherever the reads were cut.
std::vector<t::Event> Merged(const std::vector<t::Event>& events) {
  std::vector<t::Event> merged;
  for (const t::Event& e : events) {
    if (e.kind == t::Event::Kind::kData && !merged.empty() && merged.back().kind == t::Event::Kind::kData) {
      merged.back().bytes.insert(merged.back().bytes.end(), e.bytes.begin(), e.bytes.end());
    } else {
      merged.push_back(e);
    }
  }
  return merged;
}

bool Same(const t::Event& a, const t::Event& b) {
  return a.kind == b.kind && a.code == b.code && a.option == b.option && a.bytes == b.bytes;
}

bool Same(const std::vector<t::Event>& a, const std::vector<t::Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

std::vector<t::Event> Decode(const uint8_t* data, size_t size) {
  std::vector<t::Event> events;
  t::Decoder().Feed(data, size, &events);
  return Merged(events);
}

void CheckCuts(const uint8_t* data, size_t size, const std::vector<t::Event>& whole) {
  t::Decoder decoder;
  std::vector<t::Event> events;
  size_t at = 0;
  size_t i = 0;
  while (at < size) {
    // Cuts of 1 to 8 bytes, after the input's bytes in turn.
    const size_t n = std::min<size_t>(size - at, 1 + data[i++ % size] % 8);
    decoder.Feed(data + at, n, &events);
    at += n;
  }
  if (!Same(Merged(events), whole)) Fail("the events depend on where the reads were cut");
}

void CheckRoundTrip(const std::vector<t::Event>& whole) {
  std::vector<t::Event> kept;
  Bytes encoded;
  for (const t::Event& e : whole) {
    switch (e.kind) {
      case t::Event::Kind::kData: t::AppendData(&encoded, e.bytes.data(), e.bytes.size()); break;
      case t::Event::Kind::kCommand: encoded.insert(encoded.end(), {t::kIac, e.code}); break;
      case t::Event::Kind::kNegotiation: t::AppendNegotiation(&encoded, e.code, e.option); break;
      case t::Event::Kind::kSubnegotiation:
        // IAC SB IAC is a subnegotiation without an option: option 255 cannot be written.
        if (e.option == t::kIac) continue;
        t::AppendSubnegotiation(&encoded, e.option, e.bytes.data(), e.bytes.size());
        break;
      case t::Event::Kind::kDropped: continue;  // nothing to write it back with
    }
    kept.push_back(e);
  }
  if (!Same(Decode(encoded.data(), encoded.size()), Merged(kept)))
    Fail("decoding what was encoded changed the events");
}

// Each byte: bit 7 picks the table; bits 5-6: deliver what the other table sent it (0), or a
// request; bits 0-1: the verb of a request, bits 2-4 its option.
void CheckTables(const uint8_t* data, size_t size) {
  static const uint8_t kOptions[] = {t::kOptBinary,  t::kOptSuppressGoAhead, t::kOptComPort, t::kOptEcho,
                                     t::kOptComPort, t::kOptComPort,         t::kOptBinary,  24};
  t::Options tables[2];
  Bytes to[2];  // bytes on their way to table 0 and to table 1
  auto deliver = [&](int k) {
    std::vector<t::Event> events;
    t::Decoder().Feed(to[k].data(), to[k].size(), &events);
    to[k].clear();
    for (const t::Event& e : events) tables[k].Receive(e.code, e.option, &to[1 - k]);
  };
  const bool server_first = size && (data[0] & 1);
  if (server_first) tables[0].Offer(&to[1]);
  for (size_t i = 0; i < size; ++i) {
    const int k = data[i] >> 7;
    if (((data[i] >> 5) & 3) == 0) {
      deliver(k);
    } else {
      tables[k].Request(static_cast<uint8_t>(t::kWill + (data[i] & 3)), kOptions[(data[i] >> 2) & 7],
                        &to[1 - k]);
    }
  }
  for (int round = 0; !to[0].empty() || !to[1].empty(); ++round) {
    if (round == 100) Fail("the option tables do not go quiet");
    deliver(0);
    deliver(1);
  }
  if (!tables[0].Settled() || !tables[1].Settled()) Fail("a table waits for an answer that never comes");
  for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead, t::kOptComPort, t::kOptEcho}) {
    if (tables[0].Local(option) != tables[1].Remote(option) ||
        tables[0].Remote(option) != tables[1].Local(option))
      Fail("the tables disagree on option " + std::to_string(option));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<t::Event> whole = Decode(data, size);
  if (size) CheckCuts(data, size, whole);
  CheckRoundTrip(whole);
  CheckTables(data, size);
  return 0;
}
