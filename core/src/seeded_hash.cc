/*
 * Hashes text with siphash13 under a two-word key drawn from std::random_device, so hash values
 * differ from one process run to the next.
 */
#include "seeded_hash.h"

#include <cstdint>
#include <random>
#include <utility>

#include "siphash.h"

namespace {

std::pair<uint64_t, uint64_t> draw_key() {
  std::random_device source;
  auto word = [&source] {
    return (static_cast<uint64_t>(source()) << 32) | static_cast<uint64_t>(source());
  };
  const uint64_t k0 = word();
  return {k0, word()};
}

}  // namespace

size_t RandomlySeededHash::operator()(std::string_view text) const {
  // A function-local static: drawn once, thread-safely, on the first call, then shared by every
  // later call.
  static const std::pair<uint64_t, uint64_t> key = draw_key();
  return static_cast<size_t>(siphash13(key.first, key.second, text));
}
