// Operating mode's device commands, the decoding of the port-configuration record among them.
#include <cmath>
#include <cstring>

#include "core.h"

namespace sim {

namespace {

// Decodes a port-configuration record; false for a record the adapter refuses.
bool DecodeRecord(const BYTE* r, LineState* out) {
  LineState s;
  std::memcpy(s.record.data(), r, wire::kPortConfigRecordSize);
  s.divisor = static_cast<WORD>(r[wire::kRecordDivisor] << 8 | r[wire::kRecordDivisor + 1]);
  s.flags = static_cast<WORD>(r[wire::kRecordFlags] << 8 | r[wire::kRecordFlags + 1]);
  if (s.divisor == 0 || r[wire::kRecordDataBits] > wire::kMaxDataBitsCode ||
      r[wire::kRecordParity] > wire::kMaxParity || r[wire::kRecordStopBits] > wire::kMaxStopBits ||
      r[wire::kRecordInterfaceMode] > wire::kMaxInterfaceMode)
    return false;
  s.configured = true;
  s.baud_exact = wire::kBaudClock / (16.0 * s.divisor);
  s.baud = static_cast<DWORD>(std::lround(s.baud_exact));
  s.data_bits = static_cast<BYTE>(5 + r[wire::kRecordDataBits]);
  s.parity = r[wire::kRecordParity];
  s.stop_bits = r[wire::kRecordStopBits];
  s.xon = r[wire::kRecordXon];
  s.xoff = r[wire::kRecordXoff];
  s.interface_mode = r[wire::kRecordInterfaceMode];
  s.rts_on = s.flags & wire::kFlagRtsOn;
  s.rts_off = s.flags & wire::kFlagRtsOff;
  s.parity_flag = s.flags & wire::kFlagParity;
  s.handshake = s.flags & wire::kFlagRtsCtsHandshake;
  s.xonxoff_in = s.flags & wire::kFlagXonXoffIn;
  s.xonxoff_out = s.flags & wire::kFlagXonXoffOut;
  s.dtr_on = s.flags & wire::kFlagDtrOn;
  s.dtr_off = s.flags & wire::kFlagDtrOff;
  s.brk = s.flags & wire::kFlagBreak;
  *out = s;
  return true;
}

// ---- what each command does (mu held; its value, index and data already checked) --------------

using Core = Adapter::Core;

bool RtsToggle(Core& c, WORD, const BYTE*) {
  c.cmd.port.rts_toggle = true;
  ++c.cmd.port.toggles;
  return true;
}

bool Configure(Core& c, WORD, const BYTE* record) {
  LineState next;
  if (!DecodeRecord(record, &next)) return false;
  LineState& line = c.cmd.line;
  line = next;
  if (line.rts_on || line.rts_off) {
    c.cmd.host_rts = line.rts_on;
    c.cmd.port.rts_toggle = false;
  }
  if (line.dtr_on || line.dtr_off) c.cmd.host_dtr = line.dtr_on;
  if (!line.xonxoff_out) c.fifo.stats.tx_held_xoff = false;
  c.EvaluateRxFlowLocked();
  return true;
}

bool Open(Core& c, WORD, const BYTE*) {
  c.cmd.port.open = true;
  ++c.cmd.port.opens;
  // The driver forgets the modem state at open; tell it the lines as they are now.
  c.QueueStatusLocked(wire::kTypeModemStatus, ModemByte(c.serial.in_lines));
  return true;
}

bool Close(Core& c, WORD, const BYTE*) {
  c.cmd.port.open = false;
  ++c.cmd.port.closes;
  return true;
}

bool Open2(Core& c, WORD, const BYTE*) {
  ++c.cmd.port.enables;
  return true;
}

bool Purge(Core& c, WORD side, const BYTE*) {
  if (side == wire::kPurgeRx) {
    c.fifo.rx.clear();
    ++c.cmd.port.rx_purges;
    c.EvaluateRxFlowLocked();
  } else if (side == wire::kPurgeTx) {
    c.fifo.tx.clear();
    ++c.cmd.port.tx_purges;
    c.MarkReadyLocked(kReadyBulkOut);
  } else {
    return false;
  }
  return true;
}

// The commands the firmware knows, with the value, index and data length each must carry;
// anything else stalls.
constexpr int kAnyValue = -1;
struct CommandRule {
  BYTE code;
  int value;  // kAnyValue: the handler checks it
  WORD index;
  DWORD length;  // of the data stage
  bool (*apply)(Core& c, WORD value, const BYTE* data);
};
constexpr CommandRule kCommandRules[] = {
    {wire::kCmdRtsToggle, 1, 0, 0, RtsToggle},
    {wire::kCmdPortConfig, 0, wire::kPortIndexBase, wire::kPortConfigRecordSize, Configure},
    {wire::kCmdOpen, wire::kOpenValue, wire::kPortIndexBase, 0, Open},
    {wire::kCmdClose, 0, wire::kPortIndexBase, 0, Close},
    {wire::kCmdOpen2, 0, wire::kPortIndexBase, 0, Open2},
    {wire::kCmdPurge, kAnyValue, wire::kPortIndexBase, 0, Purge},
};

}  // namespace

bool Adapter::Core::OperatingCommandLocked(const USB_DEVICE_REQUEST& s, const BYTE* data, DWORD length) {
  if (s.bmRequestType != wire::kVendorRequestOut) return false;
  for (const CommandRule& rule : kCommandRules) {
    if (rule.code != s.bRequest) continue;
    if ((rule.value != kAnyValue && s.wValue != rule.value) || s.wIndex != rule.index ||
        s.wLength != rule.length)
      return false;
    if (rule.length != 0 && (length != rule.length || !data)) return false;
    if (!rule.apply(*this, s.wValue, data)) return false;
    WakeLocked();
    return true;
  }
  return false;
}

}  // namespace sim
