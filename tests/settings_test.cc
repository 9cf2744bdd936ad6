/*
 * Tests `normalize_settings`, which either refuses a settings document with one message or returns
 * it rebuilt in the shape of `default_settings()`. Each table case starts from the text-parsed
 * defaults and applies JSON Pointer edits. Refusal cases pin which rule reports first when several
 * are broken. Acceptance cases check one member, that the key layout matches the defaults, and
 * that normalizing the output again leaves it unchanged. `parse_clock_time` and `is_valid_seat`
 * are also tested directly.
 */
#include "settings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"

namespace {

// Expected refusal messages, one per rule group. They are compared exactly against
// `result.error()`, so they must match the text `normalize_settings` returns byte for byte.
constexpr std::string_view kVersion = "配置版本无效";
constexpr std::string_view kPath = "Agent 路径无效";
constexpr std::string_view kAgent = "Agent 配置无效";
constexpr std::string_view kGroup = "配置分组或开关无效";
constexpr std::string_view kOption = "配置选项无效";
constexpr std::string_view kSeats = "工位配置无效";
constexpr std::string_view kSchedule = "上班时间必须早于下班时间";

// The defaults as a client sends them: parsed text, so integers arrive
// unsigned rather than as the signed values C++ builds.
json client_defaults() { return *parse_json(dump_compact(default_settings())); }

// Sets the member at `pointer`, or removes it when there is no value.
struct Edit {
  // JSON Pointer syntax, e.g. "/monitor/seats/3".
  std::string pointer;
  // nullopt means erase the member rather than set it.
  std::optional<json> value;
};
Edit set(std::string pointer, json value) { return {std::move(pointer), std::move(value)}; }
Edit drop(std::string pointer) { return {std::move(pointer), std::nullopt}; }

// Applies edits in order to a fresh copy of the client defaults, so later edits see the effect of
// earlier ones.
json edited(const std::vector<Edit>& edits) {
  json doc = client_defaults();
  for (const Edit& e : edits) {
    // A pointer that does not start with '/' makes this constructor throw, failing the test
    // instead of a case.
    json::json_pointer ptr(e.pointer);
    if (e.value) {
      // Pointer assignment creates missing members, which is how cases add unknown keys such as
      // "/theme" or "/sources/vscode".
      doc[ptr] = *e.value;
    } else {
      // Erases the last reference token from its parent as a key, so drops are used here only on
      // object members.
      doc[ptr.parent_pointer()].erase(ptr.back());
    }
  }
  return doc;
}

// Wraps the seat list in a JSON array, e.g. seven "auto" entries for the too-short case.
json seats_of(std::vector<json> seats) { return json(std::move(seats)); }

// Same object keys at every level (array and scalar contents not compared).
bool same_keys(const json& a, const json& b) {
  if (!a.is_object() || !b.is_object()) return a.is_object() == b.is_object();
  // Equal sizes plus every key of `a` being found in `b` means the key sets are identical, since
  // object keys are unique.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a.items()) {
    if (!b.contains(key) || !same_keys(value, b[key])) return false;
  }
  return true;
}

// "/a" plus these 2046 spaces is exactly 2048 bytes, the longest accepted path before trimming.
// One more space makes 2049, which is refused even though the trimmed path is only two bytes.
const std::string kSpaces2046(2046, ' ');

