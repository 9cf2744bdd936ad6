// Small pure helpers shared by the hub and every adapter: reading payload
// values as text, merging objects, the wall clock, question texts, text
// limits and shell quoting. None of them fails or keeps state.
#ifndef QUORVANE_CORE_LIB_H_
#define QUORVANE_CORE_LIB_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.h"

// How ids, types and texts are read out of payloads: null or absent reads
// as "", a text as itself, anything else as its compact JSON.
std::string value_text(const json& v);
// `value_text` of a member; an absent member reads as "".
std::string member_text(const json& v, std::string_view key);
// The member under `key` when it is a text, else under `other_key` when
// that is a text, else "": hook payloads name a member in snake case or
// camel case (`session_id`, `sessionId`), and the first form wins.
std::string first_string_field(const json& payload, std::string_view key,
                               std::string_view other_key);

// Inserts every key of `extra` into `base` when both are objects; otherwise
// returns `base` unchanged.
json merge_objects(json base, json extra);

// Unix time in ms; 0 when the clock reads before 1970.
uint64_t now_ms();

// A text holding one JSON value becomes that value; anything else is copied.
[[nodiscard]] json parse_embedded_json(const json& v);
// A text as itself; the `text` members of an array's objects joined by "\n".
std::string content_text(const json& v);

json normalize_option(const json& option);
json normalize_question(const json& question);
// The normalised `questions` array of a tool input (possibly JSON in a text).
json extract_questions(const json& input);
// The questions' texts joined by "\n", or "等待用户输入" when there are none.
std::string question_summary(const json& input);
bool is_question_tool(std::string_view name);
// The question item ids of a `<send_user_message_question_reply>` prompt.
[[nodiscard]] std::vector<std::string> parse_question_reply(std::string_view prompt);
// The second element of the JSON array held in `questionItemId`, if any.
[[nodiscard]] std::optional<std::string> question_item_id(const json& element);

// POSIX single quoting; invalid UTF-8 is replaced by U+FFFD first.
std::string shell_single_quote(std::string_view arg);

// Text limits. Character limits keep the first N Unicode scalar values;
// byte limits never cut inside a UTF-8 sequence.
std::string truncate_chars(std::string_view text, size_t max_chars);
// Whether the text holds more than `max_chars` Unicode scalar values.
bool exceeds_chars(std::string_view text, size_t max_chars);
std::string truncate_bytes(std::string_view text, size_t max_bytes);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Strips leading and trailing Unicode white space (White_Space property).
std::string trim_unicode(std::string_view text);
// Each run of Unicode white space becomes one blank " ", and white space at
// both ends goes; bytes that are not UTF-8 are kept as they are.
std::string collapse_unicode_space(std::string_view text);

// True only for the JSON boolean true.
bool is_json_true(const json& v);
// True only for a JSON string equal to `text`.
bool is_json_text(const json& v, std::string_view text);
// A time member (Unix ms): a JSON integer in the signed 64-bit range;
// anything else reads as 0, older than every real time.
int64_t json_time(const json& v);
// The texts of a JSON array of strings, in order; nullopt for anything else.
std::optional<std::vector<std::string>> json_string_list(const json& v);
// A clock reading as a signed time, saturating at the signed maximum.
int64_t clamp_to_signed(uint64_t v);
// Only the ASCII letters A to Z change.
std::string ascii_lower(std::string text);
// Equal once the ASCII letters of both are lower-cased (HTTP header names).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// a - b on signed 64-bit times, saturating instead of overflowing: a hook
// may carry any 64-bit timestamp.
int64_t saturating_sub(int64_t a, int64_t b);

// The failure of an operation that returns a result or one message text.
std::unexpected<std::string> fail(std::string_view message);

#endif  // QUORVANE_CORE_LIB_H_
