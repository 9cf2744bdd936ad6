#include "adapters/mallowen.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "adapters/codex.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kSource = "mallowen";
constexpr std::string_view kConnected = "已连接 Mallowen Hook 与审批日志（不读取会话文件）";
constexpr std::string_view kWaiting = "等待新的 Mallowen Hook；不恢复历史会话";
constexpr std::string_view kDefaultWaitText = "需要你确认";

constexpr std::string_view kAsyncQuestionSuffix = "request_user_input_async";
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
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool is_async_question_tool(std::string_view tool) { return tool.ends_with(kAsyncQuestionSuffix); }

json make_object(std::initializer_list<std::pair<const char*, json>> members) {
  json out = json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

json new_session_state() {
  return make_object({{"calls", json::object()}, {"cwd", ""}, {"roundId", ""}});
}

// `tool_input` whenever it is present, even as null; `toolInput` otherwise.
json tool_input_of(const json& payload) {
  if (payload.is_object()) {
    if (payload.contains("tool_input")) return payload["tool_input"];
    if (payload.contains("toolInput")) return payload["toolInput"];
  }
  return nullptr;
}

// The payload's `timestamp` when it is a positive integer that fits a
// signed 64-bit time; else the clock.
int64_t event_time(const json& payload, int64_t now) {
  std::optional<int64_t> stamp = json_i64(json_member(payload, "timestamp"));
  return stamp && *stamp > 0 ? *stamp : now;
}

std::string agent_type_of(const json& payload, const json& state) {
  const std::string edition = first_string_field(payload, "agent_edition", "agentEdition");
  if (edition == "domestic" || edition == "mallowen") return "mallowen";
  if (edition == "international" || edition == "mallowen-ai") return "mallowen-ai";
  const json& known = json_member(state, "agentType");
  if (known.is_string() && !known.get_ref<const std::string&>().empty())
    return known.get<std::string>();
  return "mallowen";
}

bool is_resolved_call(const json& calls, const std::string& id) {
  return is_json_true(json_member(json_member(calls, id), "resolved"));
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
  // Gate and identity.
  if (!is_source_enabled_in_settings(host.settings, kSource)) return false;
  const std::string sid = first_string_field(payload, "session_id", "sessionId");
  if (sid.empty()) return false;
  const std::string event = first_string_field(payload, "hook_event_name", "hookEventName");
  if (!is_one_of(kMallowenEvents, event)) return false;
  const bool starting = event == "SessionStart" || event == "UserPromptSubmit";

  // A session the user closed stays closed for its late events; the events
  // that begin new work open it again, once they are known to be handled.
  const std::string key = session_key(kSource, sid);
  bool reopens = false;
  if (host.closed_session_keys.contains(key)) {
    if (event == "Stop" || event == "SessionEnd" || event == "Interrupt") return false;
    reopens = starting || event == "PreToolUse" || event == "PermissionRequest";
  }

  const int64_t ts = event_time(payload, clamp_to_signed(now));

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  auto found = host.mallowen_sessions.find(sid);
  const bool existed = found != host.mallowen_sessions.end();
  json state = existed && found->second.is_object() ? found->second : new_session_state();

  const std::string turn = first_string_field(payload, "turn_id", "turnId");
  const std::string round = event_round_id(turn, starting, state, ts);
  const bool same_round = existed && json_equal(json_member(state, "roundId"), json(round));
  if (existed && !same_round && !starting) return false;  // an event of another round

  // From here on the hook is handled.
  if (!same_round || !state["calls"].is_object()) state["calls"] = json::object();
  if (!state["cwd"].is_string()) state["cwd"] = "";
  state["roundId"] = round;
  const json& payload_cwd = json_member(payload, "cwd");
  if (payload_cwd.is_string() && !payload_cwd.get_ref<const std::string&>().empty())
    state["cwd"] = payload_cwd;
  const std::string agent_type = agent_type_of(payload, state);
  state["agentType"] = agent_type;

  SessionHub& hub = host.session_hub;
  const json base = make_object({{"source", kSource},
                                 {"sessionId", sid},
                                 {"cwd", state["cwd"]},
                                 {"agentType", agent_type},
                                 {"roundId", round},
                                 {"ts", ts}});
  // The hub decides what a round still takes (nothing after its end); the
  // state follows the hooks either way, so the answer is not needed here.
  auto apply = [&](json extra) { (void)apply_event_with(hub, base, std::move(extra), now); };
  if (!existed || starting) apply(make_object({{"type", "start"}}));

  const json& title_value = json_member(payload, "session_title");
  const std::string title =
      title_value.is_string() ? trim_unicode(title_value.get_ref<const std::string&>()) : "";
  const std::string tool = first_string_field(payload, "tool_name", "toolName");
  const std::string call_id = first_string_field(payload, "tool_use_id", "toolUseId");
  json& calls = state["calls"];
  auto apply_title = [&](const std::string& text) {
    apply(make_object({{"type", "meta"}, {"title", text}}));
  };
  // Records a wait for the user under `id` unless that call already ended.
  auto wait_for_user = [&](const std::string& id, const std::string& wait_tool) {
    if (is_resolved_call(calls, id)) return;
    calls[id] = make_object(
        {{"tool", wait_tool}, {"resolved", false}, {"permission", true}, {"ts", ts}});
    apply(make_object({{"type", "wait"},
                       {"callId", id},
                       {"tool", wait_tool},
                       {"text", notification_text(payload)}}));
  };

  if (event == "Stop" || event == "SessionEnd" || event == "Interrupt") {
    // The state keeps its round and calls: the hub decides what an ended
    // round still takes.
    apply(make_object({{"type", "end"}, {"status", event == "Interrupt" ? "aborted" : "done"}}));
  } else if (event == "PreToolUse") {
    if (!call_id.empty() && !is_resolved_call(calls, call_id)) {
      calls[call_id] = make_object({{"tool", tool},
                                    {"resolved", false},
                                    {"async", is_async_question_tool(tool)},
                                    {"ts", ts}});
      if (is_question_tool(tool)) {
        const json tool_input = tool_input_of(payload);
        apply(make_object({{"type", "wait"},
                           {"callId", call_id},
                           {"tool", tool},
                           {"text", question_summary(tool_input)},
                           {"questions", extract_questions(tool_input)}}));
      } else {
        apply(make_object({{"type", "step"}, {"eventId", call_id}, {"label", tool}}));
      }
    }
  } else if (event == "PostToolUse" || event == "PostToolUseFailure") {
    if (!call_id.empty()) {
      // An asynchronous question stays open after its call returns; the
      // next prompt of the round answers it.
      const bool async = is_json_true(json_member(json_member(calls, call_id), "async")) ||
                         is_async_question_tool(tool);
      calls[call_id] =
          make_object({{"tool", tool}, {"resolved", true}, {"async", async}, {"ts", ts}});
      if (!async) apply(make_object({{"type", "resolve"}, {"callId", call_id}}));
    }
  } else if (event == "PermissionRequest") {
    wait_for_user(call_id.empty() ? "perm:" + std::to_string(ts) : call_id,
                  tool.empty() ? std::string(kPermissionTool) : tool);
  } else if (event == "Notification") {
    if (!title.empty()) apply_title(title);
    if (!is_attention_notification(payload)) {
      apply(make_object({{"type", "activity"}}));
    } else {
      wait_for_user(call_id.empty() ? "notify:" + std::to_string(ts) : call_id,
                    std::string(kNotificationTool));
    }
  } else if (event == "UserPromptSubmit") {
    // A prompt answers whatever the round still waited for.
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (is_json_true(json_member(it.value(), "async")) ||
          is_json_true(json_member(it.value(), "permission")))
        apply(make_object({{"type", "resolve"}, {"callId", it.key()}}));
    }
    const std::string text =
        !title.empty() ? title : content_text(json_member(payload, "prompt"));
    if (!trim_unicode(text).empty()) apply_title(text);
  } else if (event == "SessionStart" || event == "PreCompact") {
    if (!title.empty()) apply_title(title);
  }

  while (calls.size() > kMaxMallowenCalls) {
    std::optional<std::string> oldest = oldest_resolved_call(calls);
    if (!oldest) break;
    calls.erase(*oldest);
  }

  host.mallowen_sessions[sid] = std::move(state);
  if (reopens) host.closed_session_keys.erase(key);
  ++host.mallowen_hook_count;
  scan_approval_logs(host, now);
  set_source_status(hub, std::string(kSource), "ok", std::string(kConnected), now);
  return true;
}