// `default_source_entry` must return the same per-entry defaults as the full document, including
// "logWatch", which only mallowen carries.
TEST(Settings, DefaultDocumentHoldsTheDocumentedValues) {
  const json expected = *parse_json(R"({
    "version": 1,
    "sources": {
      "codex": {"enabled": true, "path": ""},
      "mallowen": {"enabled": true, "path": "", "logWatch": true},
      "zephrin-ide": {"enabled": true, "path": ""},
      "codeg": {"enabled": true, "path": ""}},
    "monitor": {"avatarStyle": "animal", "railVisibleCount": 8, "autoDiscover": true,
      "retentionHours": 0.5, "assignment": "auto",
      "seats": ["auto", "auto", "auto", "auto", "auto", "auto", "auto", "auto"]},
    "scene": {"light": "day", "weather": "clear", "lightning": true, "door": false,
      "ceiling": false, "playing": true, "speed": 1, "maxFps": 60,
      "renderResolution": "native", "showPerformance": false, "reducedMotion": false,
      "defaultView": "program"},
    "notifications": {"desktop": false, "wait": true, "error": true, "done": true,
      "sound": false},
    "general": {"mode": "live", "rememberView": true},
    "schedule": {"enabled": false, "start": "09:00", "end": "18:00", "deferBusy": true}
  })");
  EXPECT_TRUE(json_equal(default_settings(), expected)) << dump_compact(default_settings());
  EXPECT_TRUE(json_equal(default_source_entry("mallowen"), expected["sources"]["mallowen"]));
  EXPECT_TRUE(json_equal(default_source_entry("codex"), expected["sources"]["codex"]));
}

TEST(Settings, DefaultsPassUnchanged) {
  // Both the defaults built in C++ and the text-parsed ones, whose integers arrive unsigned, must
  // normalize to the very same document.
  for (const json& input : {default_settings(), client_defaults()}) {
    auto result = normalize_settings(input);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(json_equal(*result, default_settings())) << dump_compact(*result);
  }
}

