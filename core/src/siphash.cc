/*
 * Computes SipHash-1-3. The key is folded into four state words, and each whole 8-byte block is
 * read little-endian and mixed in with one round. The 0 to 7 leftover bytes plus the length's low
 * byte form one more block, and three more rounds end it before the four words are xored together.
 */
#include "siphash.h"

#include <bit>
#include <cstddef>

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Bytes are read little-endian whatever the host order, so the value of a
// fingerprint is the same on every machine.
uint64_t load_le(std::string_view data, size_t at, size_t count) {
  uint64_t m = 0;
  for (size_t i = 0; i < count; ++i)
    m |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return m;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  // A 13-byte input gives full = 8: one whole block, then bytes 8 to 12 in the last block with 13
  // in its top byte.
  const size_t full = data.size() - data.size() % 8;
  for (size_t i = 0; i < full; i += 8) s.compress(load_le(data, i, 8));
  uint64_t last = load_le(data, full, data.size() - full) |
                  (static_cast<uint64_t>(data.size() & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
