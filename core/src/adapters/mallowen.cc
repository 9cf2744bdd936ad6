#include "adapters/mallowen.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "adapters/hook_payload.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kSource = "mallowen";
constexpr std::string_view kConnected = "已连接 Mallowen Hook 与审批日志（不读取会话文件）";
constexpr std::string_view kWaiting = "等待新的 Mallowen Hook；不恢复历史会话";
constexpr std::string_view kDefaultWaitText = "需要你确认";

constexpr std::string_view kPermissionTool = "permission";
constexpr std::string_view kNotificationTool = "notification";

constexpr std::array<std::string_view, 11> kMallowenEvents = {
    "SessionStart",       "UserPromptSubmit",  "PreToolUse", "PostToolUse",
    "PostToolUseFailure", "PermissionRequest", "Notification", "PreCompact",
    "Stop",               "SessionEnd",        "Interrupt"};

// Notification types that need the user whatever their text says.
constexpr std::array<std::string_view, 4> kAttentionTypeWords = {"permission", "confirm",
                                                                 "approval", "credential"};
// Texts that ask the user something, compared case-sensitively.
constexpr std::array<std::string_view, 7> kAttentionTexts = {"?",      "？",   "确认", "Allow ",
                                                             "Deny ", "允许", "拒绝"};
// Found after ASCII lower-casing only. For this word that equals full
// Unicode lower-casing: the only other characters that lower-case to ASCII
// are the Kelvin sign (to `k`, not in the word) and the dotted capital I (to
// `i` and a combining dot, which cannot be followed by the word's `al`).
constexpr std::string_view kCredentialWord = "credential";
constexpr std::string_view kCredentialText = "凭证";

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

json new_session_state() {
  json state = json::object();
  state["calls"] = json::object();
  state["cwd"] = "";
  state["roundId"] = "";
  return state;
}

// What one Mallowen hook says, read as the steps below need it.
struct MallowenHook {
  std::string session_id;
  std::string event;      // one of kMallowenEvents
  bool starting = false;  // SessionStart, UserPromptSubmit
  int64_t ts = 0;
  std::string round_id;
  std::string title;  // `session_title`, trimmed
  std::string tool;
  std::string call_id;  // the tool-use id; empty when none
};

// Gate and identity: Mallowen is switched on, and the hook names a session
// and one of the events Mallowen hooks send.
std::optional<MallowenHook> read_mallowen_identity(const json& settings, const json& payload) {
  if (!is_source_enabled_in_settings(settings, kSource))
    return std::nullopt;
  MallowenHook hook;
  hook.session_id = first_string_field(payload, "session_id", "sessionId");
  if (hook.session_id.empty()) return std::nullopt;
  hook.event = first_string_field(payload, "hook_event_name", "hookEventName");
  if (std::ranges::find(kMallowenEvents, hook.event) == kMallowenEvents.end()) return std::nullopt;
  hook.starting = is_starting_event(hook.event);
  return hook;
}

// A session the user closed takes no end until new work opens it again.
bool is_end_of_closed_session(const AdapterHost& host, const MallowenHook& hook) {
  return is_ending_event(hook.event) &&
         host.closed_session_keys.contains(session_key(kSource, hook.session_id));
}

// The events that begin new work open a closed session again; its other
// late events are taken and leave it closed.
bool reopens_session(const MallowenHook& hook) {
  return hook.starting || hook.event == "PreToolUse" || hook.event == "PermissionRequest";
}

// The edition the hook command line names decides; without one the
// session keeps the agent type it had.
std::string agent_type_of(const json& payload, const json& state) {
  const std::string edition = first_string_field(payload, "agent_edition", "agentEdition");
  if (edition == "domestic" || edition == "mallowen") return "mallowen";
  if (edition == "international" || edition == "mallowen-ai") return "mallowen-ai";
  const json& known = json_member(state, "agentType");
  if (known.is_string() && !known.get_ref<const std::string&>().empty())
    return known.get<std::string>();
  return "mallowen";
}

