#include <cstring>

#include "rfc2217_session.h"

namespace lynsim::rfc2217 {

namespace cp = telnet::comport;

// The modem-status bits and the NOTIFY-MODEMSTATE line bits are the same four bits.
static_assert(MS_CTS_ON == cp::kModemCts && MS_DSR_ON == cp::kModemDsr && MS_RING_ON == cp::kModemRing &&
              MS_RLSD_ON == cp::kModemDcd);

void Session::Handle(const telnet::Event& event) {
  switch (event.kind) {
    case telnet::Event::Kind::kData: {
      {
        std::lock_guard<std::mutex> lock(shared_.mu);
        shared_.to_port.insert(shared_.to_port.end(), event.bytes.begin(), event.bytes.end());
      }
      SetEvent(data_event_);
      return;
    }
    case telnet::Event::Kind::kNegotiation:
      options_.Receive(event.code, event.option, &out_);
      if (options_.ComPort()) Announce();
      return;
    case telnet::Event::Kind::kSubnegotiation:
      if (event.option != telnet::kOptComPort) return;
      // A client may take our offer without a word and go straight to its commands (pyserial
      // does when our offer reaches it before it has sent its own requests): it has agreed.
      if (!options_.ComPort() && !options_.AgreeComPortByUse()) return;
      Announce();
      Command(event.bytes);
      return;
    case telnet::Event::Kind::kCommand:
    case telnet::Event::Kind::kDropped: return;  // nothing for the port in them
  }
}

void Session::Announce() {
  if (announced_) return;
  announced_ = true;
  DWORD lines = 0;
  if (GetCommModemStatus(port_, &lines)) NotifyModem(lines, false);
}

void Session::Reply(uint8_t code, const uint8_t* value, size_t length) {
  std::vector<uint8_t> payload;
  payload.push_back(static_cast<uint8_t>(code + cp::kServerOffset));
  payload.insert(payload.end(), value, value + length);
  telnet::AppendSubnegotiation(&out_, telnet::kOptComPort, payload.data(), payload.size());
}

DCB Session::CurrentDcb() {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_, &dcb);
  return dcb;
}

DCB Session::ChangeDcb(const std::function<void(DCB&)>& change) {
  DCB dcb = CurrentDcb();
  change(dcb);
  if (!SetCommState(port_, &dcb) && log_) {
    log_("rfc2217: the port refused a setting: error " + std::to_string(GetLastError()));
  }
  return CurrentDcb();
}

