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

Options::Slot* Options::Find(Side& side, uint8_t option) {
  switch (option) {
    case kOptBinary: return &side.binary;
    case kOptSuppressGoAhead: return &side.sga;
    case kOptComPort: return &side.comport;
    default: return nullptr;
  }
}

const Options::Slot* Options::Find(const Side& side, uint8_t option) {
  return Find(const_cast<Side&>(side), option);
}

void Options::Offer(std::vector<uint8_t>* out) {
  for (uint8_t option : {kOptBinary, kOptSuppressGoAhead, kOptComPort}) {
    Request(kWill, option, out);
    Request(kDo, option, out);
  }
}

void Options::Request(uint8_t verb, uint8_t option, std::vector<uint8_t>* out) {
  if (!IsVerb(verb)) return;
  const bool about_us = verb == kWill || verb == kWont;
  const bool enable = verb == kWill || verb == kDo;
  // What we do not support we neither offer nor ask for; it is off on both sides already.
  if (!Supported(option)) return;
  if (about_us) {
    Ask(Find(local_, option), enable, kWill, kWont, option, out);
  } else {
    Ask(Find(remote_, option), enable, kDo, kDont, option, out);
  }
}

void Options::Ask(Slot* s, bool enable, uint8_t yes, uint8_t no, uint8_t option, std::vector<uint8_t>* out) {
  const Q want = enable ? Q::kWantYes : Q::kWantNo;
  const Q other = enable ? Q::kWantNo : Q::kWantYes;
  if (s->state == (enable ? Q::kNo : Q::kYes)) {
    s->state = want;
    AppendNegotiation(out, enable ? yes : no, option);
  } else if (s->state == other) {
    // The answer to the opposite request is awaited: ask again once it has come.
    s->opposite = true;
  } else if (s->state == want) {
    s->opposite = false;  // a change back queued earlier is no longer wanted
  }
  // Already in the state asked for: nothing to say.
}

void Options::Answer(Slot* s, bool enable, uint8_t yes, uint8_t no, uint8_t option,
                     std::vector<uint8_t>* out) {
  switch (s->state) {
    case Q::kNo:
      // The peer's own request; we agree to every option we support.
      if (enable) {
        s->state = Q::kYes;
        AppendNegotiation(out, yes, option);
      }
      return;
    case Q::kYes:
      if (!enable) {
        s->state = Q::kNo;
        AppendNegotiation(out, no, option);
      }
      return;
    case Q::kWantNo:
      // Our DONT/WONT is answered (a WILL/DO here is a peer's error; the option is off all the
      // same, or on when we had queued the change back).
      if (s->opposite) {
        s->opposite = false;
        if (enable) {
          s->state = Q::kYes;
        } else {
          s->state = Q::kWantYes;
          AppendNegotiation(out, yes, option);
        }
      } else {
        s->state = Q::kNo;
      }
      return;
    case Q::kWantYes:
      if (enable) {
        if (s->opposite) {
          s->opposite = false;
          s->state = Q::kWantNo;
          AppendNegotiation(out, no, option);
        } else {
          s->state = Q::kYes;
        }
      } else {
        // Our request refused.
        s->opposite = false;
        s->state = Q::kNo;
      }
      return;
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
    Answer(Find(local_, option), enable, kWill, kWont, option, out);
  } else {
    Answer(Find(remote_, option), enable, kDo, kDont, option, out);
  }
}

bool Options::AgreeComPortByUse() {
  bool agreed = false;
  for (Slot* s : {&local_.comport, &remote_.comport}) {
    if (s->state == Q::kWantYes && !s->opposite) {
      s->state = Q::kYes;
      agreed = true;
    }
  }
  return agreed || ComPort();
}

bool Options::Settled() const {
  for (const Side* side : {&local_, &remote_}) {
    for (const Slot* s : {&side->binary, &side->sga, &side->comport}) {
      if (s->state == Q::kWantNo || s->state == Q::kWantYes) return false;
    }
  }
  return true;
}

bool Options::Local(uint8_t option) const {
  const Slot* s = Find(local_, option);
  return s && s->state == Q::kYes;
}

bool Options::Remote(uint8_t option) const {
  const Slot* s = Find(remote_, option);
  return s && s->state == Q::kYes;
}

}  // namespace lynsim::telnet
