// What the reliability tests share: their sizes, read from the environment so that `make soak`
// runs the same tests longer, the run's seed, and a long checkable byte stream.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

namespace soak {

// A count from the environment variable `name`, or `fallback` when it is unset or not a number.
std::uint64_t Setting(const char* name, std::uint64_t fallback);

// The run's seed: LYN_SOAK_SEED when set (to replay a failure), else a fresh one. Each trial
// derives its own seed from it and prints that on failure.
std::uint64_t RunSeed();

// splitmix64: a trial's seeds and the stream's bytes, cheap and well spread.
inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Byte `pos` of stream `key`: printable (0x20..0x7D), so never NUL, XON or XOFF, and without a
// short period, so that a lost, doubled or moved byte shows at once.
inline BYTE StreamByte(std::uint64_t key, std::uint64_t pos) {
  const std::uint64_t word = Mix(key ^ (pos >> 3));
  return static_cast<BYTE>(0x20 + ((word >> ((pos & 7) * 8)) & 0xFF) % 94);
}

// Checks received bytes against the stream as they come.
class StreamCheck {
 public:
  explicit StreamCheck(std::uint64_t key) : key_(key) {}
  // False at the first byte that differs (remembered in FirstBad()).
  bool Take(const BYTE* data, size_t n);
  // The next n bytes of the stream were lost on purpose (an overrun the test made).
  void Skip(std::uint64_t n) { pos_ += n; }
  std::uint64_t Position() const { return pos_; }
  std::string FirstBad() const { return bad_; }

 private:
  std::uint64_t key_;
  std::uint64_t pos_ = 0;
  std::string bad_;
};

}  // namespace soak