namespace {

uint8_t ParityValue(BYTE parity) {
  return parity <= SPACEPARITY ? static_cast<uint8_t>(parity + cp::kParityNone) : cp::kParityNone;
}

uint8_t StopValue(BYTE stop_bits) {
  switch (stop_bits) {
    case TWOSTOPBITS: return cp::kStopTwo;
    case ONE5STOPBITS: return cp::kStopOneAndHalf;
    default: return cp::kStopOne;
  }
}

// The port holds its output on CTS only in RTS handshake mode (fOutxCtsFlow alone does
// nothing, and it has no output flow on DSR): the answers say what is really in force.
uint8_t OutFlowValue(const DCB& dcb) {
  if (dcb.fOutX) return cp::kOutFlowXonXoff;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return cp::kOutFlowHardware;
  return cp::kOutFlowNone;
}

uint8_t InFlowValue(const DCB& dcb) {
  if (dcb.fInX) return cp::kInFlowXonXoff;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return cp::kInFlowHardware;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return cp::kInFlowDtr;
  return cp::kInFlowNone;
}

void SetInFlow(DCB& dcb, uint8_t value);

// Hardware flow control is RTS/CTS both ways, as a client asking for it means (pyserial's
// rtscts sends this request alone): the port's RTS handshake, which also holds its output on
// CTS. Output without flow control leaves RTS handshake, since that would keep CTS in force.
void SetOutFlow(DCB& dcb, uint8_t value) {
  dcb.fOutX = value == cp::kOutFlowXonXoff;
  dcb.fOutxCtsFlow = value == cp::kOutFlowHardware;
  dcb.fOutxDsrFlow = FALSE;
  if (value == cp::kOutFlowHardware) {
    SetInFlow(dcb, cp::kInFlowHardware);
  } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
}

// A line that leaves handshake mode stays raised.
void SetInFlow(DCB& dcb, uint8_t value) {
  dcb.fInX = value == cp::kInFlowXonXoff;
  if (value == cp::kInFlowHardware) {
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (value == cp::kInFlowDtr) {
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
  }
}

}  // namespace

void Session::Command(const std::vector<uint8_t>& payload) {
  if (payload.empty()) return;
  const uint8_t code = payload[0];
  const uint8_t* value = payload.data() + 1;
  const size_t length = payload.size() - 1;
  // A value of the wrong length is no command: it gets no answer.
  const bool one_byte = length == 1;
  switch (code) {
    case cp::kSignature:
      // An empty signature asks for ours; a client's own needs no answer.
      if (length == 0) {
        Reply(code, reinterpret_cast<const uint8_t*>(kSignature), sizeof kSignature - 1);
      } else if (log_) {
        log_("rfc2217: the client is " + std::string(value, value + length));
      }
      return;
    case cp::kSetBaudRate: {
      if (length != 4) return;
      const DWORD baud =
          (DWORD{value[0]} << 24) | (DWORD{value[1]} << 16) | (DWORD{value[2]} << 8) | value[3];
      const DWORD now =
          baud ? ChangeDcb([baud](DCB& d) { d.BaudRate = baud; }).BaudRate : CurrentDcb().BaudRate;
      if (baud) asked_.baud = baud;
      kept_.baud = now;
      const uint8_t reply[4] = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                                static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
      Reply(code, reply, sizeof reply);
      return;
    }
    case cp::kSetDataSize: {
      if (!one_byte) return;
      const BYTE bits = value[0];
      const DCB dcb =
          bits >= 5 && bits <= 8 ? ChangeDcb([bits](DCB& d) { d.ByteSize = bits; }) : CurrentDcb();
      if (bits) asked_.data = bits;
      kept_.data = dcb.ByteSize;
      Reply(code, dcb.ByteSize);
      return;
    }
    case cp::kSetParity: {
      if (!one_byte) return;
      const uint8_t v = value[0];
      const DCB dcb = v >= cp::kParityNone && v <= cp::kParitySpace ? ChangeDcb([v](DCB& d) {
        d.Parity = static_cast<BYTE>(v - cp::kParityNone);
        d.fParity = d.Parity != NOPARITY;
      })
                                                                    : CurrentDcb();
      if (v) asked_.parity = v;
      kept_.parity = ParityValue(dcb.Parity);
      Reply(code, kept_.parity);
      return;
    }
    case cp::kSetStopSize: {
      if (!one_byte) return;
      const uint8_t v = value[0];
      BYTE stop = ONESTOPBIT;
      if (v == cp::kStopTwo) stop = TWOSTOPBITS;
      if (v == cp::kStopOneAndHalf) stop = ONE5STOPBITS;
      const DCB dcb = v >= cp::kStopOne && v <= cp::kStopOneAndHalf
                          ? ChangeDcb([stop](DCB& d) { d.StopBits = stop; })
                          : CurrentDcb();
      if (v) asked_.stop = v;
      kept_.stop = StopValue(dcb.StopBits);
      Reply(code, kept_.stop);
      return;
    }
    case cp::kSetControl:
      if (one_byte) Control(value[0]);
      return;
    case cp::kNotifyLineState: {
      DWORD errors = 0;
      ClearCommError(port_, &errors, nullptr);
      NotifyLine(errors);
      return;
    }
    case cp::kNotifyModemState: {
      DWORD lines = 0;
      if (GetCommModemStatus(port_, &lines)) NotifyModem(lines, false);
      return;
    }
    // The client's flow control of the port data; no answer, since the same codes from the
    // server would ask the client to hold its own data.
    case cp::kFlowControlSuspend: suspended_ = true; return;
    case cp::kFlowControlResume: suspended_ = false; return;
    case cp::kSetLineStateMask:
      if (!one_byte) return;
      line_mask_ = value[0];
      Reply(code, line_mask_);
      return;
    case cp::kSetModemStateMask:
      if (!one_byte) return;
      modem_mask_ = value[0];
      Reply(code, modem_mask_);
      return;
    case cp::kPurgeData:
      if (one_byte) Purge(value[0]);
      return;
    default: return;
  }
}

void Session::Control(uint8_t value) {
  switch (value) {
    case cp::kOutFlowNone:
    case cp::kOutFlowXonXoff:
    case cp::kOutFlowHardware: {
      const DCB dcb = ChangeDcb([value](DCB& d) { SetOutFlow(d, value); });
      asked_.out_flow = value;
      kept_.out_flow = OutFlowValue(dcb);
      kept_.in_flow = InFlowValue(dcb);
      Reply(cp::kSetControl, kept_.out_flow);
      return;
    }
    case cp::kOutFlowQuery:
    case cp::kOutFlowDcd:  // the port has no DCD or DSR flow control: answered with what is in force
    case cp::kOutFlowDsr:
      if (value != cp::kOutFlowQuery) asked_.out_flow = value;
      kept_.out_flow = OutFlowValue(CurrentDcb());
      Reply(cp::kSetControl, kept_.out_flow);
      return;
    case cp::kInFlowNone:
    case cp::kInFlowXonXoff:
    case cp::kInFlowHardware:
    case cp::kInFlowDtr: {
      const DCB dcb = ChangeDcb([value](DCB& d) { SetInFlow(d, value); });
      asked_.in_flow = value;
      kept_.out_flow = OutFlowValue(dcb);
      kept_.in_flow = InFlowValue(dcb);
      Reply(cp::kSetControl, kept_.in_flow);
      return;
    }
    case cp::kInFlowQuery: Reply(cp::kSetControl, InFlowValue(CurrentDcb())); return;
    case cp::kBreakOn:
    case cp::kBreakOff: {
      const bool on = value == cp::kBreakOn;
      if (EscapeCommFunction(port_, on ? SETBREAK : CLRBREAK)) break_on_ = on;
      [[fallthrough]];
    }
    case cp::kBreakQuery: Reply(cp::kSetControl, break_on_ ? cp::kBreakOn : cp::kBreakOff); return;
    case cp::kDtrOn:
    case cp::kDtrOff: EscapeCommFunction(port_, value == cp::kDtrOn ? SETDTR : CLRDTR); [[fallthrough]];
    case cp::kDtrQuery:
      Reply(cp::kSetControl, CurrentDcb().fDtrControl == DTR_CONTROL_DISABLE ? cp::kDtrOff : cp::kDtrOn);
      return;
    case cp::kRtsOn:
    case cp::kRtsOff: EscapeCommFunction(port_, value == cp::kRtsOn ? SETRTS : CLRRTS); [[fallthrough]];
    case cp::kRtsQuery:
      Reply(cp::kSetControl, CurrentDcb().fRtsControl == RTS_CONTROL_DISABLE ? cp::kRtsOff : cp::kRtsOn);
      return;
    default: return;
  }
}

void Session::Purge(uint8_t value) {
  const bool rx = value == cp::kPurgeRx || value == cp::kPurgeBoth;
  const bool tx = value == cp::kPurgeTx || value == cp::kPurgeBoth;
  if (!rx && !tx) return;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    if (rx) shared_.from_port.clear();
    if (tx) {
      shared_.to_port.clear();
      ++shared_.tx_purges;
    }
  }
  // Aborted too, so that a write in progress drops the rest of its chunk.
  PurgeComm(port_, (rx ? PURGE_RXCLEAR : 0) | (tx ? PURGE_TXABORT | PURGE_TXCLEAR : 0));
  if (rx) SetEvent(room_event_);
  Reply(cp::kPurgeData, value);
}

