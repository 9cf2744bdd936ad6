// Small builders of hook payloads for adapter tests.
#ifndef QUORVANE_TESTS_SUPPORT_PAYLOADS_H_
#define QUORVANE_TESTS_SUPPORT_PAYLOADS_H_

#include <initializer_list>
#include <utility>

#include "json_util.h"
#include "lib.h"

// Always an object, even where a braced list could read as an array.
inline json obj(std::initializer_list<std::pair<const char*, json>> members) {
  json out = json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// A hook payload of session `sid` for `event`, with `extra` members.
inline json hook_payload(const char* event, json extra = json::object(),
                         const char* sid = "s1") {
  return merge_objects(obj({{"session_id", sid}, {"hook_event_name", event}}),
                       std::move(extra));
}

#endif  // QUORVANE_TESTS_SUPPORT_PAYLOADS_H_
