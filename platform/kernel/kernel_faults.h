// Fault injection counters, consumed by the calls they make fail.
#pragma once

namespace kern {

enum class Fault { kAllocation, kEventCreation, kThreadCreation };

// True when this call is to fail (and uses up one of the injected failures).
bool TakeFault(Fault f);
void ClearFaults();

}  // namespace kern
