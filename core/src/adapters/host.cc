#include "adapters/host.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "adapters/codex.h"
#include "codex_recovery.h"
#include "files.h"
#include "settings.h"
#include "source_roots.h"

namespace {

constexpr std::string_view kSettingsInvalid = "配置文件无效";
constexpr std::string_view kChoicesInvalid = "接入策略无效";

bool is_builtin_source(std::string_view id) {
  return std::ranges::find(kBuiltinSources, id) != kBuiltinSources.end();
}

std::expected<json, std::string> load_settings(const fs::path& home) {
  const fs::path path = settings_file_path(home);
  // No metadata means a fresh installation: the defaults stay in memory
  // until the user saves, so nothing is written here.
  if (!file_info(path)) return default_settings();
  // A folder standing at the path fails here with the read error.
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  std::optional<json> document = parse_json(*text);
  if (!document) return std::unexpected(std::string(kSettingsInvalid));
  return normalize_settings(*document);
}

std::expected<json, std::string> load_integration_choices(const fs::path& home) {
  auto text = read_file_if_exists(integrations_file_path(home));
  if (!text) return std::unexpected(text.error());
  if (!*text) return json::object();
  std::optional<json> document = parse_json(**text);
  if (!document || !document->is_object())
    return std::unexpected(std::string(kChoicesInvalid));
  for (const auto& [key, value] : document->items()) {
    if (!is_builtin_source(key) || !value.is_boolean())
      return std::unexpected(std::string(kChoicesInvalid));
  }
  return std::move(*document);
}

}  // namespace

fs::path settings_file_path(const fs::path& home) {
  return quorvane_dir(home) / "settings.json";
}

fs::path integrations_file_path(const fs::path& home) {
  return quorvane_dir(home) / "integrations.json";
}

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
  const json& choice = json_member(host.integration_choices, source);
  return choice.is_boolean() ? choice.get<bool>() : true;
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
  std::vector<json> taken;
  for (auto it = hub.sessions.begin(); it != hub.sessions.end();) {
    const json& owner = json_member(it->second, "source");
    if (owner.is_string() && owner.get_ref<const std::string&>() == source) {
      taken.push_back(std::move(it->second));
      it = hub.sessions.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<json> take_codex_sessions(SessionHub& hub) {
  return take_source_sessions(hub, "codex");
}

std::vector<fs::path> host_source_roots(const AdapterHost& host, std::string_view source) {
  return resolve_source_roots(host.home, host.settings, source);
}
