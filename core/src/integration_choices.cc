/*
 * Finds, parses and reads the user's per-source integration choices. A parsed document must be an
 * object whose values are all booleans, and a source counts as off only when its member is
 * literally false.
 */
#include "integration_choices.h"

#include <optional>

#include "files.h"
#include "lib.h"
#include "settings.h"

fs::path integrations_file_path(const fs::path& home) {
  return quorvane_dir(home) / "integrations.json";
}

std::expected<json, std::string> parse_integration_choices(std::string_view text) {
  std::optional<json> document = parse_json(text);
  if (!document || !document->is_object()) return fail(kChoicesInvalid);
  for (const json& value : *document)
    if (!value.is_boolean()) return fail(kChoicesInvalid);
  return std::move(*document);
}

bool is_choice_on(const json& choices, std::string_view source) {
  const json& choice = json_member(choices, source);
  // Absent, null, true or any non-boolean member all count as on.
  return !(choice.is_boolean() && !choice.get<bool>());
}

bool is_source_monitored(const json& settings, const json& choices, std::string_view source) {
  // Both must hold, so a source disabled in the settings stays off even when its choice is true.
  return is_source_enabled_in_settings(settings, source) && is_choice_on(choices, source);
}
