/*
 * Shared helpers that turn hook payloads into hub events. They read a hook's time, tool input and
 * round, keep its working folder, and track each round's tool calls in a JSON object keyed by call
 * id, pruning the oldest resolved ones. They also build the member objects that HookEvents::send
 * lays over its per-hook base before the hub applies them.
 */
#include "adapters/hook_payload.h"

#include <utility>

#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kAsyncQuestionSuffix = "request_user_input_async";


}  // namespace

int64_t hook_event_time(const json& payload, uint64_t now) {
  std::optional<int64_t> stamp = json_i64(json_member(payload, "timestamp"));
  // For example, a timestamp of 0 or -5 falls back to `now`, clamped into the int64 range, while
  // 42 stays 42.
  return stamp && *stamp >= 1 ? *stamp : clamp_to_signed(now);
}

json tool_input_of(const json& payload) {
  if (payload.is_object()) {
    // The value is returned as a copy, so callers may keep it after the payload is gone.
    if (payload.contains("tool_input")) return payload["tool_input"];
    if (payload.contains("toolInput")) return payload["toolInput"];
  }
  return nullptr;
}

bool is_async_question_tool(std::string_view tool) { return tool.ends_with(kAsyncQuestionSuffix); }

bool is_starting_event(std::string_view event) {
  return event == "SessionStart" || event == "UserPromptSubmit";
}

bool is_ending_event(std::string_view event) {
  return event == "Stop" || event == "SessionEnd" || event == "Interrupt";
}

std::string event_round_id(const std::string& turn, bool starting, const json& state, int64_t ts) {
  if (!turn.empty()) return turn;
  const json& current = json_member(state, "roundId");
  // An empty round text counts as none, so a state whose round was cleared gets a fresh time-based
  // id.
  if (!starting && current.is_string() && !current.get_ref<const std::string&>().empty())
    return current.get<std::string>();
  // With no turn and a ts of 42, the round id is `turn:42`; two starts in the same millisecond
  // therefore share an id.
  return "turn:" + std::to_string(ts);
}

void keep_payload_cwd(json& state, const json& payload) {
  // operator[] creates `cwd` when it is missing, and a non-text earlier value is reset to empty,
  // so afterwards the member is always text.
  if (!state["cwd"].is_string()) state["cwd"] = "";
  const json& cwd = json_member(payload, "cwd");
  if (cwd.is_string() && !cwd.get_ref<const std::string&>().empty()) state["cwd"] = cwd;
}

bool is_resolved_call(const json& calls, const std::string& id) {
  return is_json_true(json_member(json_member(calls, id), "resolved"));
}

bool is_async_call(const json& calls, const std::string& id, std::string_view tool) {
  return is_json_true(json_member(json_member(calls, id), "async")) || is_async_question_tool(tool);
}

std::optional<std::string> oldest_resolved_call(const json& calls) {
  if (!calls.is_object()) return std::nullopt;
  std::optional<std::string> oldest;
  // The start value 0 is never compared until `oldest` is set, and the strict < keeps the first
  // key when two calls tie.
  int64_t oldest_ts = 0;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (!is_json_true(json_member(it.value(), "resolved"))) continue;
    int64_t ts = json_time(json_member(it.value(), "ts"));
    if (!oldest || ts < oldest_ts) {
      oldest = it.key();
      oldest_ts = ts;
    }
  }
  return oldest;
}

void cap_resolved_calls(json& calls, size_t max_calls) {
  // Each pass rescans all calls; the loop stops once only open calls remain, so the object can
  // stay above `max_calls`.
  while (calls.size() > max_calls) {
    std::optional<std::string> oldest = oldest_resolved_call(calls);
    if (!oldest) break;
    calls.erase(*oldest);
  }
}

bool HookEvents::send(json members) const {
  // Every send builds one event from the same base and clock, with `members` laid over the base.
  return apply_event_with(hub, base, std::move(members), now);
}

json typed_event(std::string_view type) {
  json event = json::object();
  event["type"] = type;
  return event;
}

json step_event(const std::string& call_id, const std::string& tool) {
  return {{"type", "step"}, {"eventId", call_id}, {"label", tool}};
}

json question_wait_event(const std::string& call_id, const std::string& tool,
                         const json& tool_input) {
  return {{"type", "wait"},
          {"callId", call_id},
          {"tool", tool},
          {"text", question_summary(tool_input)},
          {"questions", extract_questions(tool_input)}};
}

json resolve_event(const std::string& call_id) {
  return {{"type", "resolve"}, {"callId", call_id}};
}

json end_event(std::string_view status) { return {{"type", "end"}, {"status", status}}; }

json title_event(const std::string& title) { return {{"type", "meta"}, {"title", title}}; }
