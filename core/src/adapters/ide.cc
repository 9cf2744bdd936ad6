#include "adapters/ide.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "adapters/codex.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kSource = "zephrin-ide";
constexpr std::string_view kConnected = "已连接 Zephrin Hook（不读取会话文件）";
constexpr std::string_view kWaiting = "等待新的 Zephrin Hook；不恢复历史会话";

constexpr std::array<std::string_view, 3> kClients = {"vscode", "zephrin", "zephrinide"};
constexpr std::array<std::string_view, 7> kIdeEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
    "PreCompact",   "Stop",             "SessionEnd"};

// The assistant's own question tool; the generic names are `is_question_tool`'s.
constexpr std::string_view kFollowupQuestionTool = "ask_followup_question";

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

json new_ide_state() {
  json state = json::object();
  state["agentType"] = "";
  state["calls"] = json::object();
  state["cwd"] = "";
  state["ended"] = false;
  state["roundId"] = "";
  state["seq"] = 0;
  state["ts"] = 0;
  return state;
}

// The edition the payload names, else the one the session already had.
std::string edition_of(const json& payload, const json& state) {
  std::string edition = first_string_field(payload, "agent_edition", "agentEdition");
  if (!edition.empty()) return edition;
  const json& known = json_member(state, "agentType");
  return known.is_string() ? known.get<std::string>() : "";
}

// The open question calls a `PostToolUse` may close: by tool-use id when it
// has one, else by tool name and an input equal to the one the question
// was asked with.
std::vector<std::string> matching_calls(const json& calls, const std::string& tool_use_id,
                                        const std::string& tool, const json& tool_input) {
  std::vector<std::string> keys;
  if (!calls.is_object()) return keys;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (!tool_use_id.empty()) {
      if (it.key() == tool_use_id) keys.push_back(it.key());
      continue;
    }
    const json& call_tool = json_member(it.value(), "tool");
    if (call_tool.is_string() && call_tool.get_ref<const std::string&>() == tool &&
        json_equal(json_member(it.value(), "input"), tool_input))
      keys.push_back(it.key());
  }
  return keys;
}

// Whether every answer of a question result is empty (or there is none).
bool has_no_answer(const json& result) {
  const json& answers = json_member(result, "answers");
  if (!answers.is_object()) return true;
  for (const json& value : answers) {
    if (value.is_null()) continue;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) continue;
    if (value.is_array() && value.empty()) continue;
    return false;
  }
  return true;
}

bool is_question_result(const json& v) {
  if (!v.is_object()) return false;
  const json& type = json_member(v, "type");
  return (type.is_string() && type.get_ref<const std::string&>() == "multi_question_result") ||
         v.contains("answers");
}

}  // namespace

std::string ide_agent_type(std::string_view edition) {
  return edition == "zephrincn" || edition == "domestic" ? "zephrincn" : "zephrin";
}

bool is_unanswered_question_result(const json& tool_response) {
  // Each step goes into a strictly smaller value (a member, or the parse of
  // a text, which is shorter than the text), so the walk ends.
  json value = tool_response;
  while (!is_question_result(value)) {
    if (value.is_string()) {
      std::optional<json> parsed = parse_json(value.get_ref<const std::string&>());
      if (!parsed) return false;
      value = std::move(*parsed);
      continue;
    }
    if (!value.is_object() || !value.contains("result")) return false;
    json inner = std::move(value["result"]);
    value = std::move(inner);
  }
  return has_no_answer(value);
}

void report_ide_status(AdapterHost& host, uint64_t now) {
  set_source_status(host.session_hub, std::string(kSource), "ok",
                    std::string(host.ide_hook_count > 0 ? kConnected : kWaiting), now);
}

