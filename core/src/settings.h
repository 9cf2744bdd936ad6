// The settings document (`settings.json`): its complete default form, the
// validation that every document passes before the system stores, serves or
// acts on it, and the rules every module reads out of it (which sources
// exist, whether one is enabled). The adapter host calls these at load, the
// settings commands on every change, and the Codex recovery operations when
// they re-read the file.
#ifndef QUORVANE_CORE_SETTINGS_H_
#define QUORVANE_CORE_SETTINGS_H_

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"
#include "platform.h"

// The built-in sources, in the order every list of them follows.
constexpr std::array<std::string_view, 4> kBuiltinSources = {"codex", "mallowen",
                                                             "zephrin-ide", "codeg"};

// Exactly one of kBuiltinSources, case included.
bool is_builtin_source(std::string_view id);

// Source paths are checked in bytes, before trimming.
constexpr size_t kMaxSourcePathBytes = 2048;

// `home`/.quorvane/settings.json.
fs::path settings_file_path(const fs::path& home);

json default_settings();

// The normalised document (exactly the keys of default_settings, paths
// trimmed, unknown keys dropped) or the message of the first rule that fails.
// The order of the checks decides which message a client sees.
[[nodiscard]] std::expected<json, std::string> normalize_settings(const json& input);

// The text of a settings file: the normalised document, "配置文件无效" for
// text that is not JSON, or the message of normalize_settings.
[[nodiscard]] std::expected<json, std::string> parse_settings_document(std::string_view text);

// The `sources` entry of one source; null when `settings` has none.
const json& source_settings(const json& settings, std::string_view source);
// Whether the source's `enabled` is the JSON boolean true: the settings'
// half of whether a source is monitored (integration_choices.h has the
// other).
bool is_source_enabled_in_settings(const json& settings, std::string_view source);

// `enabled` true and an empty `path`; the `mallowen` entry also has
// `logWatch` true.
json default_source_entry(std::string_view id);

// `auto` or a built-in source id.
bool is_valid_seat(const json& v);

// "HH:MM" as minutes of the day. Exactly 5 bytes; either half may also be
// `+` and one digit, so "+9:05" reads as 545.
[[nodiscard]] std::optional<int> parse_clock_time(const json& v);

#endif  // QUORVANE_CORE_SETTINGS_H_