// Each case breaks one rule and may also break rules checked later. The expected message therefore
// shows the order: version, then each source entry in turn, then sections and booleans, then
// options, then seats, then schedule.
TEST(Settings, RefusesWithTheFirstFailingRule) {
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::string_view message;
  };
  // Within the sources the cases show a per-entry walk: a missing or non-string path reports the
  // path message before that entry's other faults. A bad codex entry reports before a missing
  // codeg entry, and a missing zephrin-ide path reports before a bad codeg value.
  const std::vector<Case> cases = {
      {"version 2", {set("/version", 2)}, kVersion},
      {"version as text", {set("/version", "1")}, kVersion},
      {"version as float", {set("/version", 1.0)}, kVersion},
      {"version absent", {drop("/version")}, kVersion},
      {"version before all else", {set("/version", 2), drop("/sources"), drop("/scene")},
       kVersion},

      {"no sources", {drop("/sources")}, kPath},
      {"sources not an object", {set("/sources", json::array())}, kPath},
      {"one entry missing", {drop("/sources/codeg")}, kPath},
      {"path a number", {set("/sources/mallowen/path", 5)}, kPath},
      {"path null", {set("/sources/codex/path", nullptr)}, kPath},
      {"path before enabled",
       {set("/sources/codex/path", 5), set("/sources/codex/enabled", "true")}, kPath},
      {"entries in fixed order: zephrin-ide before codeg",
       {drop("/sources/zephrin-ide/path"), set("/sources/codeg/enabled", 1)}, kPath},

      {"path 2049 bytes", {set("/sources/codex/path", std::string("/").append(2048, 'a'))}, kAgent},
      {"path 2049 bytes in 1025 characters",
       {set("/sources/codex/path", [] {
          // One slash plus 1024 two-byte sequences gives 1 + 2048 = 2049 bytes in 1025 characters.
          // The limit is in bytes, so this is refused.
          std::string p = "/";
          for (int i = 0; i < 1024; ++i) p += "\xc3\xa9";
          return p;
        }())},
       kAgent},
      {"limit counts bytes before trimming",
       {set("/sources/codex/path", "/a" + kSpaces2046 + " ")}, kAgent},
      {"enabled as text", {set("/sources/codex/enabled", "true")}, kAgent},
      {"enabled absent", {drop("/sources/codeg/enabled")}, kAgent},
      {"NUL byte", {set("/sources/codex/path", std::string("/opt/\0x", 7))}, kAgent},
      {"relative folder", {set("/sources/codex/path", "projects/codex")}, kAgent},
      {"tilde without slash", {set("/sources/codex/path", "~")}, kAgent},
      {"other user's home", {set("/sources/codex/path", "~bob/.codex")}, kAgent},
      {"drive letter is relative here", {set("/sources/codex/path", "C:/Users/me")}, kAgent},
      {"backslash share is relative here", {set("/sources/codex/path", "\\\\srv\\share")},
       kAgent},
      {"logWatch as text", {set("/sources/mallowen/logWatch", "true")}, kAgent},
      {"bad codex entry before missing codeg entry",
       {set("/sources/codex/enabled", "true"), drop("/sources/codeg")}, kAgent},
      {"sources before sections", {set("/sources/codex/path", "rel"), drop("/scene")}, kAgent},

      {"lightning null", {set("/scene/lightning", nullptr)}, kGroup},
      {"weather null", {set("/scene/weather", nullptr)}, kGroup},
      {"door absent", {drop("/scene/door")}, kGroup},
      {"boolean given as 1", {set("/notifications/wait", 1)}, kGroup},
      {"boolean given as text", {set("/general/rememberView", "true")}, kGroup},
      {"section absent", {drop("/monitor")}, kGroup},
      {"section not an object", {set("/schedule", "x")}, kGroup},
      {"start null", {set("/schedule/start", nullptr)}, kGroup},
      {"sections before options",
       {drop("/schedule/deferBusy"), set("/monitor/railVisibleCount", 17)}, kGroup},

      {"avatarStyle", {set("/monitor/avatarStyle", "cat")}, kOption},
      {"railVisibleCount 17", {set("/monitor/railVisibleCount", 17)}, kOption},
      {"railVisibleCount 2", {set("/monitor/railVisibleCount", 2)}, kOption},
      {"railVisibleCount 3.0", {set("/monitor/railVisibleCount", 3.0)}, kOption},
      {"railVisibleCount as text", {set("/monitor/railVisibleCount", "8")}, kOption},
      {"retentionHours 24.0", {set("/monitor/retentionHours", 24.0)}, kOption},
      {"retentionHours 0.0", {set("/monitor/retentionHours", 0.0)}, kOption},
      {"retentionHours 1", {set("/monitor/retentionHours", 1)}, kOption},
      {"assignment", {set("/monitor/assignment", "manual")}, kOption},
      {"light", {set("/scene/light", "dusk")}, kOption},
      {"weather", {set("/scene/weather", "snow")}, kOption},
      {"speed 3", {set("/scene/speed", 3)}, kOption},
      {"speed 2.0", {set("/scene/speed", 2.0)}, kOption},
      {"maxFps", {set("/scene/maxFps", 120)}, kOption},
      {"renderResolution", {set("/scene/renderResolution", "high")}, kOption},
      {"defaultView", {set("/scene/defaultView", "desk")}, kOption},
      {"mode", {set("/general/mode", "test")}, kOption},
      {"options before seats",
       {set("/general/mode", "test"), set("/monitor/seats", json::array())}, kOption},

      {"7 seats", {set("/monitor/seats", seats_of(std::vector<json>(7, "auto")))}, kSeats},
      {"9 seats", {set("/monitor/seats", seats_of(std::vector<json>(9, "codex")))}, kSeats},
      {"client label as seat", {set("/monitor/seats/3", "vscode")}, kSeats},
      {"number as seat", {set("/monitor/seats/0", 1)}, kSeats},
      {"seats not an array", {set("/monitor/seats", "auto")}, kSeats},
      {"seats before schedule",
       {set("/monitor/seats/0", "vscode"), set("/schedule/start", "18:00")}, kSeats},

      {"start equals end", {set("/schedule/start", "18:00")}, kSchedule},
      {"start after end", {set("/schedule/start", "19:00")}, kSchedule},
      {"one-digit hour", {set("/schedule/start", "9:00")}, kSchedule},
      {"end 24:00", {set("/schedule/end", "24:00")}, kSchedule},
      {"minute 60", {set("/schedule/start", "08:60")}, kSchedule},
      {"start as minutes", {set("/schedule/start", 540)}, kSchedule},
      {"checked while disabled too",
       {set("/schedule/enabled", false), set("/schedule/end", "06:00")}, kSchedule},
  };
  // SCOPED_TRACE attaches the case name to any failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = normalize_settings(edited(c.edits));
    // The streamed dump runs only when the assertion fails, which is exactly when `result` holds a
    // value.
    ASSERT_FALSE(result.has_value()) << dump_compact(*result);
    EXPECT_EQ(result.error(), c.message);
  }
}

