// The adapter models lynsim can plug, by the names people use on the command line.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace lynsim {

// "760,720,740" (any case; each a name of lynex::kModels without "Lynex ": 720, 740, 760, 760I)
// to product IDs in order; false for an empty list or an unknown model.
bool ParseModels(const std::string& list, std::vector<WORD>* out);
// "Lynex 760" ...
const char* ModelName(WORD product);
// The models' names as ParseModels takes them, in the table's order: "720, 740, 760, 760I" with
// ", " before the last, "720, 740, 760 and 760I" with " and ".
std::string ModelIds(const char* before_last);

}  // namespace lynsim
