/*
 * Shared helpers for outside text and JSON: reading members as text, merging objects, pulling
 * question prompts out of tool inputs and reply prompts, and UTF-8-aware sanitizing, truncating,
 * trimming and space collapsing. utf8_unit is the single decoder behind sanitize_utf8,
 * truncate_chars, truncate_bytes and collapse_unicode_space, so they all split a text into the
 * same units and count an invalid run the same way. The rest are small, non-throwing conversions:
 * case folding, integer clamping, saturating subtraction and error wrapping for std::expected.
 */
#include "lib.h"

#include <chrono>
#include <limits>

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get_ref<const std::string&>();
  // Non-strings come back as compact JSON, so 42 gives "42" and true gives "true", while null
  // gives an empty text.
  return dump_compact(v);
}

std::string member_text(const json& v, std::string_view key) {
  return value_text(json_member(v, key));
}

std::string first_string_field(const json& payload, std::string_view key,
                               std::string_view other_key) {
  const json& first = json_member(payload, key);
  // A `key` member that exists but is no string, such as a number, is passed over in favour of
  // `other_key`.
  if (first.is_string()) return first.get<std::string>();
  const json& other = json_member(payload, other_key);
  if (other.is_string()) return other.get<std::string>();
  return "";
}

json merge_objects(json base, json extra) {
  // The merge is shallow: each top-level member of `extra` replaces the same-named member of
  // `base` whole. When either side is no object, `base` comes back unchanged.
  if (!base.is_object() || !extra.is_object()) return base;
  for (auto it = extra.begin(); it != extra.end(); ++it)
    base[it.key()] = std::move(it.value());
  return base;
}

uint64_t now_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative count cast to a huge unsigned
  // value.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
}

namespace {

// A text that holds exactly one JSON value. The parser skips a leading
// byte-order mark, but a text embedded in a payload that starts with one is
// no JSON text and stays as it is.
std::optional<json> parse_embedded_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parse_json(text);
}

}  // namespace

json parse_embedded_json(const json& v) {
  // Only a string that holds exactly one JSON value is replaced. For example, the string "[1,2]"
  // becomes the array [1,2] and "42" becomes the number 42, while any other string or non-string
  // stays as it is.
  if (!v.is_string()) return v;
  auto parsed = parse_embedded_text(v.get_ref<const std::string&>());
  return parsed ? *parsed : v;
}

