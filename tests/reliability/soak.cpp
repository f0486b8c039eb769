/*
 * Reads run settings from the environment, fixes one seed per process, and checks received bytes
 * against a computed stream.
 */
#include "soak.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace soak {

std::uint64_t Setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // Base 0 also takes 0x hex and leading-zero octal, so "010" gives 8.
  const unsigned long long v = std::strtoull(text, &end, 0);
  return end && *end == 0 ? v : fallback;
}

std::uint64_t RunSeed() {
  // Initialised once, so later calls return the same seed even when it came from the clock.
  static const std::uint64_t seed = [] {
    const std::uint64_t fresh =
        Mix(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return Setting("LYN_SOAK_SEED", fresh % 1000000000ull);
  }();
  return seed;
}

bool StreamCheck::Take(const BYTE* data, size_t n) {
  // A mismatch returns before the increment, leaving pos_ at the bad byte.
  for (size_t i = 0; i < n; ++i, ++pos_) {
    const BYTE want = StreamByte(key_, pos_);
    if (data[i] != want) {
      char text[96];
      std::snprintf(text, sizeof text, "byte %llu is 0x%02x, not 0x%02x",
                    static_cast<unsigned long long>(pos_), data[i], want);
      bad_ = text;
      return false;
    }
  }
  return true;
}

}  // namespace soak
