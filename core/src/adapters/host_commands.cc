#include "adapters/host_commands.h"

#include <optional>
#include <system_error>
#include <utility>

#include "adapters/codeg.h"
#include "adapters/codex.h"
#include "adapters/custom.h"
#include "codex_read_state.h"
#include "codex_recovery.h"
#include "custom/engine.h"
#include "files.h"
#include "lib.h"
#include "settings.h"
#include "source_roots.h"

namespace {

constexpr std::string_view kUnsupported = "不支持的命令";
constexpr std::string_view kUnknownSource = "未知 Agent 来源";
constexpr std::string_view kInvalidSource = "无效 Agent 来源";
constexpr std::string_view kInvalidSession = "无效会话 ID";
constexpr std::string_view kInvalidRound = "无效轮次 ID";
constexpr std::string_view kPathsFound = "路径可读取；会话状态以监听结果为准";
constexpr std::string_view kPathsMissing = "未找到可读取的数据路径";

// A non-empty text member, else nullopt.
std::optional<std::string> nonempty_text(const json& payload, std::string_view key) {
  const json& v = json_member(payload, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

// Everything the source's adapter kept goes, so the new settings start
// from a clean slate; hub events stay in the log.
void reset_source(AdapterHost& host, std::string_view id) {
  take_source_sessions(host.session_hub, id);
  if (id == "codex") {
    host.codex_sessions.clear();
    host.codex_read_state = new_codex_read_state_watch();
    delete_recovery_file(host.home);
    // codex_hook_count stays: the hooks are still installed and connected.
  } else if (id == "mallowen") {
    host.mallowen_sessions.clear();
    host.mallowen_hook_count = 0;
  } else if (id == "zephrin-ide") {
    host.ide_sessions.clear();
    host.ide_hook_count = 0;
  } else if (id == "codeg") {
    stop_codeg(host);
    // The webhook route and the collector's channel outlive the state.
    std::string url = host.codeg_state.webhook_url;
    CodegEventSink sink = host.codeg_state.event_sink;
    host.codeg_state = new_codeg_state();
    host.codeg_state.event_sink = std::move(sink);
    set_codeg_webhook_url(host, url);
  }
}

std::expected<json, std::string> settings_set(AdapterHost& host, const json& payload) {
  auto next = normalize_settings(payload);
  if (!next) return std::unexpected(next.error());
  if (auto written = write_json_atomic(settings_file_path(host.home), *next); !written)
    return std::unexpected(written.error());
  // Whole entries compare strictly, so any member (a path, a log switch)
  // that changes resets its source; one source is reset completely before
  // the next is looked at.
  for (std::string_view id : kBuiltinSources) {
    const json& wanted = json_member(json_member(*next, "sources"), id);
    const json& current = json_member(json_member(host.settings, "sources"), id);
    if (!json_equal(wanted, current)) reset_source(host, id);
  }
  // Also discards the in-memory Codeg switch-off that stop_codeg made.
  host.settings = *next;
  return std::move(*next);
}

std::expected<json, std::string> settings_check(AdapterHost& host, const json& payload) {
  const json& source_value = json_member(payload, "source");
  if (!source_value.is_string() || !is_builtin_source(source_value.get_ref<const std::string&>()))
    return fail(kUnknownSource);
  const std::string& source = source_value.get_ref<const std::string&>();

  json candidate = host.settings;
  if (!candidate.is_object()) candidate = json::object();
  if (!candidate["sources"].is_object()) candidate["sources"] = json::object();
  if (!candidate["sources"][source].is_object()) candidate["sources"][source] = json::object();
  candidate["sources"][source]["path"] = json_member(payload, "path");

  auto normalised = normalize_settings(candidate);
  if (!normalised) return std::unexpected(normalised.error());

  const std::vector<fs::path> paths =
      existing_data_paths(resolve_source_roots(host.home, *normalised, source), source);
  json texts = json::array();
  // A home folder given in bytes that are not UTF-8 is shown with
  // replacement characters rather than failing the whole check.
  for (const fs::path& path : paths) texts.push_back(sanitize_utf8(path.string()));
  json reply = json::object();
  reply["ok"] = !paths.empty();
  reply["paths"] = std::move(texts);
  reply["detail"] = paths.empty() ? kPathsMissing : kPathsFound;
  return reply;
}

// The hub holds a session under `key` of exactly this source, id and round.
bool matches_session_round(const SessionHub& hub, const std::string& key,
                           const std::string& source, const std::string& session_id,
                           const std::string& round_id) {
  auto it = hub.sessions.find(key);
  if (it == hub.sessions.end()) return false;
  const json& record = it->second;
  return is_json_text(json_member(record, "source"), source) &&
         is_json_text(json_member(record, "sessionId"), session_id) &&
         is_json_text(json_member(record, "roundId"), round_id);
}

json closed_reply(bool closed) {
  json reply = json::object();
  reply["closed"] = closed;
  return reply;
}

std::expected<json, std::string> session_monitor_close(AdapterHost& host, const json& payload) {
  const json& source_value = json_member(payload, "source");
  if (!source_value.is_string()) return fail(kInvalidSource);
  const std::string& source = source_value.get_ref<const std::string&>();
  const bool custom = parse_custom_source(source).has_value();
  if (!is_builtin_source(source) && !custom) return fail(kInvalidSource);
  std::optional<std::string> session_id = nonempty_text(payload, "sessionId");
  if (!session_id) return fail(kInvalidSession);
  std::optional<std::string> round_id = nonempty_text(payload, "roundId");
  if (!round_id) return fail(kInvalidRound);

  const std::string key = session_key(source, *session_id);
  // A request for a round the session has already left closes nothing: the
  // user saw an older state.
  if (!matches_session_round(host.session_hub, key, source, *session_id, *round_id))
    return closed_reply(false);

  if (source == "zephrin-ide") {
    host.ide_sessions.erase(*session_id);
  } else if (source == "mallowen") {
    host.mallowen_sessions.erase(*session_id);
  } else if (source == "codex") {
    auto removed = remove_recovery_round(host.home, host.settings, host.integration_choices,
                                         *session_id, *round_id);
    if (!removed) return std::unexpected(removed.error());
    // The file holds a newer round (a hook process stored it): closing the
    // old one would lose it.
    if (!*removed) return closed_reply(false);
    close_codex_round(host, *session_id, *round_id);
  } else if (custom) {
    drop_engine_session(host.custom_engine, key);
  }

  host.session_hub.sessions.erase(key);
  remove_round_events(host.session_hub, key, *round_id);

  if (source == "codeg" || source == "mallowen") {
    if (host.closed_session_keys.size() >= kMaxClosedSessionKeys)
      host.closed_session_keys.clear();
    host.closed_session_keys.insert(key);
  }
  return closed_reply(true);
}

bool can_list_directory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec;
}

// A folder opens "for reading" on Linux too, yet is no database file; a
// pipe would hold the opening, and the collector with it, for ever.
bool can_open_file_for_reading(const fs::path& path) { return is_readable_regular_file(path); }

}  // namespace

std::vector<fs::path> existing_data_paths(const std::vector<fs::path>& roots,
                                          std::string_view source) {
  std::vector<fs::path> found;
  for (const fs::path& root : roots) {
    bool usable = source == "codeg" ? can_open_file_for_reading(root) : can_list_directory(root);
    if (usable) found.push_back(root);
  }
  return found;
}

std::expected<json, std::string> handle_host_command(AdapterHost& host,
                                                     const std::string& command,
                                                     const json& payload) {
  if (command == "custom_hook") return handle_custom_hook(host, payload);
  if (command == "custom_preview") return handle_custom_preview(payload);
  if (command == "custom_integrations_get") return handle_custom_integrations_get(host);
  if (command == "custom_integrations_set") return handle_custom_integrations_set(host, payload);
  if (command == "settings_set") return settings_set(host, payload);
  if (command == "settings_check") return settings_check(host, payload);
  if (command == "session_monitor_close") return session_monitor_close(host, payload);
  return fail(kUnsupported);
}
