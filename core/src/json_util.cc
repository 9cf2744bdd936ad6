#include "json_util.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seeded_hash.h"

bool json_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned storage
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned())
      return a == b;
    // One signed, one unsigned: equal only when the signed one is >= 0.
    const json& s = a.is_number_unsigned() ? b : a;
    const json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value()))
        return false;
    }
    return true;
  }
  return a == b;
}

namespace {

size_t mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2));
}

// Under the per-process key: the ids hashed here come from outside, and
// whoever chooses them must not be able to choose their collisions.
size_t keyed(std::string_view bytes) { return RandomlySeededHash{}(bytes); }

template <typename Number>
size_t keyed_number(Number n) {
  std::array<char, sizeof(Number)> bytes;
  std::memcpy(bytes.data(), &n, sizeof(Number));
  return keyed(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace

size_t json_equal_hash(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // A signed value >= 0 equals the unsigned one of the same value.
      if (auto u = json_u64(v)) return mix(1, keyed_number(*u));
      return mix(2, keyed_number(v.get<int64_t>()));
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      return mix(3, keyed_number(d == 0.0 ? 0.0 : d));  // -0.0 equals 0.0
    }
    case json::value_t::string:
      return mix(4, keyed(v.get_ref<const std::string&>()));
    case json::value_t::array: {
      size_t h = 5;
      for (const json& item : v) h = mix(h, json_equal_hash(item));
      return h;
    }
    case json::value_t::object: {
      size_t h = 6;
      for (auto it = v.begin(); it != v.end(); ++it)
        h = mix(mix(h, keyed(it.key())), json_equal_hash(it.value()));
      return h;
    }
    default:
      return std::hash<json>{}(v);  // null, booleans, binary: equal as nlohmann has them
  }
}

std::optional<int64_t> json_i64(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> json_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < 0) return std::nullopt;
    return static_cast<uint64_t>(s);
  }
  return std::nullopt;
}

const json& json_member(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool json_nesting_exceeds(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > max_depth) return true;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

bool json_has_integer_beyond_64_bits(std::string_view text) {
  // Digits of the largest magnitudes that still parse as integers; JSON
  // allows no leading zeros, so longer means larger.
  constexpr std::string_view kMaxUnsigned = "18446744073709551615";
  constexpr std::string_view kMaxNegative = "9223372036854775808";
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings, valid JSON has digits in numbers only.
    if (c != '-' && (c < '0' || c > '9')) continue;
    const bool negative = c == '-';
    const size_t digits_at = negative ? i + 1 : i;
    size_t end = digits_at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A fraction or an exponent makes it a float; skip the rest of it, so
    // its digits are not taken for another number.
    constexpr std::string_view kNumberChars = ".eE+-0123456789";
    size_t token_end = end;
    while (token_end < text.size() && kNumberChars.find(text[token_end]) != kNumberChars.npos)
      ++token_end;
    i = token_end - 1;
    if (token_end != end) continue;
    const std::string_view digits = text.substr(digits_at, end - digits_at);
    const std::string_view limit = negative ? kMaxNegative : kMaxUnsigned;
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
      return true;
  }
  return false;
}

std::optional<json> parse_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON allows no raw NUL anywhere, so refuse it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (json_nesting_exceeds(text, kMaxJsonDepth)) return std::nullopt;
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

// The event handler of the library's parser for json_object_members: it
// keeps the scalars of the wanted members of the top-level object and
// nothing else, and gives up on anything but an object and on nesting
// deeper than parse_json takes.
class TopLevelMembers {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TopLevelMembers(std::span<const std::string_view> keys)
      : keys_(keys), values_(keys.size()) {}

  bool null() { return value([] { return json(nullptr); }); }
  bool boolean(bool b) { return value([b] { return json(b); }); }
  bool number_integer(number_integer_t n) { return value([n] { return json(n); }); }
  bool number_unsigned(number_unsigned_t n) { return value([n] { return json(n); }); }
  bool number_float(number_float_t n, const string_t&) {
    return value([n] { return json(n); });
  }
  bool string(string_t& s) { return value([&s] { return json(s); }); }
  bool binary(binary_t&) { return value([] { return json(nullptr); }); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return depth_ > 0 && open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (depth_ == 1) {
      auto it = std::find(keys_.begin(), keys_.end(), name);
      wanted_ = it == keys_.end() ? std::nullopt
                                  : std::optional<size_t>(static_cast<size_t>(it - keys_.begin()));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::vector<json> take() { return std::move(values_); }

 private:
  // Only a wanted member's value is copied: the text may hold megabytes of
  // others. A scalar as the whole text is no object.
  template <class MakeValue>
  bool value(MakeValue make) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && wanted_) values_[*wanted_] = make();
    return true;
  }
  bool open(json empty) {
    if (depth_ == 1 && wanted_) values_[*wanted_] = std::move(empty);
    return ++depth_ <= kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::span<const std::string_view> keys_;
  std::vector<json> values_;
  int depth_ = 0;
  std::optional<size_t> wanted_;
};

// RFC 6901 array index: "0" or digits without a leading zero.
std::optional<size_t> array_index(const std::string& token) {
  if (token.empty() || token.size() > 18) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::vector<json>> json_object_members(std::string_view text,
                                                    std::span<const std::string_view> keys) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // as parse_json
  TopLevelMembers handler(keys);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &handler)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return handler.take();
}

const json* json_pointer_get(const json& v, std::string_view pointer) {
  if (pointer.empty()) return &v;
  if (pointer[0] != '/') return nullptr;
  const json* cur = &v;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(
        pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') { token += raw[i]; continue; }
      if (i + 1 >= raw.size()) return nullptr;
      char e = raw[++i];
      if (e == '0') token += '~';
      else if (e == '1') token += '/';
      else return nullptr;
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = array_index(token);
      if (!idx || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}