// Version is checked first, so any non-object input (null, array, string, number) reports the
// version message.
TEST(Settings, NonObjectInputFailsOnVersion) {
  for (const json& input : {json(nullptr), json::array({1}), json("x"), json(1)}) {
    auto result = normalize_settings(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kVersion);
  }
}

// Covers trimming of ASCII and Unicode spaces, defaults filled in for absent or null optional
// members, and unknown keys dropped at every level. Range edges are covered too: railVisibleCount
// 3–16, retentionHours 0–24 as integers while 0.0 and 24.0 are refused above, and speed 4.
TEST(Settings, AcceptsAndNormalises) {
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::string pointer;
    std::optional<json> expected;  // nullopt: the member must be gone
  };
  // 1 + 2047 = 2048 bytes, the largest path length accepted.
  const std::string max_path = "/" + std::string(2047, 'a');
  // "+8:00" passes because `parse_clock_time` accepts a plus in a two-character field, and the
  // string is stored as given rather than rewritten.
  const std::vector<Case> cases = {
      {"path trimmed", {set("/sources/codex/path", " \t/opt/codex \n")}, "/sources/codex/path",
       "/opt/codex"},
      {"Unicode spaces trimmed",
       {set("/sources/codex/path", "\xe3\x80\x80~/codex\xc2\xa0")}, "/sources/codex/path",
       "~/codex"},
      {"only spaces become empty", {set("/sources/codeg/path", "   ")}, "/sources/codeg/path",
       ""},
      {"home-relative path", {set("/sources/mallowen/path", "~/x y")},
       "/sources/mallowen/path", "~/x y"},
      {"2048 bytes", {set("/sources/codex/path", max_path)}, "/sources/codex/path", max_path},
      {"2048 bytes with trailing spaces", {set("/sources/codex/path", "/a" + kSpaces2046)},
       "/sources/codex/path", "/a"},
      {"enabled false", {set("/sources/codeg/enabled", false)}, "/sources/codeg/enabled",
       false},
      {"logWatch absent", {drop("/sources/mallowen/logWatch")}, "/sources/mallowen/logWatch",
       true},
      {"logWatch null", {set("/sources/mallowen/logWatch", nullptr)},
       "/sources/mallowen/logWatch", true},
      {"logWatch false", {set("/sources/mallowen/logWatch", false)},
       "/sources/mallowen/logWatch", false},
      {"logWatch only for mallowen", {set("/sources/codex/logWatch", "junk")},
       "/sources/codex/logWatch", std::nullopt},
      {"extra source dropped", {set("/sources/vscode", default_source_entry("codex"))},
       "/sources/vscode", std::nullopt},
      {"extra entry key dropped", {set("/sources/codex/extra", 1)}, "/sources/codex/extra",
       std::nullopt},
      {"extra section key dropped", {set("/scene/extra", 1)}, "/scene/extra", std::nullopt},
      {"extra top-level key dropped", {set("/theme", "dark")}, "/theme", std::nullopt},
      {"lightning absent keeps default", {drop("/scene/lightning")}, "/scene/lightning", true},
      {"every optional key absent",
       {drop("/monitor/avatarStyle"), drop("/monitor/railVisibleCount"), drop("/scene/weather"),
        drop("/scene/lightning"), drop("/scene/maxFps"), drop("/scene/renderResolution"),
        drop("/scene/showPerformance")},
       "/monitor/railVisibleCount", 8},
      {"railVisibleCount 16", {set("/monitor/railVisibleCount", 16)},
       "/monitor/railVisibleCount", 16},
      {"railVisibleCount 3", {set("/monitor/railVisibleCount", 3)}, "/monitor/railVisibleCount",
       3},
      {"retentionHours 24", {set("/monitor/retentionHours", 24)}, "/monitor/retentionHours",
       24},
      {"retentionHours 0", {set("/monitor/retentionHours", 0)}, "/monitor/retentionHours", 0},
      {"speed 4", {set("/scene/speed", 4)}, "/scene/speed", 4},
      {"maxFps 30", {set("/scene/maxFps", 30)}, "/scene/maxFps", 30},
      {"weather auto", {set("/scene/weather", "auto")}, "/scene/weather", "auto"},
      {"seats of sources",
       {set("/monitor/seats/0", "codex"), set("/monitor/seats/7", "zephrin-ide")},
       "/monitor/seats/7", "zephrin-ide"},
      {"whole day", {set("/schedule/start", "00:00"), set("/schedule/end", "23:59")},
       "/schedule/end", "23:59"},
      {"one minute apart", {set("/schedule/start", "08:59"), set("/schedule/end", "09:00")},
       "/schedule/start", "08:59"},
      {"plus-digit hour stored as given", {set("/schedule/start", "+8:00")}, "/schedule/start",
       "+8:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = normalize_settings(edited(c.edits));
    ASSERT_TRUE(result.has_value()) << result.error();
    // However the input was edited, the output keeps exactly the default key layout, neither
    // missing nor adding members.
    EXPECT_TRUE(same_keys(*result, default_settings())) << dump_compact(*result);
    // A null result means the member is absent, which is what nullopt expectations require.
    const json* got = json_pointer_get(*result, c.pointer);
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(json_equal(*got, *c.expected)) << dump_compact(*got);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // A stored document is read back through the same rules.
    auto again = normalize_settings(*result);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Normalizing a normalized document must return it unchanged, so reading back stored settings
    // cannot drift.
    EXPECT_TRUE(json_equal(*again, *result));
  }
}