std::string content_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Array parts without a string `text` are skipped, and the rest are joined with newlines. Any
  // value that is neither a string nor an array gives an empty text.
  if (!v.is_array()) return "";
  std::string out;
  bool first = true;
  for (const json& part : v) {
    const json& text = json_member(part, "text");
    if (!text.is_string()) continue;
    if (!first) out += '\n';
    out += text.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

json normalize_option(const json& option) {
  std::string label;
  if (option.is_string()) label = option.get<std::string>();
  else if (json_member(option, "label").is_string())
    label = option["label"].get<std::string>();
  // The description goes through member_text, so a non-string description is kept as its JSON text
  // and a missing one becomes an empty text.
  return {{"label", label}, {"description", member_text(option, "description")}};
}

json normalize_question(const json& question) {
  std::string text;
  if (json_member(question, "question").is_string())
    text = question["question"].get<std::string>();
  else if (json_member(question, "title").is_string())
    text = question["title"].get<std::string>();
  json options = json::array();
  if (const json& opts = json_member(question, "options"); opts.is_array())
    for (const json& o : opts) options.push_back(normalize_option(o));
  return {{"text", text},
          {"header", member_text(question, "header")},
          {"options", std::move(options)}};
}

json extract_questions(const json& input) {
  // The input may be an object or an object written as JSON inside a string. A missing or
  // non-array `questions` gives an empty array.
  json parsed = parse_embedded_json(input);
  json out = json::array();
  if (const json& qs = json_member(parsed, "questions"); qs.is_array())
    for (const json& q : qs) out.push_back(normalize_question(q));
  return out;
}

std::string question_summary(const json& input) {
  std::string out;
  for (const json& q : extract_questions(input)) {
    // normalize_question always sets `text` to a string, so get_ref cannot throw here.
    const std::string& text = q["text"].get_ref<const std::string&>();
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  // Questions with empty text are left out, and a fixed placeholder stands in when none remain.
  return out.empty() ? "等待用户输入" : out;
}

bool is_question_tool(std::string_view name) {
  // Splitting left to right at every "__": in "a___Ask" the pieces are "a"
  // and "_Ask", so a third underscore stays with the name.
  for (size_t sep = name.find("__"); sep != std::string_view::npos; sep = name.find("__"))
    name.remove_prefix(sep + 2);
  // After the loop only the part after the last "__" is left, and then only the part after its
  // last dot. For example, "mcp__srv__tools.AskUserQuestion" becomes "tools.AskUserQuestion" and
  // then "AskUserQuestion".
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name == "AskUserQuestion" || name == "RequestUserInput" ||
         name == "ask_user_question" || name == "request_user_input" ||
         name == "request_user_input_async";
}

std::optional<std::string> question_item_id(const json& element) {
  const json& raw = json_member(element, "questionItemId");
  if (!raw.is_string()) return std::nullopt;
  auto parsed = parse_embedded_text(raw.get_ref<const std::string&>());
  // `questionItemId` is itself a JSON array written as text, and the id is its second element. For
  // example, ["x","q1"] gives "q1", while an empty or non-string second element gives nothing.
  if (!parsed || !parsed->is_array() || parsed->size() < 2) return std::nullopt;
  const json& second = (*parsed)[1];
  if (!second.is_string() || second.get_ref<const std::string&>().empty())
    return std::nullopt;
  return second.get<std::string>();
}

std::vector<std::string> parse_question_reply(std::string_view prompt) {
  if (prompt.find("<send_user_message_question_reply>") == std::string_view::npos)
    return {};
  // The array runs from the first '[' to the last ']' anywhere in the prompt, and elements without
  // a usable item id are skipped.
  size_t open = prompt.find('[');
  size_t close = prompt.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open)
    return {};
  auto parsed = parse_json(prompt.substr(open, close - open + 1));
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> ids;
  for (const json& e : *parsed)
    if (auto id = question_item_id(e)) ids.push_back(std::move(*id));
  return ids;
}

std::string shell_single_quote(std::string_view arg) {
  // Invalid bytes become U+FFFD first. Each quote then closes the quoting, adds an escaped quote
  // and reopens it, so it's becomes 'it'\''s'.
  std::string clean = sanitize_utf8(arg);
  std::string out = "'";
  for (char c : clean) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

namespace {

// One unit of a UTF-8 text: a well-formed sequence, or the longest prefix
// of one that the following bytes break off (a "maximal subpart"). Each
// invalid unit becomes one U+FFFD, the count the JSON writer produces too,
// and a unit never straddles a character boundary.
struct Utf8Unit {
  // Bytes the unit covers, always at least 1.
  size_t len;
  bool valid;
};

Utf8Unit utf8_unit(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  // The range of the second byte rules out overlong forms, surrogates and
  // values past U+10FFFF; later bytes are plain continuation bytes.
  size_t tail;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    tail = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    tail = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    tail = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A lead byte outside these ranges, such as a continuation byte or C0, C1 or F5 to FF, is an
    // invalid unit of one byte.
    return {1, false};
  }
  size_t k = 1;
  // k counts the bytes taken, lead included, and the loop also stops at the end of the text. For
  // example, E2 82 followed by 'A' yields {2, false}: those two bytes become one U+FFFD and 'A'
  // starts the next unit.
  for (; k <= tail && i + k < s.size(); ++k) {
    unsigned char b = byte(i + k);
    bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) break;
  }
  return {k, k == tail + 1};
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  Utf8Unit u = utf8_unit(s, i);
  return u.valid ? u.len : 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the scalar value at `s[i]` (a valid sequence of length `len`).
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    // Each continuation byte adds 6 bits under the lead's payload bits. For example, C3 A9 gives
    // (0x03<<6)|0x29 = 0xE9.
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) |
             ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

bool is_unicode_space(uint32_t cp) {
  // These are the code points with the Unicode White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  // This is only a starting size, since each invalid unit of one byte grows to the three bytes of
  // U+FFFD.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Unit u = utf8_unit(text, i);
    if (u.valid) out.append(text.substr(i, u.len));
    else out += "\xEF\xBF\xBD";
    i += u.len;
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  // This counts units, not bytes, and an invalid unit counts as one character. For example,
  // "héllo" with max_chars 2 gives "hé", which is three bytes.
  for (size_t n = 0; i < text.size() && n < max_chars; ++n)
    i += utf8_unit(text, i).len;
  return std::string(text.substr(0, i));
}

bool exceeds_chars(std::string_view text, size_t max_chars) {
  return truncate_chars(text, max_chars).size() != text.size();
}

std::string truncate_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Units start at every byte that is no continuation byte and are at most
  // four bytes long, so the unit holding the first byte past the limit
  // starts at most three bytes earlier. Stray continuation bytes are units
  // of their own and do not pull the cut back.
  size_t cut = max_bytes;
  size_t start = max_bytes;
  // Walks back from the first excluded byte to the lead of its unit. For example, with "a" then C3
  // A9 and max_bytes 2, text[2] is A9, so start moves back to 1.
  while (start > 0 && max_bytes - start < 3 &&
         is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  // The cut moves back only when that unit would run past the limit. In the example, 1 + 2 > 2, so
  // the result is "a". A unit that ends exactly at the limit keeps cut at max_bytes.
  if (start < max_bytes && !is_continuation(static_cast<unsigned char>(text[start])) &&
      start + utf8_unit(text, start).len > max_bytes)
    cut = start;
  return std::string(text.substr(0, cut));
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = utf8_sequence_length(text, begin);
    // Leading trimming stops at the first invalid sequence as well as at the first non-space.
    if (len == 0 || !is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    // Walks back to the byte that starts the last character, never past `begin`. The sequence
    // found there must end exactly at `end`, so a stray continuation byte or a broken sequence
    // stops the trimming.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t len = utf8_sequence_length(text, start);
    if (len != end - start || !is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    Utf8Unit u = utf8_unit(text, i);
    if (u.valid && is_unicode_space(decode_at(text, i, u.len))) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out += ' ';
      in_space = false;
      out.append(text.substr(i, u.len));
    }
    i += u.len;
  }
  return out;
}

bool is_json_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

bool is_json_text(const json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// Floats, non-numbers and integers above INT64_MAX all give 0.
int64_t json_time(const json& v) { return json_i64(v).value_or(0); }

std::optional<std::vector<std::string>> json_string_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const json& item : v) {
    // A single non-string item rejects the whole list, while an empty array gives an empty list.
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

int64_t clamp_to_signed(uint64_t v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Values above INT64_MAX become INT64_MAX instead of wrapping to a negative number.
  return static_cast<int64_t>(v > kMax ? kMax : v);
}

namespace {

char ascii_lower_char(char c) {
  // Only A to Z change, and bytes of multi-byte UTF-8 sequences, all 0x80 or higher, pass through
  // unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower_char(c);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

std::unexpected<std::string> fail(std::string_view message) {
  // The result converts to any std::expected<T, std::string>, so callers can return it directly as
  // the error.
  return std::unexpected(std::string(message));
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  return r;
}
