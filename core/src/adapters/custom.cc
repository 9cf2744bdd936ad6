/*
 * Serves the custom integrations' collector commands on the host thread. A hook payload names an
 * integration; after the store lookup, the enabled check and the size limit, the engine decides
 * events from that integration's template and the hub applies them. Only when the hub takes every
 * event does the engine commit its decision, so the two keep the same rounds. Every hook, accepted
 * or refused, leaves a diagnostic in a bounded ring, and one that reached the engine also updates
 * the activity times. Management actions change the store first, then reconcile engine states, hub
 * sessions and source statuses, and a successful action answers with the full integrations view.
 */
#include "adapters/custom.h"

#include <limits>
#include <utility>

#include "adapters/host.h"
#include "custom/engine.h"
#include "custom/store.h"
#include "custom/template.h"
#include "files.h"
#include "hub.h"
#include "lib.h"
#include "settings.h"

namespace {

// Detail texts for replies and source statuses; the machine-readable reason codes travel beside
// them, separately.
constexpr std::string_view kUnregistered = "未注册的自定义来源";
constexpr std::string_view kIntegrationDisabled = "该自定义来源已停用";
constexpr std::string_view kPayloadTooLarge = "载荷超过 1 MiB 上限";
constexpr std::string_view kUnknownAction = "未知的自定义接入操作";
constexpr std::string_view kUnknownIntegration = "未知的自定义来源";
constexpr std::string_view kStatusWaiting = "等待自定义 Hook 事件";
constexpr std::string_view kStatusDisabled = "已停用";
constexpr std::string_view kStaleEvent = "事件时间早于会话的最新事件，已忽略";

void record_diagnostic(AdapterHost& host, json diagnostic) {
  // A while rather than an if, so even a deque that somehow holds more than the cap is trimmed;
  // after the push it holds at most kMaxCustomDiagnostics (50) entries, with the oldest leaving
  // first.
  while (host.custom_diagnostics.size() >= kMaxCustomDiagnostics)
    host.custom_diagnostics.pop_front();
  host.custom_diagnostics.push_back(std::move(diagnostic));
}

json make_diagnostic(uint64_t at, std::string source, json event, std::string_view outcome,
                     std::string_view reason, std::string_view detail) {
  // The detail is cut to kMaxReplyDetailChars, so each ring entry is bounded in size as well as
  // the ring in count.
  return {{"at", at},
          {"source", std::move(source)},
          {"event", std::move(event)},
          {"outcome", outcome},
          {"reason", reason},
          {"detail", truncate_chars(detail, kMaxReplyDetailChars)}};
}

// An accepted outcome whose hub event the hub dropped. While the engine and
// the hub move together, their rounds agree, so the hub's only reason left
// is time: the event is older than the session's last one (a new round's
// start stamped before it, a tool clock running behind).
EngineOutcome not_applied_outcome(EngineOutcome accepted) {
  // The mapped event, session and round are kept so that the reply and the diagnostic still show
  // what was decided, while the kind and the reason say it was ignored.
  EngineOutcome out = ignored_outcome(accepted.action, "stale_event", std::string(kStaleEvent));
  out.event = std::move(accepted.event);
  out.session_id = std::move(accepted.session_id);
  out.round_id = std::move(accepted.round_id);
  return out;
}

// The stored integration a custom hook names; built-in source ids and ids
// that fail the rule name none.
const CustomIntegrationEntry* find_integration(const AdapterHost& host, const std::string& id) {
  // The rule and built-in checks run before the lookup, so a stored entry under such an id is
  // never reached.
  if (!is_valid_custom_id(id) || is_builtin_source(id)) return nullptr;
  auto it = host.custom_store.entries.find(id);
  return it == host.custom_store.entries.end() ? nullptr : &it->second;
}

// The engine and the hub move together: an event the hub does not take
// leaves the engine as it was and is reported instead of accepted, or the
// tool would be told it worked while nothing shows.
EngineOutcome apply_decision(AdapterHost& host, CustomEventDecision decision, uint64_t now) {
  EngineOutcome outcome = decision.outcome;
  bool applied = true;
  // The call comes before `&& applied`, so every event is still offered to the hub after one
  // fails; a single dropped event leaves the whole decision uncommitted.
  for (const json& event : outcome.events)
    applied = apply_event(host.session_hub, event, now) && applied;
  // The engine is left as it was before this hook, so the next hook is decided against that
  // earlier state.
  if (!applied) return not_applied_outcome(std::move(outcome));
  commit_custom_event(host.custom_engine, std::move(decision));
  return outcome;
}

// The integrations view shows when a hook last came and last mapped.
void note_activity(AdapterHost& host, const std::string& id, const EngineOutcome& outcome,
                   uint64_t now) {
  json& activity = host.custom_activity[id];
  // operator[] creates a missing entry as null; it becomes an object before any member is set.
  if (!activity.is_object()) activity = json::object();
  activity["lastReceivedAt"] = now;
  // Only accepted counts as mapped; that includes neither an outcome the hub dropped (which
  // apply_decision turned into ignored) nor a rejection.
  if (outcome.outcome == OutcomeKind::kAccepted) activity["lastMappedAt"] = now;
}

// `clock_after` is the reading taken after the engine; nullopt reads the
// wall clock again.
json run_custom_hook(AdapterHost& host, const json& payload, uint64_t now,
                     std::optional<uint64_t> clock_after) {
  // The order of the checks decides the reason given: an unknown integration first, then a
  // disabled one, then the size.
  const std::string id = member_text(payload, "integration");
  const CustomIntegrationEntry* entry = find_integration(host, id);
  if (!entry) return reject_custom_hook(host, id, "unknown_integration", kUnregistered, now);
  if (!entry->enabled)
    return reject_custom_hook(host, id, "integration_disabled", kIntegrationDisabled, now);
  const json& hook = json_member(payload, "payload");
  // Measured on the compact dump, so whitespace in the tool's own JSON does not count: exactly
  // 1048576 bytes pass, and one byte more is refused before the engine runs.
  if (dump_compact(hook).size() > kMaxCustomPayloadBytes)
    return reject_custom_hook(host, id, "payload_too_large", kPayloadTooLarge, now);

  // The engine decides with `now`, the reading taken before it runs; applying, noting and logging
  // use `after`, so time spent in the engine shows in hub and diagnostic times.
  CustomEventDecision decision =
      decide_custom_event(host.custom_engine, entry->integration_template, hook, now);
  const uint64_t after = clock_after.value_or(now_ms());
  const EngineOutcome outcome = apply_decision(host, std::move(decision), after);
  note_activity(host, id, outcome, after);
  record_diagnostic(
      host, make_diagnostic(after, custom_source(id),
                            outcome.event ? json(*outcome.event) : json(nullptr),
                            outcome_kind_name(outcome.outcome), outcome.reason, outcome.detail));
  return outcome_to_json(outcome);
}

// A missing entry, a missing member or a non-integer value all read back as null, so the view only
// ever shows an integer or null.
json activity_time(const AdapterHost& host, const std::string& id, std::string_view key) {
  auto it = host.custom_activity.find(id);
  if (it == host.custom_activity.end()) return nullptr;
  const json& at = json_member(it->second, key);
  return at.is_number_integer() ? at : json(nullptr);
}

json integration_view(const AdapterHost& host, const std::string& id,
                      const CustomIntegrationEntry& entry) {
  const IntegrationTemplate& tmpl = entry.integration_template;
  json events = json::array();
  // One entry per template event, naming the action it maps to, in the order event_labels gives.
  for (const auto& [event_name, label] : event_labels(tmpl))
    events.push_back({{"event", event_name}, {"action", label}});
  return {{"id", id},
          {"source", custom_source(id)},
          {"name", tmpl.name},
          {"enabled", entry.enabled},
          {"importedAt", entry.imported_at},
          {"capabilities", template_capabilities(tmpl)},
          {"events", std::move(events)},
          {"lastReceivedAt", activity_time(host, id, "lastReceivedAt")},
          {"lastMappedAt", activity_time(host, id, "lastMappedAt")},
          {"command", custom_hook_command_line(host.home, id)}};
}

// The `id` member when it is a text that passes the id rule.
std::expected<std::string, std::string> integration_id_of(const json& payload) {
  const json& id = json_member(payload, "id");
  // A non-text or rule-failing id gets the same text as an id that is not stored, so the reply
  // never echoes what was sent.
  if (!id.is_string() || !is_valid_custom_id(id.get_ref<const std::string&>()))
    return std::unexpected(std::string(kUnknownIntegration));
  return id.get<std::string>();
}

std::expected<void, std::string> import_action(AdapterHost& host, const json& payload,
                                               uint64_t now) {
  auto tmpl = parse_template(json_member(payload, "template"));
  if (!tmpl) {
    const TemplateError& error = tmpl.error();
    // An empty path means the template as a whole is wrong; otherwise the message names the
    // failing field.
    if (error.path.empty()) return std::unexpected("模板无效：" + error.message);
    return std::unexpected("模板字段 " + error.path + " 无效：" + error.message);
  }
  // A store failure returns before any status changes, so the host stays as it was.
  if (auto imported = import_custom_template(host.custom_store, *tmpl, clamp_to_signed(now));
      !imported)
    return imported;
  refresh_custom_statuses(host, now);
  return {};
}

std::expected<void, std::string> switch_action(AdapterHost& host, const json& payload, bool enable,
                                               uint64_t now) {
  auto id = integration_id_of(payload);
  if (!id) return std::unexpected(id.error());
  // The store changes first; if that fails, engine states, sessions and statuses stay untouched.
  if (auto set = set_custom_enabled(host.custom_store, *id, enable); !set) return set;
  // Both enabling and disabling drop the integration's live engine states and hub sessions, so it
  // restarts from empty rounds either way.
  drop_custom_source(host, *id);
  if (enable) {
    // Enabling goes back to the waiting status through a full refresh, while disabling sets only
    // this source's status.
    refresh_custom_statuses(host, now);
  } else {
    set_source_status(host.session_hub, custom_source(*id), "disabled",
                      std::string(kStatusDisabled), now);
  }
  return {};
}

std::expected<void, std::string> remove_action(AdapterHost& host, const json& payload) {
  auto id = integration_id_of(payload);
  if (!id) return std::unexpected(id.error());
  auto removed = remove_custom_integration(host.custom_store, *id);
  if (!removed) return std::unexpected(removed.error());
  // A call that succeeded but removed nothing means the id was not stored.
  if (!*removed) return std::unexpected(std::string(kUnknownIntegration));
  drop_custom_source(host, *id);
  // Unlike disabling, removal also forgets the activity times and the source's status entry
  // itself.
  host.custom_activity.erase(*id);
  host.session_hub.sources.erase(custom_source(*id));
  return {};
}

}  // namespace