// A line that went and came back between two reads shows no change in the state, but its event
// still tells the client that it moved.
void Session::NotifyModem(DWORD lines, bool changes_only, DWORD line_events) {
  const uint8_t state = static_cast<uint8_t>(lines & 0xF0);
  uint8_t changed = state ^ lines_;
  if (line_events & EV_CTS) changed |= cp::kModemCts;
  if (line_events & EV_DSR) changed |= cp::kModemDsr;
  if (line_events & EV_RLSD) changed |= cp::kModemDcd;
  uint8_t deltas = 0;
  if (changes_only) {
    if (changed & cp::kModemCts) deltas |= cp::kModemCtsDelta;
    if (changed & cp::kModemDsr) deltas |= cp::kModemDsrDelta;
    if ((changed & cp::kModemRing) && !(state & cp::kModemRing)) deltas |= cp::kModemRingTrailingEdge;
    if (changed & cp::kModemDcd) deltas |= cp::kModemDcdDelta;
  }
  lines_ = state;
  if (changes_only && !((changed | deltas) & modem_mask_)) return;
  Reply(cp::kNotifyModemState, static_cast<uint8_t>((state | deltas) & modem_mask_));
}

void Session::NotifyLine(DWORD errors) {
  uint8_t state = 0;
  if (errors & (CE_OVERRUN | CE_RXOVER)) state |= cp::kLineOverrun;
  if (errors & CE_RXPARITY) state |= cp::kLineParity;
  if (errors & CE_FRAME) state |= cp::kLineFraming;
  if (errors & CE_BREAK) state |= cp::kLineBreak;
  Reply(cp::kNotifyLineState, static_cast<uint8_t>(state & line_mask_));
}