// The state after a handled hook enters its round: a new round starts with
// no calls; the working folder carries over and the agent type follows the
// edition.
void enter_round(json& state, bool same_round, const MallowenHook& hook, const json& payload) {
  if (!same_round || !state["calls"].is_object()) state["calls"] = json::object();
  state["roundId"] = hook.round_id;
  keep_payload_cwd(state, payload);
  state["agentType"] = agent_type_of(payload, state);
}

void read_event_fields(const json& payload, MallowenHook& hook) {
  const json& title = json_member(payload, "session_title");
  hook.title = title.is_string() ? trim_unicode(title.get_ref<const std::string&>()) : "";
  hook.tool = first_string_field(payload, "tool_name", "toolName");
  hook.call_id = first_string_field(payload, "tool_use_id", "toolUseId");
}

json base_event(const MallowenHook& hook, const json& state) {
  return {{"source", kSource},
          {"sessionId", hook.session_id},
          {"cwd", json_member(state, "cwd")},
          {"agentType", json_member(state, "agentType")},
          {"roundId", hook.round_id},
          {"ts", hook.ts}};
}

json tool_call(const std::string& tool, bool resolved, bool async, int64_t ts) {
  return {{"tool", tool}, {"resolved", resolved}, {"async", async}, {"ts", ts}};
}

// Stop, SessionEnd, Interrupt: the end goes to the hub only. The state
// keeps its round and calls: the hub decides what an ended round takes.
void end_round(const HookEvents& events, const MallowenHook& hook) {
  events.send(end_event(hook.event == "Interrupt" ? "aborted" : "done"));
}

// PreToolUse: a call with a tool-use id is recorded open unless it has
// already finished; a question tool waits for the user, any other tool is
// a step.
void open_tool_call(const HookEvents& events, json& calls, const MallowenHook& hook,
                    const json& payload) {
  if (hook.call_id.empty() || is_resolved_call(calls, hook.call_id)) return;
  calls[hook.call_id] = tool_call(hook.tool, false, is_async_question_tool(hook.tool), hook.ts);
  if (is_question_tool(hook.tool)) {
    events.send(question_wait_event(hook.call_id, hook.tool, tool_input_of(payload)));
  } else {
    events.send(step_event(hook.call_id, hook.tool));
  }
}

// PostToolUse, PostToolUseFailure: the call is recorded finished, even
// when its start was missed. An asynchronous question stays open after its
// call returns; the next prompt of the round answers it.
void finish_tool_call(const HookEvents& events, json& calls, const MallowenHook& hook) {
  if (hook.call_id.empty()) return;
  const bool async = is_async_call(calls, hook.call_id, hook.tool);
  calls[hook.call_id] = tool_call(hook.tool, true, async, hook.ts);
  if (!async) events.send(resolve_event(hook.call_id));
}

// Records a wait for the user under `id`, unless that call already ended.
void wait_for_user(const HookEvents& events, json& calls, const std::string& id,
                   const std::string& tool, const MallowenHook& hook, const json& payload) {
  if (is_resolved_call(calls, id)) return;
  calls[id] = {{"tool", tool}, {"resolved", false}, {"permission", true}, {"ts", hook.ts}};
  events.send(
      {{"type", "wait"}, {"callId", id}, {"tool", tool}, {"text", notification_text(payload)}});
}

// PermissionRequest: waits under its tool-use id, or under its time.
void request_permission(const HookEvents& events, json& calls, const MallowenHook& hook,
                        const json& payload) {
  wait_for_user(events, calls,
                hook.call_id.empty() ? "perm:" + std::to_string(hook.ts) : hook.call_id,
                hook.tool.empty() ? std::string(kPermissionTool) : hook.tool, hook, payload);
}

// SessionStart, PreCompact, Notification: the hook's title names the
// session.
void take_title(const HookEvents& events, const MallowenHook& hook) {
  if (!hook.title.empty()) events.send(title_event(hook.title));
}

// Notification: its title names the session; one that needs the user
// waits under its tool-use id or its time, any other is activity.
void take_notification(const HookEvents& events, json& calls, const MallowenHook& hook,
                       const json& payload) {
  take_title(events, hook);
  if (!is_attention_notification(payload)) {
    events.send(typed_event("activity"));
    return;
  }
  wait_for_user(events, calls,
                hook.call_id.empty() ? "notify:" + std::to_string(hook.ts) : hook.call_id,
                std::string(kNotificationTool), hook, payload);
}

