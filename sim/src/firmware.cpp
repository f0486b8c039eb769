// The firmware images the adapters' boot code compares a download with.
#include "sim/adapter.h"

// Picks a firmware image by product id from byte arrays defined elsewhere; they are declared
// without a bound, so each length must come from its companion size variable.
extern const unsigned char sim_image_720[];
extern const unsigned int sim_image_720_size;
extern const unsigned char sim_image_740[];
extern const unsigned int sim_image_740_size;
extern const unsigned char sim_image_760[];
extern const unsigned int sim_image_760_size;
extern const unsigned char sim_image_761[];
extern const unsigned int sim_image_761_size;

namespace sim {

// The span views the global array without copying it, so it stays valid for the whole run and the
// caller frees nothing.
std::span<const BYTE> ModelImage(WORD product_id) {
  switch (product_id) {
    case wire::kLynex720: return {sim_image_720, sim_image_720_size};
    case wire::kLynex740: return {sim_image_740, sim_image_740_size};
    case wire::kLynex760: return {sim_image_760, sim_image_760_size};
    case wire::kLynex760I: return {sim_image_761, sim_image_761_size};
    // An id with no image gives an empty span (null data, size 0) rather than an error.
    default: return {};
  }
}

}  // namespace sim
