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

namespace {

struct Image {
  WORD product;
  const unsigned char* bytes;
  const unsigned int* size;
};

constexpr Image kImages[] = {
    {wire::kLynex720, sim_image_720, &sim_image_720_size},
    {wire::kLynex740, sim_image_740, &sim_image_740_size},
    {wire::kLynex760, sim_image_760, &sim_image_760_size},
    {wire::kLynex760I, sim_image_761, &sim_image_761_size},
};

// One image for each model of the drivers' table, and none for a product that is not there.
constexpr bool OneImagePerModel() {
  if (std::size(kImages) != lynex::kModelCount) return false;
  for (const Image& image : kImages)
    if (!lynex::IsModel(image.product)) return false;
  for (const lynex::Model& m : lynex::kModels) {
    int found = 0;
    for (const Image& image : kImages) found += image.product == m.ProductId;
    if (found != 1) return false;
  }
  return true;
}
static_assert(OneImagePerModel(), "every model of lynex::kModels needs its image here");

}  // namespace

std::span<const BYTE> ModelImage(WORD product_id) {
  for (const Image& image : kImages)
    if (image.product == product_id) return {image.bytes, *image.size};
  return {};
}

}  // namespace sim