// A clock time is a string of two characters, a colon and two characters, with hour 0–23 and
// minute 0–59. It maps to minutes since midnight, e.g. "09:00" gives 9×60 = 540 and "23:59" gives
// 1439. A field may be a plus and one digit, so "+9:05" and "09:+5" both give 545. Minus signs, a
// space, a trailing plus, wrong field widths, other separators and non-strings give nullopt.
TEST(Settings, ClockTimes) {
  const std::vector<std::pair<json, std::optional<int>>> cases = {
      {"09:00", 540},          {"00:00", 0},
      {"23:59", 1439},         {"+9:05", 545},
      {"09:+5", 545},          {"24:00", std::nullopt},
      {"12:60", std::nullopt}, {"9:00", std::nullopt},
      {"009:00", std::nullopt}, {"09.00", std::nullopt},
      {"-1:00", std::nullopt}, {"++:00", std::nullopt},
      {" 9:00", std::nullopt}, {"9+:00", std::nullopt},
      {"", std::nullopt},      {540, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(parse_clock_time(input), expected) << dump_compact(input);
  }
}

// A valid seat is the string "auto" or one of `kBuiltinSources`, matched case-sensitively. Other
// labels, the empty string, null and numbers are refused.
TEST(Settings, Seats) {
  for (std::string_view id : kBuiltinSources) EXPECT_TRUE(is_valid_seat(json(id)));
  EXPECT_TRUE(is_valid_seat("auto"));
  for (const json& bad : {json("vscode"), json("Codex"), json(""), json(nullptr), json(0)})
    EXPECT_FALSE(is_valid_seat(bad)) << dump_compact(bad);
}

}  // namespace
