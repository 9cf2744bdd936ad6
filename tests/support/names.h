// Generated ids for tests that need many distinct ones: the prefix and the
// number in decimal ("c7").
#ifndef QUORVANE_TESTS_SUPPORT_NAMES_H_
#define QUORVANE_TESTS_SUPPORT_NAMES_H_

#include <concepts>
#include <string>
#include <string_view>

// Appended rather than written `"c" + std::to_string(n)`: g++ 12 at -O3
// takes that form for an overlapping copy (-Wrestrict, a false alarm).
template <std::integral N>
std::string numbered(std::string_view prefix, N n) {
  std::string id(prefix);
  id += std::to_string(n);
  return id;
}

#endif  // QUORVANE_TESTS_SUPPORT_NAMES_H_
