// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds), the keyed 64-bit hash behind the Codex adapter's command
// fingerprints. The fingerprints are persisted and compared across
// processes, so the output must never depend on the platform or a seed.
#ifndef QUORVANE_CORE_SIPHASH_H_
#define QUORVANE_CORE_SIPHASH_H_

#include <cstdint>
#include <string_view>

// The key is the 128-bit little-endian pair (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

#endif  // QUORVANE_CORE_SIPHASH_H_
