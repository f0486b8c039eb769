// The status queue of the interrupt IN endpoint and its merge rule when full.
#include <algorithm>

#include "core.h"

namespace sim {

void Adapter::Core::QueueStatusLocked(BYTE type, BYTE value) {
  if (status_log.size() < kLogLimit) status_log.push_back({type, value});
  if (status.size() >= std::max<size_t>(opt.status_queue, 2)) {
    // Full: a real chip keeps the latest modem state and the union of the line errors.
    BYTE lines = 0;
    bool have_lines = false;
    std::array<BYTE, 2> modem{};
    bool have_modem = false;
    for (const auto& m : status) {
      if (m[0] == wire::kTypeLineStatus) {
        lines |= m[1];
        have_lines = true;
      } else {
        modem = m;
        have_modem = true;
      }
    }
    status.clear();
    if (have_lines) status.push_back({wire::kTypeLineStatus, lines});
    if (have_modem) status.push_back(modem);
  }
  status.push_back({type, value});
  fifo.status_level = status.size();
  MarkReadyLocked(kReadyIntr);
}

}  // namespace sim