json reject_custom_hook(AdapterHost& host, const std::string& id, std::string_view reason,
                        std::string_view detail, uint64_t now) {
  // An id that fails the rule is not echoed: it may be any text at all.
  const std::string source =
      is_valid_custom_id(id) ? custom_source(id) : std::string(kCustomSourcePrefix);
  record_diagnostic(host, make_diagnostic(now, source, nullptr, "rejected", reason, detail));
  EngineOutcome outcome = rejected_outcome(std::string(reason), std::string(detail), "");
  return outcome_to_json(outcome);
}

std::expected<json, std::string> handle_custom_hook(AdapterHost& host, const json& payload) {
  // The wall clock is read twice: once here, before the engine, and once again after it.
  return run_custom_hook(host, payload, now_ms(), std::nullopt);
}

std::expected<json, std::string> handle_custom_hook(AdapterHost& host, const json& payload,
                                                    uint64_t now) {
  // Both readings are the given `now`, which makes the times repeatable.
  return run_custom_hook(host, payload, now, now);
}

std::expected<json, std::string> handle_custom_preview(const json& payload) {
  // A bad template comes back as a rejected reply with `ok` false and the failing path, not as a
  // failed call.
  auto tmpl = parse_template(json_member(payload, "template"));
  if (!tmpl)
    return json{{"ok", false},
                {"outcome", "rejected"},
                {"reason", "template_invalid"},
                {"path", tmpl.error().path},
                {"error", tmpl.error().message},
                {"events", json::array()}};
  // A throwaway engine: no earlier round of the host affects the outcome, and nothing is kept
  // afterwards.
  CustomEngine engine;
  EngineOutcome outcome =
      process_custom_event(engine, *tmpl, json_member(payload, "payload"), now_ms());
  json reply = outcome_to_json(outcome);
  const bool accepted = outcome.outcome == OutcomeKind::kAccepted;
  reply["ok"] = accepted;
  // On any outcome other than accepted, the detail is also copied into `error` next to the
  // outcome's own fields.
  if (!accepted) reply["error"] = outcome.detail;
  reply["capabilities"] = template_capabilities(*tmpl);
  return reply;
}