// UserPromptSubmit, after its start: a prompt answers whatever the round
// still waited for (asynchronous questions and waits for the user, also
// those already answered), then titles the session.
void take_prompt(const HookEvents& events, const json& calls, const MallowenHook& hook,
                 const json& payload) {
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (is_json_true(json_member(it.value(), "async")) ||
        is_json_true(json_member(it.value(), "permission")))
      events.send(resolve_event(it.key()));
  }
  const std::string text =
      !hook.title.empty() ? hook.title : content_text(json_member(payload, "prompt"));
  if (!trim_unicode(text).empty()) events.send(title_event(text));
}

}  // namespace

std::string_view mallowen_status_detail(const AdapterHost& host) {
  return host.mallowen_hook_count != 0 ? kConnected : kWaiting;
}

bool is_attention_notification(const json& payload) {
  const std::string type =
      ascii_lower(first_string_field(payload, "notification_type", "notificationType"));
  if (type == "idle_prompt") return true;
  if (type == "auth_success") return false;
  for (std::string_view word : kAttentionTypeWords)
    if (type.find(word) != std::string::npos) return true;

  const json& title = json_member(payload, "title");
  std::string joined = content_text(json_member(payload, "message"));
  joined += ' ';
  if (title.is_string()) joined += title.get_ref<const std::string&>();
  return contains_any(joined, kAttentionTexts) ||
         ascii_lower(joined).find(kCredentialWord) != std::string::npos ||
         joined.find(kCredentialText) != std::string::npos;
}

std::string notification_text(const json& payload) {
  std::string message = content_text(json_member(payload, "message"));
  if (!trim_unicode(message).empty()) return message;
  const json& title = json_member(payload, "title");
  if (title.is_string()) {
    std::string trimmed = trim_unicode(title.get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(kDefaultWaitText);
}

bool handle_mallowen_hook(AdapterHost& host, const json& payload, uint64_t now) {
  std::optional<MallowenHook> identity = read_mallowen_identity(host.settings, payload);
  if (!identity) return false;
  MallowenHook& hook = *identity;
  if (is_end_of_closed_session(host, hook)) return false;
  hook.ts = hook_event_time(payload, now);

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  auto stored = host.mallowen_sessions.find(hook.session_id);
  const bool known = stored != host.mallowen_sessions.end();
  json state = known && stored->second.is_object() ? stored->second : new_session_state();
  hook.round_id = event_round_id(first_string_field(payload, "turn_id", "turnId"), hook.starting,
                                 state, hook.ts);
  const bool same_round = known && json_equal(json_member(state, "roundId"), json(hook.round_id));
  if (known && !same_round && !hook.starting) return false;  // an event of another round
  enter_round(state, same_round, hook, payload);

  const HookEvents events{host.session_hub, base_event(hook, state), now};
  if (!known || hook.starting) events.send(typed_event("start"));
  read_event_fields(payload, hook);
  json& calls = state["calls"];
  if (is_ending_event(hook.event)) {
    end_round(events, hook);
  } else if (hook.event == "PreToolUse") {
    open_tool_call(events, calls, hook, payload);
  } else if (hook.event == "PostToolUse" || hook.event == "PostToolUseFailure") {
    finish_tool_call(events, calls, hook);
  } else if (hook.event == "PermissionRequest") {
    request_permission(events, calls, hook, payload);
  } else if (hook.event == "Notification") {
    take_notification(events, calls, hook, payload);
  } else if (hook.event == "UserPromptSubmit") {
    take_prompt(events, calls, hook, payload);
  } else if (hook.event == "SessionStart" || hook.event == "PreCompact") {
    take_title(events, hook);
  }
  cap_resolved_calls(calls, kMaxMallowenCalls);

  host.mallowen_sessions[hook.session_id] = std::move(state);
  if (reopens_session(hook)) host.closed_session_keys.erase(session_key(kSource, hook.session_id));
  ++host.mallowen_hook_count;
  scan_approval_logs(host, now);
  set_source_status(host.session_hub, std::string(kSource), "ok", std::string(kConnected), now);
  return true;
}
