#include "telnet_codec.h"

namespace lynsim::telnet {

namespace {

void AddData(uint8_t byte, std::vector<Event>* events) {
  if (events->empty() || events->back().kind != Event::Kind::kData) {
    events->push_back(Event{Event::Kind::kData, 0, 0, {}});
  }
  events->back().bytes.push_back(byte);
}

bool IsVerb(uint8_t byte) {
  return byte >= kWill && byte <= kDont;
}

}  // namespace

void Decoder::Feed(const uint8_t* bytes, size_t length, std::vector<Event>* events) {
  for (size_t i = 0; i < length; ++i) Data(bytes[i], events);
}

void Decoder::Data(uint8_t byte, std::vector<Event>* events) {
  switch (state_) {
    case State::kData:
      if (byte == kIac) {
        state_ = State::kIac;
      } else {
        AddData(byte, events);
      }
      return;
    case State::kIac: AfterIac(byte, events); return;
    case State::kVerb:
      events->push_back(Event{Event::Kind::kNegotiation, verb_, byte, {}});
      state_ = State::kData;
      return;
    case State::kSbOption:
      sb_option_ = byte;
      sb_.clear();
      sb_too_long_ = false;
      // IAC SB IAC SE has no option at all: an empty subnegotiation of option 255, which no one has.
      state_ = byte == kIac ? State::kSbIac : State::kSbData;
      return;
    case State::kSbData:
      if (byte == kIac) {
        state_ = State::kSbIac;
        return;
      }
      break;
    case State::kSbIac:
      if (byte == kSe) {
        if (sb_too_long_) {
          events->push_back(Event{Event::Kind::kDropped, 0, sb_option_, {}});
        } else {
          events->push_back(Event{Event::Kind::kSubnegotiation, 0, sb_option_, sb_});
        }
        sb_.clear();
        state_ = State::kData;
        return;
      }
      if (byte != kIac) {
        // A command inside a subnegotiation means its IAC SE was lost: the subnegotiation is
        // dropped and the command taken as it stands (IAC SB starts the next one).
        events->push_back(Event{Event::Kind::kDropped, 0, sb_option_, {}});
        sb_.clear();
        AfterIac(byte, events);
        return;
      }
      state_ = State::kSbData;
      break;
  }
  // A payload byte (kSbData, or an IAC IAC in it).
  if (sb_.size() < kMaxSubnegotiation) {
    sb_.push_back(byte);
  } else {
    sb_too_long_ = true;
  }
}

void Decoder::AfterIac(uint8_t byte, std::vector<Event>* events) {
  if (byte == kIac) {
    AddData(kIac, events);
    state_ = State::kData;
  } else if (IsVerb(byte)) {
    verb_ = byte;
    state_ = State::kVerb;
  } else if (byte == kSb) {
    state_ = State::kSbOption;
  } else {
    // SE outside a subnegotiation, NOP, GA, BREAK ... and bytes that are no command at all.
    events->push_back(Event{Event::Kind::kCommand, byte, 0, {}});
    state_ = State::kData;
  }
}

void AppendData(std::vector<uint8_t>* out, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out->push_back(bytes[i]);
    if (bytes[i] == kIac) out->push_back(kIac);
  }
}

void AppendNegotiation(std::vector<uint8_t>* out, uint8_t verb, uint8_t option) {
  out->insert(out->end(), {kIac, verb, option});
}

void AppendSubnegotiation(std::vector<uint8_t>* out, uint8_t option, const uint8_t* payload, size_t length) {
  out->insert(out->end(), {kIac, kSb, option});
  AppendData(out, payload, length);
  out->insert(out->end(), {kIac, kSe});
}

bool Options::Supported(uint8_t option) {
  return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}

Options::Q* Options::Slot(Side& side, uint8_t option) {
  switch (option) {
    case kOptBinary: return &side.binary;
    case kOptSuppressGoAhead: return &side.sga;
    case kOptComPort: return &side.comport;
    default: return nullptr;
  }
}

const Options::Q* Options::Slot(const Side& side, uint8_t option) {
  return Slot(const_cast<Side&>(side), option);
}

void Options::Offer(std::vector<uint8_t>* out) {
  for (uint8_t option : {kOptBinary, kOptSuppressGoAhead, kOptComPort}) {
    Q* local = Slot(local_, option);
    if (*local == Q::kNo) {
      *local = Q::kWantYes;
      AppendNegotiation(out, kWill, option);
    }
    Q* remote = Slot(remote_, option);
    if (*remote == Q::kNo) {
      *remote = Q::kWantYes;
      AppendNegotiation(out, kDo, option);
    }
  }
}

void Options::Step(Q* q, bool enable, uint8_t yes, uint8_t no, uint8_t option, std::vector<uint8_t>* out) {
  if (enable) {
    if (*q == Q::kNo) AppendNegotiation(out, yes, option);
    *q = Q::kYes;
  } else {
    if (*q == Q::kYes) AppendNegotiation(out, no, option);
    *q = Q::kNo;  // our own request refused, or the option switched off
  }
}

void Options::Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>* out) {
  const bool about_us = verb == kDo || verb == kDont;
  const bool enable = verb == kDo || verb == kWill;
  if (!IsVerb(verb)) return;
  if (!Supported(option)) {
    // Refused every time it is asked for; a refusal of something we never do needs no answer.
    if (enable) AppendNegotiation(out, about_us ? kWont : kDont, option);
    return;
  }
  if (about_us) {
    Step(Slot(local_, option), enable, kWill, kWont, option, out);
  } else {
    Step(Slot(remote_, option), enable, kDo, kDont, option, out);
  }
}

bool Options::Local(uint8_t option) const {
  const Q* q = Slot(local_, option);
  return q && *q == Q::kYes;
}

bool Options::Remote(uint8_t option) const {
  const Q* q = Slot(remote_, option);
  return q && *q == Q::kYes;
}

}  // namespace lynsim::telnet