bool handle_ide_hook(AdapterHost& host, const json& payload, uint64_t now) {
  // Identity and gate. Only the snake-case keys are read.
  const std::string sid = member_text(payload, "session_id");
  const std::string event = member_text(payload, "hook_event_name");
  const std::string client = ascii_lower(member_text(payload, "client"));
  if (!is_source_enabled_in_settings(host.settings, kSource)) return false;
  if (!is_one_of(kClients, client)) return false;
  if (sid.empty() || !is_one_of(kIdeEvents, event)) return false;

  std::optional<int64_t> stamp = json_i64(json_member(payload, "timestamp"));
  const int64_t ts = stamp && *stamp >= 1 ? *stamp : clamp_to_signed(now);

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  auto found = host.ide_sessions.find(sid);
  json state = found != host.ide_sessions.end() ? found->second : new_ide_state();
  if (!state.is_object()) state = new_ide_state();

  if (ts < json_i64(json_member(state, "ts")).value_or(0)) return false;  // stale

  // A prompt opens its own round; every other hook must belong to the
  // current one when it names a generation.
  const std::string generation = member_text(payload, "generation_id");
  if (event != "UserPromptSubmit" && !generation.empty()) {
    const json& current = json_member(state, "roundId");
    if (!value_text(current).empty() &&
        !(current.is_string() && current.get_ref<const std::string&>() == generation))
      return false;
  }

  // From here on the hook is handled.
  if (!member_text(payload, "cwd").empty()) state["cwd"] = json_member(payload, "cwd");
  state["ts"] = ts;
  const std::string agent_type = ide_agent_type(edition_of(payload, state));
  state["agentType"] = agent_type;
  const std::string host_kind = client == "vscode" ? "vscode" : std::string(kSource);
  if (!state["calls"].is_object()) state["calls"] = json::object();

  SessionHub& hub = host.session_hub;
  const bool no_round = member_text(state, "roundId").empty();
  const bool opens_round =
      event == "UserPromptSubmit" ||
      (no_round && (event == "PreToolUse" || event == "PostToolUse" || event == "PreCompact"));
  // Stale and foreign-round hooks are refused above, so the events below are
  // the adapter's decision; an event the hub drops all the same (its time
  // taken as the clock's) leaves nothing here to undo.
  if (opens_round) {
    state["roundId"] = generation.empty() ? "turn:" + std::to_string(ts) : generation;
    state["calls"] = json::object();
    state["ended"] = false;
    (void)apply_event(hub,
                      json{{"source", kSource},
                           {"sessionId", sid},
                           {"type", "start"},
                           {"roundId", state["roundId"]},
                           {"cwd", state["cwd"]},
                           {"agentType", agent_type},
                           {"hostKind", host_kind},
                           {"ts", ts}},
                      now);
  }

  const json base = {{"source", kSource},       {"sessionId", sid},
                     {"roundId", state["roundId"]}, {"cwd", state["cwd"]},
                     {"agentType", agent_type}, {"hostKind", host_kind},
                     {"ts", ts}};
  const std::string tool = member_text(payload, "tool_name");
  const json& tool_input = json_member(payload, "tool_input");
  const bool question = tool == kFollowupQuestionTool || is_question_tool(tool);
  const bool ended = is_json_true(json_member(state, "ended"));
  const bool has_round = !member_text(state, "roundId").empty();
  json& calls = state["calls"];

  if (event == "UserPromptSubmit") {
    const std::string prompt = content_text(json_member(payload, "prompt"));
    if (!trim_unicode(prompt).empty())
      (void)apply_event_with(hub, base, json{{"type", "meta"}, {"title", prompt}}, now);
  } else if (event == "PreToolUse" && !ended) {
    const std::optional<uint64_t> seen = json_u64(json_member(state, "seq"));
    const uint64_t seq =
        seen && *seen < std::numeric_limits<uint64_t>::max() ? *seen + 1 : 1;
    state["seq"] = seq;
    const json& use_id = json_member(payload, "tool_use_id");
    const std::string call_id =
        use_id.is_string() && !use_id.get_ref<const std::string&>().empty()
            ? use_id.get<std::string>()
            : "ide:" + std::to_string(seq);
    if (question) {
      calls[call_id] = json{{"input", tool_input}, {"tool", tool}};
      (void)apply_event_with(hub, base,
                             json{{"type", "wait"},
                                  {"callId", call_id},
                                  {"tool", tool},
                                  {"text", question_summary(tool_input)},
                                  {"questions", extract_questions(tool_input)}},
                             now);
    } else {
      (void)apply_event_with(hub, base,
                             json{{"type", "step"}, {"eventId", call_id}, {"label", tool}}, now);
    }
  } else if (event == "PostToolUse" && question && !ended) {
    // Ambiguous or unanswered results leave the question open: closing the
    // wrong one would hide a question the user still has to answer.
    const std::vector<std::string> keys =
        matching_calls(calls, member_text(payload, "tool_use_id"), tool, tool_input);
    if (keys.size() == 1 &&
        !is_unanswered_question_result(json_member(payload, "tool_response"))) {
      calls.erase(keys.front());
      (void)apply_event_with(hub, base, json{{"type", "resolve"}, {"callId", keys.front()}}, now);
    }
  } else if (event == "PreCompact" && !ended) {
    (void)apply_event_with(hub, base, json{{"type", "activity"}}, now);
  } else if (event == "Stop" && !ended && has_round && calls.empty()) {
    // The assistant stops while asking: the round goes on once answered.
    (void)apply_event_with(hub, base, json{{"type", "end"}, {"status", "done"}}, now);
    state["ended"] = true;
  } else if (event == "SessionEnd" && !ended && has_round) {
    (void)apply_event_with(hub, base, json{{"type", "end"}, {"status", "aborted"}}, now);
    state["calls"] = json::object();
    state["ended"] = true;
  }

  host.ide_sessions[sid] = std::move(state);
  ++host.ide_hook_count;
  report_ide_status(host, now);
  return true;
}
