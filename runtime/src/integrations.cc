/*
 * Reports and changes how each built-in source is hooked into its application. Hook sources are
 * judged by scanning the hooks file in every location for entries that `is_own_hook_entry`
 * recognises, while codeg is judged by its webhook status. `handle_integrations_set` stores the
 * user's choice first, then applies or removes the hooks (or syncs the webhook), and replies with
 * the full list from `handle_integrations_get`. `repair_enabled_integrations` re-applies hooks for
 * every monitored hook source whose folder exists and gathers the errors instead of stopping at
 * the first.
 */
#include "integrations.h"

#include <array>
#include <vector>

#include "adapters/codeg.h"
#include "files.h"
#include "hook_files.h"
#include "integration_choices.h"
#include "lib.h"
#include "settings.h"

namespace {

constexpr std::string_view kUnknownSource = "未知接入来源";
constexpr std::string_view kUnknownAction = "未知接入操作";
constexpr std::string_view kCodegDisabled = "请先开启 Codeg 监听，再注册 Webhook";
constexpr std::string_view kNoConfigFolder = "未找到应用配置目录";
constexpr std::string_view kHooksInstalled = "Hooks 已安装";
constexpr std::string_view kHooksPartial = "Hooks 不完整或运行文件缺失，请修复";
constexpr std::string_view kHooksMissing = "Hooks 未安装";
constexpr std::string_view kRepairSeparator = "；";

// Only these sources are repaired; codeg is left out because its webhook goes through
// `sync_codeg_webhook`, not through hook files.
constexpr std::array<std::string_view, 3> kHookSources = {"codex", "mallowen", "zephrin-ide"};

bool any_hook_folder_exists(const std::vector<fs::path>& locations) {
  for (const fs::path& location : locations)
    if (hook_folder_exists(location)) return true;
  return false;
}

// An element of an event's array that is ours: our entry standing alone, or
// a group whose `hooks` array holds one.
bool holds_own_entry(const AdapterHost& host, std::string_view source,
                     const fs::path& hook_file, const json& element) {
  if (is_own_hook_entry(host, source, hook_file, element)) return true;
  const json& entries = json_member(element, "hooks");
  if (!entries.is_array()) return false;
  for (const json& entry : entries)
    if (is_own_hook_entry(host, source, hook_file, entry)) return true;
  return false;
}

struct HookState {
  std::string status;
  std::string message;
};

HookState hook_source_state(const AdapterHost& host, std::string_view source,
                            const std::vector<fs::path>& locations) {
  if (!any_hook_folder_exists(locations))
    return {"unavailable", std::string(kNoConfigFolder)};
  // `total` counts every expected event in every location, and `present` counts those holding at
  // least one own element. `any_own` is set by an own element under any event, even one not in
  // `source_hook_events`. Example: two locations with three events each give total 6; if only one
  // location is complete, present is 3, so the result is partial.
  bool any_own = false;
  size_t total = 0;
  size_t present = 0;
  for (const fs::path& location : locations) {
    auto document = read_hooks_file(location);
    // One unreadable hooks file makes the whole source report `error`; the other locations are not
    // looked at.
    if (!document) return {"error", document.error()};
    const json& hooks = json_member(*document, "hooks");
    if (hooks.is_object()) {
      for (const auto& [event, groups] : hooks.items()) {
        for (const json& element : groups)
          if (holds_own_entry(host, source, location, element)) any_own = true;
      }
    }
    for (std::string_view event : source_hook_events(source)) {
      ++total;
      const json& groups = json_member(hooks, event);
      if (!groups.is_array()) continue;
      for (const json& element : groups) {
        if (holds_own_entry(host, source, location, element)) {
          ++present;
          // One own element per event is enough, so duplicates in an event never push `present`
          // past `total`.
          break;
        }
      }
    }
  }
  // Complete entries are still broken when the executable they call is gone.
  if (present == total && total > 0 && is_runtime_installed(host.home))
    return {"installed", std::string(kHooksInstalled)};
  if (any_own) return {"partial", std::string(kHooksPartial)};
  return {"not_installed", std::string(kHooksMissing)};
}

// Locations are shown to the user; a path that is not valid UTF-8 (only a
// home directory given that way can produce one) is shown with U+FFFD.
json path_texts(const std::vector<fs::path>& paths) {
  json texts = json::array();
  for (const fs::path& path : paths) texts.push_back(sanitize_utf8(path.string()));
  return texts;
}

}  // namespace

