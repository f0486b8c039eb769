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

}  // namespace

BYTE ModemByte(const PeerLines& l) {
  return static_cast<BYTE>((l.cts ? wire::kModemCts : 0) | (l.dsr ? wire::kModemDsr : 0) |
                           (l.ri ? wire::kModemRi : 0) | (l.dcd ? wire::kModemDcd : 0));
}

bool Adapter::Core::OperatingCommandLocked(const USB_DEVICE_REQUEST& s, const BYTE* data, DWORD length) {
  if (s.bmRequestType != wire::kVendorRequestOut) return false;
  const bool no_data = s.wLength == 0;
  const bool our_port = s.wIndex == wire::kPortIndexBase;
  switch (s.bRequest) {
    case wire::kCmdRtsToggle:
      if (s.wValue != 1 || s.wIndex != 0 || !no_data) return false;
      port.rts_toggle = true;
      ++port.toggles;
      break;
    case wire::kCmdPortConfig: {
      if (!our_port || s.wValue != 0 || s.wLength != wire::kPortConfigRecordSize ||
          length != wire::kPortConfigRecordSize || !data)
        return false;
      LineState next;
      if (!DecodeRecord(data, &next)) return false;
      line = next;
      if (line.rts_on || line.rts_off) {
        host_rts = line.rts_on;
        port.rts_toggle = false;
      }
      if (line.dtr_on || line.dtr_off) host_dtr = line.dtr_on;
      if (!line.xonxoff_out) fifo.tx_held_xoff = false;
      EvaluateRxFlowLocked();
      break;
    }
    case wire::kCmdOpen:
      if (s.wValue != wire::kOpenValue || !our_port || !no_data) return false;
      port.open = true;
      ++port.opens;
      // The driver forgets the modem state at open; tell it the lines as they are now.
      QueueStatusLocked(wire::kTypeModemStatus, ModemByte(in_lines));
      break;
    case wire::kCmdClose:
      if (s.wValue != 0 || !our_port || !no_data) return false;
      port.open = false;
      ++port.closes;
      break;
    case wire::kCmdOpen2:
      if (s.wValue != 0 || !our_port || !no_data) return false;
      ++port.enables;
      break;
    case wire::kCmdPurge:
      if (!our_port || !no_data) return false;
      if (s.wValue == wire::kPurgeRx) {
        rx.clear();
        ++port.rx_purges;
        EvaluateRxFlowLocked();
      } else if (s.wValue == wire::kPurgeTx) {
        tx.clear();
        ++port.tx_purges;
        MarkReadyLocked(kReadyBulkOut);
      } else {
        return false;
      }
      fifo.rx_level = rx.size();
      fifo.tx_level = tx.size();
      break;
    default: return false;
  }
  WakeLocked();
  return true;
}

}  // namespace sim