std::expected<json, std::string> handle_custom_integrations_get(AdapterHost& host) {
  const CustomIntegrationStore& store = host.custom_store;
  json templates = json::array();
  for (const auto& [id, entry] : store.entries)
    templates.push_back(integration_view(host, id, entry));
  json diagnostics = json::array();
  // Copied oldest first, so the array ends with the newest outcome.
  for (const json& diagnostic : host.custom_diagnostics) diagnostics.push_back(diagnostic);
  return json{{"version", 1},
              {"storage",
               {{"ok", !store.load_error.has_value()},
                {"error", store.load_error ? json(*store.load_error) : json(nullptr)}}},
              {"binaryInstalled", is_runtime_installed(host.home)},
              {"templates", std::move(templates)},
              {"diagnostics", std::move(diagnostics)}};
}

std::expected<json, std::string> handle_custom_integrations_set(AdapterHost& host,
                                                                const json& payload) {
  return handle_custom_integrations_set(host, payload, now_ms());
}

std::expected<json, std::string> handle_custom_integrations_set(AdapterHost& host,
                                                                const json& payload, uint64_t now) {
  // A non-text action becomes empty and falls through to the unknown-action error.
  const std::string action =
      json_member(payload, "action").is_string() ? member_text(payload, "action") : "";
  std::expected<void, std::string> done;
  if (action == "import") {
    done = import_action(host, payload, now);
  } else if (action == "enable" || action == "disable") {
    done = switch_action(host, payload, action == "enable", now);
  } else if (action == "remove") {
    done = remove_action(host, payload);
  } else {
    return std::unexpected(std::string(kUnknownAction));
  }
  // Failures come back as call errors rather than replies; success answers with the fresh view, so
  // the caller needs no second get.
  if (!done) return std::unexpected(done.error());
  return handle_custom_integrations_get(host);
}

