// The JSON layer every module reads and writes through.
//
// nlohmann::json compares 1 == 1.0, throws from dump() on invalid UTF-8, has
// no nesting limit and throws from pointer lookups. The system's documents
// need the opposite in each case, so nothing else should call those
// directly on values that came from outside.
#ifndef QUORVANE_CORE_JSON_UTIL_H_
#define QUORVANE_CORE_JSON_UTIL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// Deeper input counts as not JSON: copying or writing a value nested ~100k
// levels deep overflows the stack, and a hook payload is hostile input.
constexpr int kMaxJsonDepth = 512;

// Strict equality: texts by characters, objects member by member, integers
// (signed or unsigned storage) equal only to integers, floats only to floats.
bool json_equal(const json& a, const json& b);
// A hash under that equality: values json_equal calls equal hash alike, so
// a table can find equal values without comparing against every one. Keyed
// per process, like the maps of seeded_hash.h.
size_t json_equal_hash(const json& v);

// A JSON integer in the signed 64-bit range; an unsigned value up to 2^63-1
// counts, a float (even 1.0) does not.
[[nodiscard]] std::optional<int64_t> json_i64(const json& v);
// A JSON integer in the unsigned 64-bit range (no negatives, no floats).
[[nodiscard]] std::optional<uint64_t> json_u64(const json& v);
// Member lookup that never throws: null when `v` is no object or lacks `key`.
const json& json_member(const json& v, std::string_view key);

// Compact JSON with keys in byte order; invalid UTF-8 inside texts becomes
// U+FFFD instead of throwing.
std::string dump_compact(const json& v);

// Parses outside input (stdin, HTTP bodies, files). nullopt when the text is
// not one JSON value, is not valid UTF-8, or nests deeper than kMaxJsonDepth.
[[nodiscard]] std::optional<json> parse_json(std::string_view text);

// The members `keys` at the top level of the JSON object in `text`, read
// without building the object, in the order of `keys`: a scalar as it is,
// an array or object as an empty one, null when absent (when a key repeats
// the last one counts, as in parse_json). nullopt when parse_json would
// refuse the text or it holds no object. For a look at a few members of a
// large text that is handed on unparsed.
[[nodiscard]] std::optional<std::vector<json>> json_object_members(
    std::string_view text, std::span<const std::string_view> keys);

// True when arrays/objects in `text` nest deeper than `max_depth`; a cheap
// string-aware bracket scan, run before the real parser.
bool json_nesting_exceeds(std::string_view text, int max_depth);

// True when valid JSON `text` holds an integer (a number written without
// fraction or exponent) outside the signed and unsigned 64-bit ranges. The
// parser keeps such a number only as a rounded float, so a document written
// back from the parsed value would no longer hold it.
bool json_has_integer_beyond_64_bits(std::string_view text);

// RFC 6901 lookup; nullptr for a malformed pointer or a missing target.
[[nodiscard]] const json* json_pointer_get(const json& v, std::string_view pointer);

#endif  // QUORVANE_CORE_JSON_UTIL_H_
