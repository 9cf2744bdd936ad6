#include "adapters/hook_payload.h"

#include <gtest/gtest.h>

#include "json_util.h"

namespace {

// A hook adds at most one call, so the handlers' tests never need more than
// one drop; a state restored from the recovery file may be over by many.
TEST(HookPayload, CapDropsEveryResolvedCallOverTheBoundOldestFirst) {
  json calls = *parse_json(R"({
    "a":{"resolved":true,"ts":5},
    "b":{"resolved":true,"ts":1},
    "c":{"resolved":false,"ts":0},
    "d":{"resolved":true,"ts":3},
    "e":{"resolved":"true","ts":0}})");
  cap_resolved_calls(calls, 3);
  EXPECT_TRUE(json_equal(calls, *parse_json(R"({
    "a":{"resolved":true,"ts":5},
    "c":{"resolved":false,"ts":0},
    "e":{"resolved":"true","ts":0}})")));

  // Open calls stay, even above the bound.
  cap_resolved_calls(calls, 1);
  EXPECT_TRUE(json_equal(calls, *parse_json(R"({
    "c":{"resolved":false,"ts":0},
    "e":{"resolved":"true","ts":0}})")));
}

}  // namespace
