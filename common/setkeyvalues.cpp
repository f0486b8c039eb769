// Reads or writes a table of registry values under one key below HKEY_LOCAL_MACHINE.
#include "setkeyvalues.h"

namespace {

// Caller memory is read only through the platform's safe copy, in blocks that never cross a
// 256-byte boundary: a page is a multiple of that, so a block is readable as a whole or not
// at all, and a string that ends just before an unmapped page is still read.
const DWORD kScanBlock = 256;

// Value names longer than the registry takes are refused by it anyway; this only bounds
// the scan of a name that has no terminator.
const DWORD kMaxNameChars = 16384;
const DWORD kMaxDataChars = 0x3FFFFFFF;

// Counts the characters of the caller's text up to and including its end: the terminator
// of a string, or for a list the empty string that closes it. FALSE on a fault or when no
// end comes within maxChars.
BOOL MeasureCallerText(const void* text, BOOL list, DWORD maxChars, DWORD* chars) {
  const BYTE* at = static_cast<const BYTE*>(text);
  BYTE block[kScanBlock];
  BYTE low = 0;
  BOOL haveLow = FALSE;
  WCHAR previous = 1;
  DWORD count = 0;
  if (!at) return FALSE;
  for (;;) {
    const DWORD n = kScanBlock - static_cast<DWORD>(reinterpret_cast<UINT_PTR>(at) % kScanBlock);
    if (!CeSafeCopyMemory(block, at, n)) return FALSE;
    at += n;
    for (DWORD i = 0; i < n; ++i) {
      if (!haveLow) {
        low = block[i];
        haveLow = TRUE;
        continue;
      }
      haveLow = FALSE;
      const WCHAR c = static_cast<WCHAR>(low | (block[i] << 8));
      ++count;
      if (c == 0 && (!list || previous == 0 || count == 1)) {
        *chars = count;
        return TRUE;
      }
      if (count >= maxChars) return FALSE;
      previous = c;
    }
  }
}

// A private copy of cb bytes of caller memory, or NULL on a fault or without memory.
BYTE* StageCallerBytes(const void* data, DWORD cb) {
  BYTE* copy = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, cb ? cb : 1));
  if (copy && cb && !CeSafeCopyMemory(copy, data, cb)) {
    LocalFree(copy);
    copy = NULL;
  }
  return copy;
}

// Writes one entry from staged copies of its name and data, so that a caller's buffer that
// faults (or changes underneath) can neither crash the write nor make its size wrong.
BOOL WriteEntry(HKEY key, const KeyValue* entry) {
  DWORD nameChars = 0;
  DWORD cb = 0;
  if (!MeasureCallerText(entry->Name, FALSE, kMaxNameChars, &nameChars)) return FALSE;
  switch (entry->Type) {
    case REG_SZ:
    case REG_MULTI_SZ: {
      DWORD chars = 0;
      if (!MeasureCallerText(entry->Data, entry->Type == REG_MULTI_SZ, kMaxDataChars, &chars)) return FALSE;
      cb = chars * static_cast<DWORD>(sizeof(WCHAR));
      break;
    }
    case REG_DWORD: cb = sizeof(DWORD); break;
    default: return FALSE;
  }
  BYTE* name = StageCallerBytes(entry->Name, nameChars * static_cast<DWORD>(sizeof(WCHAR)));
  if (!name) return FALSE;
  BYTE* data = StageCallerBytes(entry->Data, cb);
  BOOL ok = FALSE;
  if (data) {
    // The staged name keeps the terminator that was measured: the copy is a whole string.
    ok = RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, entry->Type, data, cb) == ERROR_SUCCESS;
    LocalFree(data);
  }
  LocalFree(name);
  return ok;
}

}  // namespace

BOOL SetKeyValues(LPCWSTR KeyPath, KeyValue* Values, BOOL Write, BOOL Overwrite) {
  HKEY key = NULL;
  if (!KeyPath || !Values) return FALSE;
  const BOOL opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath, 0, 0, &key) == ERROR_SUCCESS;

  if (Write != TRUE) {
    if (!opened) return FALSE;
    for (KeyValue* v = Values; v->Name; ++v) {
      if (RegQueryValueExW(key, v->Name, NULL, &v->Type, static_cast<LPBYTE>(v->Data), &v->Size) !=
          ERROR_SUCCESS) {
        RegCloseKey(key);
        return FALSE;
      }
    }
    RegCloseKey(key);
    return TRUE;
  }

  if (opened) {
    RegCloseKey(key);
    if (!Overwrite) return TRUE;
  }
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath, 0, NULL, 0, 0, NULL, &key, &disposition) !=
      ERROR_SUCCESS) {
    return FALSE;
  }
  for (const KeyValue* v = Values;; ++v) {
    // The table is the caller's memory as well: each entry is taken through the safe copy.
    KeyValue entry;
    if (!CeSafeCopyMemory(&entry, v, sizeof entry)) {
      RegCloseKey(key);
      return FALSE;
    }
    if (!entry.Name) break;
    if (!WriteEntry(key, &entry)) {
      RegCloseKey(key);
      return FALSE;
    }
  }
  RegCloseKey(key);
  return TRUE;
}
