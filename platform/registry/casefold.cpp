/*
 * Folds the case of one UTF-16 unit by binary search over a table of runs, each adding one delta
 * to every stride-th unit from its first. ASCII is answered without the table, and the order the
 * search relies on is checked at compile time.
 */
#include "registry/casefold.h"

#include <algorithm>
#include <iterator>

#include "registry/casefold_table.h"

namespace reg {

namespace {

using casefold::kRuns;
using casefold::Run;

constexpr bool RunsAreOrdered() {
  for (size_t i = 0; i < std::size(kRuns); ++i) {
    if (kRuns[i].first > kRuns[i].last || kRuns[i].stride == 0) return false;
    if (i > 0 && kRuns[i].first <= kRuns[i - 1].last) return false;
  }
  return true;
}
static_assert(RunsAreOrdered(), "the lookup below needs sorted runs that do not interleave");

}  // namespace

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c;
  // Finds the first run ending at or after c, the only one that can contain it.
  const Run* run = std::lower_bound(std::begin(kRuns), std::end(kRuns), c,
                                    [](const Run& r, char16_t unit) { return r.last < unit; });
  if (run == std::end(kRuns) || c < run->first || (c - run->first) % run->stride != 0) return c;
  return static_cast<char16_t>(c + run->delta);
}

}  // namespace reg
