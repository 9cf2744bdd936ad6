/*
 * Validates and normalises the settings document. normalize_settings copies the defaults, checks
 * the version, rebuilds each built-in source entry and copies every default key of each section
 * from the input. It then checks the enumerated options, the seats and the schedule window,
 * returning the message of the first check that fails. Keys the defaults lack are never copied, so
 * the result always has the shape of default_settings. parse_settings_document puts the JSON parse
 * in front of it.
 */
#include "settings.h"

#include <algorithm>
#include <vector>

#include "files.h"
#include "lib.h"

namespace {

constexpr std::string_view kDocumentInvalid = "配置文件无效";
constexpr std::string_view kVersionInvalid = "配置版本无效";
constexpr std::string_view kPathInvalid = "Agent 路径无效";
constexpr std::string_view kSourceInvalid = "Agent 配置无效";
constexpr std::string_view kSectionInvalid = "配置分组或开关无效";
constexpr std::string_view kOptionInvalid = "配置选项无效";
constexpr std::string_view kSeatsInvalid = "工位配置无效";
constexpr std::string_view kScheduleInvalid = "上班时间必须早于下班时间";

// The seats array must hold exactly this many entries; default_settings fills each of them with
// auto.
constexpr size_t kSeatCount = 8;

// Sections in the order they are checked; within one, keys go in byte order.
constexpr std::array<std::string_view, 5> kSections = {"monitor", "scene", "notifications",
                                                       "general", "schedule"};

struct SectionKey {
  std::string_view section;
  std::string_view key;
};

// Keys that older clients never sent: when absent the default stays, but a
// present value (null included) must still be valid.
constexpr std::array<SectionKey, 7> kMayBeMissing = {{
    {"monitor", "avatarStyle"},
    {"monitor", "railVisibleCount"},
    {"scene", "weather"},
    {"scene", "lightning"},
    {"scene", "maxFps"},
    {"scene", "renderResolution"},
    {"scene", "showPerformance"},
}};

// Both section and key must match; any key absent from kMayBeMissing must be present in the input.
bool may_be_missing(std::string_view section, std::string_view key) {
  return std::ranges::any_of(kMayBeMissing, [&](const SectionKey& k) {
    return k.section == section && k.key == key;
  });
}

struct OptionRule {
  SectionKey where;
  std::vector<json> allowed;
};

// Both ends are included: integers(3, 16) yields the 14 values 3 through 16.
std::vector<json> integers(int from, int to) {
  std::vector<json> out;
  for (int i = from; i <= to; ++i) out.emplace_back(i);
  return out;
}

// Checked in this order. Matching is strict: the float 24.0 is no allowed
// `retentionHours` and 3.0 no `railVisibleCount`, while 0.5 is.
const std::vector<OptionRule>& option_rules() {
  // Built once, on the first call, as a function-local static.
  static const std::vector<OptionRule> rules = {
      {{"monitor", "avatarStyle"}, {"animal", "bot"}},
      {{"monitor", "railVisibleCount"}, integers(3, 16)},
      {{"monitor", "retentionHours"}, {0, 0.5, 24, 168}},
      {{"monitor", "assignment"}, {"auto", "fixed"}},
      {{"scene", "light"}, {"day", "night", "auto"}},
      {{"scene", "weather"},
       {"clear", "overcast", "rain", "downpour", "thunderstorm", "wind", "auto"}},
      {{"scene", "speed"}, {1, 2, 4}},
      {{"scene", "maxFps"}, {30, 60}},
      {{"scene", "renderResolution"}, {"native", "balanced", "low"}},
      {{"scene", "defaultView"}, {"all", "program", "device"}},
      {{"general", "mode"}, {"live", "demo"}},
  };
  return rules;
}

// Linux: absolute means rooted at `/`; `~/` stands for the home directory,
// which resolve_source_roots expands.
bool is_accepted_path(std::string_view path) {
  return path.empty() || path.starts_with("~/") || path.starts_with('/');
}

// Rebuilds each built-in entry from scratch, so unknown members and ids outside kBuiltinSources
// are dropped. A non-string path gives kPathInvalid, every later fault gives kSourceInvalid, and
// the first failing source stops the loop.
std::optional<std::string> normalize_sources(const json& input, json& result) {
  for (std::string_view id : kBuiltinSources) {
    const json& entry = source_settings(input, id);
    const json& path = json_member(entry, "path");
    if (!path.is_string()) return std::string(kPathInvalid);
    const std::string& raw = path.get_ref<const std::string&>();
    // Measured before trimming, so surrounding whitespace counts toward the limit.
    if (raw.size() > kMaxSourcePathBytes) return std::string(kSourceInvalid);
    const json& enabled = json_member(entry, "enabled");
    if (!enabled.is_boolean()) return std::string(kSourceInvalid);
    if (raw.find('\0') != std::string::npos) return std::string(kSourceInvalid);
    std::string trimmed = trim_unicode(raw);
    // The trimmed text is both what the path rule judges and what gets stored.
    if (!is_accepted_path(trimmed)) return std::string(kSourceInvalid);

    json normalized = json::object();
    normalized["enabled"] = enabled.get<bool>();
    normalized["path"] = std::move(trimmed);
    // Only this source carries logWatch: a null value becomes true, and a logWatch given for any
    // other source is ignored.
    if (id == "mallowen") {
      const json& log_watch = json_member(entry, "logWatch");
      if (log_watch.is_null()) {
        normalized["logWatch"] = true;
      } else if (log_watch.is_boolean()) {
        normalized["logWatch"] = log_watch.get<bool>();
      } else {
        return std::string(kSourceInvalid);
      }
    }
    // Replaces the default entry in result wholesale.
    result["sources"][std::string(id)] = std::move(normalized);
  }
  return std::nullopt;
}

// Walks the keys of each default section, so input keys the defaults lack are dropped. A value
// that is null, or non-boolean where the default is boolean, fails. Other values are copied
// whatever their type and judged later by options_allowed, seats_valid and the schedule check.
// Example: scene.door given as 0 fails, since its default false is boolean.
bool copy_sections(const json& input, const json& defaults, json& result) {
  for (std::string_view section : kSections) {
    const std::string name(section);
    const json& given = json_member(input, section);
    for (const auto& [key, fallback] : json_member(defaults, section).items()) {
      // A may-be-missing key is skipped only when absent; present as null, it falls through and
      // fails below.
      if (may_be_missing(section, key) && !(given.is_object() && given.contains(key)))
        continue;
      const json& v = json_member(given, key);
      if (v.is_null() || (fallback.is_boolean() && !v.is_boolean())) return false;
      result[name][key] = v;
    }
  }
  return true;
}

// Reads the merged result, so a may-be-missing key the input left out is judged as its default,
// which every rule allows.
bool options_allowed(const json& result) {
  for (const OptionRule& rule : option_rules()) {
    const json& v = json_member(json_member(result, rule.where.section), rule.where.key);
    if (std::ranges::none_of(rule.allowed, [&](const json& a) { return json_equal(v, a); }))
      return false;
  }
  return true;
}

bool seats_valid(const json& seats) {
  return seats.is_array() && seats.size() == kSeatCount &&
         std::ranges::all_of(seats, [](const json& s) { return is_valid_seat(s); });
}

// Two bytes as an unsigned number: two digits, or `+` and one digit.
std::optional<int> parse_two_digits(char a, char b) {
  // The second byte is checked first: '+9' gives 9, '09' gives 9, '9+' gives nullopt.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(b)) return std::nullopt;
  if (a == '+') return b - '0';
  if (!digit(a)) return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

bool is_builtin_source(std::string_view id) {
  return std::ranges::find(kBuiltinSources, id) != kBuiltinSources.end();
}

fs::path settings_file_path(const fs::path& home) { return quorvane_dir(home) / "settings.json"; }

// Text that is not JSON fails with kDocumentInvalid before any rule runs.
std::expected<json, std::string> parse_settings_document(std::string_view text) {
  std::optional<json> document = parse_json(text);
  if (!document) return fail(kDocumentInvalid);
  return normalize_settings(*document);
}

const json& source_settings(const json& settings, std::string_view source) {
  return json_member(json_member(settings, "sources"), source);
}

bool is_source_enabled_in_settings(const json& settings, std::string_view source) {
  return is_json_true(json_member(source_settings(settings, source), "enabled"));
}

json default_source_entry(std::string_view id) {
  json entry = json::object();
  entry["enabled"] = true;
  entry["path"] = "";
  if (id == "mallowen") entry["logWatch"] = true;
  return entry;
}

// Every default passes normalize_settings: version 1, values drawn from each option rule, eight
// auto seats, and 09:00 before 18:00.
json default_settings() {
  json sources = json::object();
  for (std::string_view id : kBuiltinSources)
    sources[std::string(id)] = default_source_entry(id);

  json seats = json::array();
  for (size_t i = 0; i < kSeatCount; ++i) seats.push_back("auto");

  json monitor = json::object();
  monitor["avatarStyle"] = "animal";
  monitor["railVisibleCount"] = 8;
  monitor["autoDiscover"] = true;
  monitor["retentionHours"] = 0.5;
  monitor["assignment"] = "auto";
  monitor["seats"] = std::move(seats);

  json scene = json::object();
  scene["light"] = "day";
  scene["weather"] = "clear";
  scene["lightning"] = true;
  scene["door"] = false;
  scene["ceiling"] = false;
  scene["playing"] = true;
  scene["speed"] = 1;
  scene["maxFps"] = 60;
  scene["renderResolution"] = "native";
  scene["showPerformance"] = false;
  scene["reducedMotion"] = false;
  scene["defaultView"] = "program";

  json notifications = json::object();
  notifications["desktop"] = false;
  notifications["wait"] = true;
  notifications["error"] = true;
  notifications["done"] = true;
  notifications["sound"] = false;

  json general = json::object();
  general["mode"] = "live";
  general["rememberView"] = true;

  json schedule = json::object();
  schedule["enabled"] = false;
  schedule["start"] = "09:00";
  schedule["end"] = "18:00";
  schedule["deferBusy"] = true;

  json doc = json::object();
  doc["version"] = 1;
  doc["sources"] = std::move(sources);
  doc["monitor"] = std::move(monitor);
  doc["scene"] = std::move(scene);
  doc["notifications"] = std::move(notifications);
  doc["general"] = std::move(general);
  doc["schedule"] = std::move(schedule);
  return doc;
}

bool is_valid_seat(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // Case matters here, as in is_builtin_source.
  return s == "auto" || is_builtin_source(s);
}

std::optional<int> parse_clock_time(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Length 5 with the colon third: '9:05' is refused, '+9:05' accepted.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  std::optional<int> hours = parse_two_digits(s[0], s[1]);
  std::optional<int> minutes = parse_two_digits(s[3], s[4]);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // '23:59' gives 1439; '24:00' and '12:60' fail the range check above.
  return *hours * 60 + *minutes;
}

std::expected<json, std::string> normalize_settings(const json& input) {
  const json defaults = default_settings();
  // Starting from the defaults is what lets an absent may-be-missing key keep its default value.
  json result = defaults;

  // The version is checked before anything else, so a wrong version hides every other fault.
  if (json_i64(json_member(input, "version")) != 1) return fail(kVersionInvalid);

  if (auto message = normalize_sources(input, result)) return fail(*message);

  if (!copy_sections(input, defaults, result)) return fail(kSectionInvalid);

  if (!options_allowed(result)) return fail(kOptionInvalid);

  if (!seats_valid(result["monitor"]["seats"])) return fail(kSeatsInvalid);

  // Checked even while the schedule is off, so switching it on later can
  // never meet a stored window that is empty or inverted.
  std::optional<int> start = parse_clock_time(result["schedule"]["start"]);
  std::optional<int> end = parse_clock_time(result["schedule"]["end"]);
  // Equal times fail too, and a window over midnight such as 22:00 to 06:00 (1320 and 360 minutes)
  // is refused.
  if (!start || !end || *start >= *end) return fail(kScheduleInvalid);

  return result;
}
