// The settings document (`settings.json`): its complete default form and the
// validation that every document passes before the system stores, serves or
// acts on it. The adapter host calls these at load, the settings commands on
// every change, and the Codex recovery operations when they re-read the file.
#ifndef QUORVANE_CORE_SETTINGS_H_
#define QUORVANE_CORE_SETTINGS_H_

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

// The built-in sources, in the order every list of them follows.
constexpr std::array<std::string_view, 4> kBuiltinSources = {"codex", "mallowen",
                                                             "zephrin-ide", "codeg"};

// Source paths are checked in bytes, before trimming.
constexpr size_t kMaxSourcePathBytes = 2048;

json default_settings();

// The normalised document (exactly the keys of default_settings, paths
// trimmed, unknown keys dropped) or the message of the first rule that fails.
// The order of the checks decides which message a client sees.
std::expected<json, std::string> normalize_settings(const json& input);

// `enabled` true and an empty `path`; the `mallowen` entry also has
// `logWatch` true.
json default_source_entry(std::string_view id);

// `auto` or a built-in source id.
bool is_valid_seat(const json& v);

// "HH:MM" as minutes of the day. Exactly 5 bytes; either half may also be
// `+` and one digit, so "+9:05" reads as 545.
std::optional<int> parse_clock_time(const json& v);

#endif  // QUORVANE_CORE_SETTINGS_H_