void refresh_custom_statuses(AdapterHost& host, uint64_t now) {
  for (const auto& [id, entry] : host.custom_store.entries) {
    // Every stored entry is set on each call, not only the changed ones, so any status text set in
    // between is overwritten.
    if (entry.enabled)
      set_source_status(host.session_hub, custom_source(id), "ok", std::string(kStatusWaiting),
                        now);
    else
      set_source_status(host.session_hub, custom_source(id), "disabled",
                        std::string(kStatusDisabled), now);
  }
}

void drop_custom_source(AdapterHost& host, const std::string& id) {
  const std::string source = custom_source(id);
  // The engine states go first, then the hub sessions; the records that take_source_sessions
  // returns are not used here.
  drop_engine_source(host.custom_engine, source);
  take_source_sessions(host.session_hub, source);
}

std::optional<std::string> parse_custom_source(std::string_view source) {
  // A text without the prefix, or whose remainder fails the id rule, gives nullopt; only the
  // remainder is checked.
  if (!source.starts_with(kCustomSourcePrefix)) return std::nullopt;
  std::string_view id = source.substr(kCustomSourcePrefix.size());
  if (!is_valid_custom_id(id)) return std::nullopt;
  return std::string(id);
}

std::string custom_hook_command_line(const fs::path& home, std::string_view id) {
  // Only the executable path and the home are single-quoted for the shell; the id is appended as
  // it stands.
  return shell_single_quote(installed_runtime_path(home).string()) + " custom-hook --home " +
         shell_single_quote(home.string()) + " --integration " + std::string(id);
}
