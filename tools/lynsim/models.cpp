/*
 * Translates between the short model ids of the command line and the product IDs and names of
 * lynex::kModels. The three public functions read one list, built from that table on first use, so
 * a model added there is accepted, listed and named here without further change.
 */
#include "models.h"

#include <cctype>
#include <sstream>

#include "host/host.h"
#include "lynex.h"

namespace lynsim {

namespace {

struct Entry {
  std::string id;  // as written on the command line, upper case: the model's name without the maker's
  WORD product;
  std::string name;
};

// The drivers' model table, in its order, as lynsim names the models.
const std::vector<Entry>& Models() {
  // The list lives until the program ends, which keeps the pointers ModelName returns valid.
  static const std::vector<Entry> models = [] {
    std::vector<Entry> out;
    for (const lynex::Model& m : lynex::kModels) {
      const std::string name = host::Narrow(m.Name);
      // "Lynex 760I" gives the id 760I; a name without a blank is its own id.
      const size_t space = name.rfind(' ');
      std::string id = space == std::string::npos ? name : name.substr(space + 1);
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back({id, m.ProductId, name});
    }
    return out;
  }();
  return models;
}

}  // namespace

bool ParseModels(const std::string& list, std::vector<WORD>* out) {
  out->clear();
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (const Entry& m : Models()) {
      if (item == m.id) {
        out->push_back(m.product);
        known = true;
      }
    }
    if (!known) return false;
  }
  // getline yields no empty item after a final comma, so "760," is refused here.
  return !out->empty() && list.back() != ',';
}

std::string ModelIds(const char* before_last) {
  std::string out;
  const std::vector<Entry>& models = Models();
  for (size_t i = 0; i < models.size(); ++i) {
    if (i > 0) out += i + 1 == models.size() ? before_last : ", ";
    out += models[i].id;
  }
  return out;
}

const char* ModelName(WORD product) {
  for (const Entry& m : Models())
    if (m.product == product) return m.name.c_str();
  return "Lynex adapter";
}

}  // namespace lynsim
