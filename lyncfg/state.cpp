// The utility's process-wide state, with its initial values.
#include "lyncfg.h"

UtilityState Utility;
