// The hash of maps keyed by outside input (the ids Codeg sends): SipHash-1-3
// under a key drawn once per process from the operating system's random
// source, so that whoever chooses the keys cannot choose their collisions,
// and no two runs iterate such a map in the same order.
#ifndef QUORVANE_CORE_SEEDED_HASH_H_
#define QUORVANE_CORE_SEEDED_HASH_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

struct RandomlySeededHash {
  size_t operator()(std::string_view text) const;
};

template <typename Value>
using SeededStringMap = std::unordered_map<std::string, Value, RandomlySeededHash>;

#endif  // QUORVANE_CORE_SEEDED_HASH_H_