json integration_status(AdapterHost& host, std::string_view source) {
  std::vector<fs::path> locations;
  std::string status;
  std::string message;
  if (source == "codeg") {
    locations = host_source_roots(host, "codeg");
    auto webhook = codeg_webhook_status(host);
    if (webhook) {
      status = webhook->first;
      message = webhook->second;
    } else {
      status = "error";
      message = webhook.error();
    }
  } else {
    locations = hook_file_locations(host, source);
    HookState state = hook_source_state(host, source, locations);
    status = std::move(state.status);
    message = std::move(state.message);
  }

  json result = json::object();
  result["automatic"] = is_source_enabled(host, source);
  result["kind"] = source == "codeg" ? "webhook" : "hooks";
  auto last = host.last_hook_at.find(std::string(source));
  // null means no hook event has been recorded for this source since `last_hook_at` began to be
  // kept.
  result["lastEventAt"] = last == host.last_hook_at.end() ? json(nullptr) : json(last->second);
  result["locations"] = path_texts(locations);
  result["message"] = std::move(message);
  result["source"] = std::string(source);
  result["status"] = std::move(status);
  return result;
}

std::optional<std::string> repair_enabled_integrations(AdapterHost& host) {
  std::string failures;
  for (std::string_view source : kHookSources) {
    if (!is_source_monitored(host.settings, host.integration_choices, source)) continue;
    // Without an application folder there is nothing to install into, and it is not counted as a
    // failure.
    if (!any_hook_folder_exists(hook_file_locations(host, source))) continue;
    // `true` means install. Failures are joined with the separator in the order of `kHookSources`.
    if (auto applied = apply_source_hooks(host, source, true); !applied) {
      if (!failures.empty()) failures += kRepairSeparator;
      failures += applied.error();
    }
  }
  if (failures.empty()) return std::nullopt;
  return failures;
}

std::expected<json, std::string> handle_integrations_get(AdapterHost& host) {
  json sources = json::array();
  for (std::string_view source : kBuiltinSources)
    sources.push_back(integration_status(host, source));
  return json{{"sources", std::move(sources)}};
}

std::expected<json, std::string> handle_integrations_set(AdapterHost& host,
                                                         const json& payload) {
  const json& source_value = json_member(payload, "source");
  // `get_ref` is reached only after `is_string` has passed, because `||` short-circuits.
  if (!source_value.is_string() ||
      !is_builtin_source(source_value.get_ref<const std::string&>()))
    return std::unexpected(std::string(kUnknownSource));
  const std::string source = source_value.get<std::string>();

  const json& action_value = json_member(payload, "action");
  // A missing or non-string action becomes "" and is then refused as unknown.
  const std::string action = action_value.is_string() ? action_value.get<std::string>() : "";
  if (action != "install" && action != "uninstall")
    return std::unexpected(std::string(kUnknownAction));
  const bool install = action == "install";

  // This check comes before the choice is stored, so a refused codeg install leaves the stored
  // choice unchanged.
  if (source == "codeg" && install && !is_source_enabled_in_settings(host.settings, "codeg"))
    return std::unexpected(std::string(kCodegDisabled));

  // The choice is stored first: it stands even when the files below cannot
  // be changed, so the next repair or retry works from what the user wants.
  if (auto stored = set_source_enabled(host, source, install); !stored)
    return std::unexpected(stored.error());

  if (source == "codeg") {
    // Register or withdraw now rather than at the next throttled poll.
    host.codeg_state.webhook_synced = false;
    // Clearing `next_sync_at` along with `webhook_synced` lets the sync below go ahead now instead
    // of waiting out the throttle.
    host.codeg_state.next_sync_at.reset();
    auto synced = sync_codeg_webhook(host);
    // A withdrawal that cannot reach Codeg stays pending: the poll retries.
    if (!synced && install) return std::unexpected(synced.error());
  } else if (auto applied = apply_source_hooks(host, source, install); !applied) {
    return std::unexpected(applied.error());
  }
  // The reply carries the status of every built-in source, not only the one that changed, so the
  // caller sees the state after the change.
  return handle_integrations_get(host);
}
