// Reads or writes a table of registry values under one key below HKEY_LOCAL_MACHINE.
#pragma once

#include "platform.h"

struct KeyValue {
  LPCWSTR Name;  // NULL ends the table
  DWORD Type;    // REG_SZ, REG_DWORD or REG_MULTI_SZ; on reading, receives the stored type
  DWORD Size;    // on reading: capacity in bytes on entry, bytes read on return
  PVOID Data;
};

// Write mode is selected only by Write == TRUE. Reading fails on the first value that cannot
// be read, leaving the entries before it filled in. Writing without Overwrite leaves an
// existing key untouched and reports success.
BOOL SetKeyValues(LPCWSTR KeyPath, KeyValue* Values, BOOL Write, BOOL Overwrite);
