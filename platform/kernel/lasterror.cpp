// Last error, one per thread.
#include "platform.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() {
  return t_last_error;
}
void SetLastError(DWORD dwErrCode) {
  t_last_error = dwErrCode;
}
