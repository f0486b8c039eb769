/*
 * Translates model names to product IDs and product IDs to display names, both by a linear search
 * of the one table kModels.
 */
#include "models.h"

#include <cctype>
#include <sstream>

namespace lynsim {

namespace {

constexpr struct {
  const char* id;  // as written on the command line, upper case
  WORD product;
  const char* name;
} kModels[] = {
    {"720", 0x0720, "Lynex 720"},
    {"740", 0x0740, "Lynex 740"},
    {"760", 0x0760, "Lynex 760"},
    {"760I", 0x0761, "Lynex 760I"},
};

}  // namespace

bool ParseModels(const std::string& list, std::vector<WORD>* out) {
  out->clear();
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (const auto& m : kModels) {
      if (item == m.id) {
        out->push_back(m.product);
        known = true;
      }
    }
    if (!known) return false;
  }
  // getline gives no empty last item for "760,", so the trailing comma is looked for by itself.
  // The test of out comes first because back() must not be called on an empty string.
  return !out->empty() && list.back() != ',';
}

const char* ModelName(WORD product) {
  for (const auto& m : kModels)
    if (m.product == product) return m.name;
  return "Lynex adapter";
}

}  // namespace lynsim
