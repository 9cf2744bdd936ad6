// A test assertion for JSON values under the project's strict equality
// (`json_equal`: an integer never equals a float), which prints both values
// when they differ. gtest's EXPECT_EQ would use the library's `==`, for
// which 1 and 1.0 are equal.
#ifndef QUORVANE_TESTS_SUPPORT_JSON_IS_H_
#define QUORVANE_TESTS_SUPPORT_JSON_IS_H_

#include <gtest/gtest.h>

#include "json_util.h"

inline ::testing::AssertionResult json_is(const json& actual, const json& expected) {
  if (json_equal(actual, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << dump_compact(actual) << " (" << actual.type_name() << "), expected "
         << dump_compact(expected) << " (" << expected.type_name() << ")";
}

#endif  // QUORVANE_TESTS_SUPPORT_JSON_IS_H_
