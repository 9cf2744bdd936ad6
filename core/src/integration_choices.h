// The user's integration choices (`integrations.json`): per built-in source,
// whether the system monitors it automatically. Only an explicit JSON false
// switches a source off; a fresh installation has no file, which means all
// on. Together with the source's `enabled` in the settings it decides
// whether a source is monitored at all.
//
// Callers: the adapter host (loading, the choice commands), hook routing,
// the Codex recovery operations, which re-read the file under their lock,
// the Codeg adapter and the integrations commands.
#ifndef QUORVANE_CORE_INTEGRATION_CHOICES_H_
#define QUORVANE_CORE_INTEGRATION_CHOICES_H_

#include <expected>
#include <string>
#include <string_view>

#include "json_util.h"
#include "platform.h"

// The message of a choices document that cannot be used.
constexpr std::string_view kChoicesInvalid = "接入策略无效";

// `home`/.quorvane/integrations.json.
fs::path integrations_file_path(const fs::path& home);

// The choices in a file's text: an object whose every value is a JSON
// boolean, else "接入策略无效". Member names are not examined here; the
// host's loader also refuses names that are no built-in source.
[[nodiscard]] std::expected<json, std::string> parse_integration_choices(std::string_view text);

// False only when the source's choice is the JSON boolean false; absent,
// null or any other value counts as on.
bool is_choice_on(const json& choices, std::string_view source);

// The source's `enabled` is true in the settings and its choice is not
// false: Codeg monitoring, the Codex recovery file and the Codeg webhook
// route act only while this holds.
bool is_source_monitored(const json& settings, const json& choices, std::string_view source);

#endif  // QUORVANE_CORE_INTEGRATION_CHOICES_H_