namespace {

std::string FlowName(uint8_t value) {
  switch (value) {
    case 0: return "-";
    case cp::kOutFlowNone:
    case cp::kInFlowNone: return "none";
    case cp::kOutFlowXonXoff:
    case cp::kInFlowXonXoff: return "XON/XOFF";
    case cp::kOutFlowHardware:
    case cp::kInFlowHardware: return "RTS/CTS";
    case cp::kOutFlowDcd: return "DCD";
    case cp::kInFlowDtr: return "DTR";
    case cp::kOutFlowDsr: return "DSR";
    default: return std::to_string(value);
  }
}

}  // namespace

// "115200 8N1, flow out RTS/CTS in RTS/CTS", with "-" for what was not asked ("nothing" when
// nothing was).
std::string Describe(DWORD baud, uint8_t data, uint8_t parity, uint8_t stop, uint8_t out_flow,
                     uint8_t in_flow) {
  if (!baud && !data && !parity && !stop && !out_flow && !in_flow) return "nothing";
  static const char kParity[] = "-NOEMS";
  std::string s = baud ? std::to_string(baud) : std::string("-");
  s += ' ';
  s += data ? static_cast<char>('0' + data) : '-';
  s += parity <= cp::kParitySpace ? kParity[parity] : '?';
  s += stop == cp::kStopOne ? "1" : stop == cp::kStopTwo ? "2" : stop == cp::kStopOneAndHalf ? "1.5" : "-";
  return s + ", flow out " + FlowName(out_flow) + " in " + FlowName(in_flow);
}

std::string Session::Summary(const std::string& why) {
  uint64_t to_port = 0;
  uint64_t from_port = 0;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    to_port = shared_.to_port_total;
    from_port = shared_.from_port_total;
  }
  const Settings& a = asked_;
  const Settings& k = kept_;
  return "rfc2217: session of " + peer_ + ": asked " +
         Describe(a.baud, a.data, a.parity, a.stop, a.out_flow, a.in_flow) + "; kept " +
         Describe(k.baud, k.data, k.parity, k.stop, k.out_flow, k.in_flow) + "; " + std::to_string(to_port) +
         " bytes to the port, " + std::to_string(from_port) + " from it; ended: " + why;
}

}  // namespace lynsim::rfc2217
