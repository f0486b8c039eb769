// The .reg importer (host::ImportRegText) with any text. What it takes must export to a text
// that imports back to the same registry: the export of that second registry is the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/host.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_reg_import: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::ClearRegistry();
  std::string error;
  if (!host::ImportRegText(std::string_view(reinterpret_cast<const char*>(data), size), &error)) return 0;
  // Names the format cannot carry make the export refuse; nothing to compare then.
  std::string first = host::ExportRegText(u"", &error);
  if (first.empty()) return 0;
  host::ClearRegistry();
  if (!host::ImportRegText(first, &error)) Fail("an exported registry does not import again: " + error);
  std::string second = host::ExportRegText(u"", &error);
  if (second != first) Fail("an exported registry imports to another one");
  host::ClearRegistry();
  return 0;
}
