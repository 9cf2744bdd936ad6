#include "adapters/host.h"

#include <utility>

#include "adapters/codex.h"
#include "codex_recovery.h"
#include "files.h"
#include "integration_choices.h"
#include "lib.h"
#include "settings.h"
#include "source_roots.h"

namespace {

std::expected<json, std::string> load_settings(const fs::path& home) {
  const fs::path path = settings_file_path(home);
  // No metadata means a fresh installation: the defaults stay in memory
  // until the user saves, so nothing is written here.
  if (!file_info(path)) return default_settings();
  // A folder standing at the path fails here with the read error.
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_settings_document(*text);
}

std::expected<json, std::string> load_integration_choices(const fs::path& home) {
  auto text = read_file_if_exists(integrations_file_path(home));
  if (!text) return std::unexpected(text.error());
  if (!*text) return json::object();
  auto choices = parse_integration_choices(**text);
  if (!choices) return choices;
  // Choices are made for built-in sources only.
  for (const auto& [key, value] : choices->items())
    if (!is_builtin_source(key)) return fail(kChoicesInvalid);
  return choices;
}

}  // namespace

std::expected<AdapterHost, std::string> load_adapter_host(const fs::path& home) {
  auto settings = load_settings(home);
  if (!settings) return std::unexpected(settings.error());
  auto choices = load_integration_choices(home);
  if (!choices) return std::unexpected(choices.error());

  AdapterHost host;
  host.home = home;
  host.settings = std::move(*settings);
  host.integration_choices = std::move(*choices);
  host.session_hub = create_session_hub();
  host.custom_store = load_custom_store(home);
  host.custom_engine = CustomEngine{};
  host.codeg_state = new_codeg_state();
  host.mallowen_log_watch = MallowenApprovalLogWatch{};
  host.codex_read_state = new_codex_read_state_watch();
  // Handles its own failures (no file, a refused operation, bad entries):
  // a damaged recovery file must not keep the service from starting.
  restore_recovered_codex_sessions(host);
  return host;
}

bool is_source_enabled(const AdapterHost& host, std::string_view source) {
  return is_choice_on(host.integration_choices, source);
}

std::expected<void, std::string> set_source_enabled(AdapterHost& host,
                                                    const std::string& source,
                                                    bool enabled) {
  json choices = host.integration_choices.is_object() ? host.integration_choices
                                                      : json::object();
  choices[source] = enabled;
  // The file first: a choice that could not be stored must not take effect,
  // or the next start would silently undo it.
  if (auto written = write_json_atomic(integrations_file_path(host.home), choices); !written)
    return written;
  host.integration_choices = std::move(choices);

  if (source == "codex" && !enabled) {
    delete_recovery_file(host.home);
    take_codex_sessions(host.session_hub);
    host.codex_sessions.clear();
  }
  return {};
}

std::vector<json> take_source_sessions(SessionHub& hub, std::string_view source) {
  std::vector<std::string> keys;
  for (const auto& [key, record] : hub.sessions)
    if (is_json_text(json_member(record, "source"), source)) keys.push_back(key);
  std::vector<json> taken;
  for (const std::string& key : keys) taken.push_back(*hub.sessions.take(key));
  return taken;
}

std::vector<json> take_codex_sessions(SessionHub& hub) {
  return take_source_sessions(hub, "codex");
}

std::vector<fs::path> host_source_roots(const AdapterHost& host, std::string_view source) {
  return resolve_source_roots(host.home, host.settings, source);
}
