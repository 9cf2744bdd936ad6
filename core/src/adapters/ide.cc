#include "adapters/ide.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "adapters/hook_payload.h"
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

// What one Zephrin hook says, read as the steps below need it. Ids, names
// and tool fields are read from their snake-case keys only.
struct IdeHook {
  std::string session_id;
  std::string event;      // one of kIdeEvents
  std::string host_kind;  // `vscode`, or `zephrin-ide` for the assistant's own IDE
  int64_t ts = 0;
  std::string generation;  // `generation_id`, the assistant's round
  std::string tool;
  json tool_input;
  bool question = false;  // the tool asks the user
};

// Gate and identity: the source is switched on, and the hook comes from a
// known client and names a session and one of the events Zephrin sends.
std::optional<IdeHook> read_ide_identity(const json& settings, const json& payload) {
  IdeHook hook;
  hook.session_id = member_text(payload, "session_id");
  hook.event = member_text(payload, "hook_event_name");
  const std::string client = ascii_lower(member_text(payload, "client"));
  if (!is_source_enabled_in_settings(settings, kSource))
    return std::nullopt;
  if (std::ranges::find(kClients, client) == kClients.end()) return std::nullopt;
  if (hook.session_id.empty() || std::ranges::find(kIdeEvents, hook.event) == kIdeEvents.end())
    return std::nullopt;
  hook.host_kind = client == "vscode" ? "vscode" : std::string(kSource);
  return hook;
}

// A hook older than the last one taken of the session comes too late; an
// equal time is taken.
bool is_stale(const json& state, const IdeHook& hook) {
  return hook.ts < json_i64(json_member(state, "ts")).value_or(0);
}

// A prompt opens its own round; every other hook that names a generation
// must belong to the current round, if there is one.
bool is_of_another_round(const json& state, const IdeHook& hook) {
  if (hook.event == "UserPromptSubmit" || hook.generation.empty()) return false;
  const json& current = json_member(state, "roundId");
  return !value_text(current).empty() && !is_json_text(current, hook.generation);
}

// The time, folder and agent type of the latest hook. Unlike Codex and
// Mallowen, a `cwd` of any type counts once its text form is not empty,
// and is kept as sent.
void take_hook_context(json& state, const IdeHook& hook, const json& payload) {
  if (!member_text(payload, "cwd").empty()) state["cwd"] = json_member(payload, "cwd");
  state["ts"] = hook.ts;
  state["agentType"] = ide_agent_type(edition_of(payload, state));
  if (!state["calls"].is_object()) state["calls"] = json::object();
}

bool has_round(const json& state) { return !member_text(state, "roundId").empty(); }

// Every prompt opens a round; a tool or compaction hook opens one only for
// a session that has none yet.
bool opens_round(const json& state, const IdeHook& hook) {
  if (hook.event == "UserPromptSubmit") return true;
  return !has_round(state) &&
         (hook.event == "PreToolUse" || hook.event == "PostToolUse" || hook.event == "PreCompact");
}

// The round is the assistant's generation, else `turn:` and the time.
void start_round(json& state, const IdeHook& hook) {
  state["roundId"] = hook.generation.empty() ? "turn:" + std::to_string(hook.ts) : hook.generation;
  state["calls"] = json::object();
  state["ended"] = false;
}

json base_event(const IdeHook& hook, const json& state) {
  return {{"source", kSource},
          {"sessionId", hook.session_id},
          {"roundId", json_member(state, "roundId")},
          {"cwd", json_member(state, "cwd")},
          {"agentType", json_member(state, "agentType")},
          {"hostKind", hook.host_kind},
          {"ts", hook.ts}};
}

// The assistant's own question tool counts besides the generic ones.
void read_tool_fields(const json& payload, IdeHook& hook) {
  hook.tool = member_text(payload, "tool_name");
  hook.tool_input = json_member(payload, "tool_input");
  hook.question = hook.tool == kFollowupQuestionTool || is_question_tool(hook.tool);
}

// UserPromptSubmit, after its start: the prompt titles the session.
void take_prompt(const HookEvents& events, const json& payload) {
  const std::string prompt = content_text(json_member(payload, "prompt"));
  if (!trim_unicode(prompt).empty()) events.send(title_event(prompt));
}

// PreToolUse: every call counts in `seq`, which names calls without a
// tool-use id; a question waits for the user and stays open in `calls`,
// any other tool is a step.
void open_tool_call(const HookEvents& events, json& state, const IdeHook& hook,
                    const json& payload) {
  const std::optional<uint64_t> seen = json_u64(json_member(state, "seq"));
  const uint64_t seq = seen && *seen < std::numeric_limits<uint64_t>::max() ? *seen + 1 : 1;
  state["seq"] = seq;
  const json& use_id = json_member(payload, "tool_use_id");
  const std::string call_id = use_id.is_string() && !use_id.get_ref<const std::string&>().empty()
                                  ? use_id.get<std::string>()
                                  : "ide:" + std::to_string(seq);
  if (!hook.question) {
    events.send(step_event(call_id, hook.tool));
    return;
  }
  state["calls"][call_id] = {{"input", hook.tool_input}, {"tool", hook.tool}};
  events.send(question_wait_event(call_id, hook.tool, hook.tool_input));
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

// PostToolUse of a question: the answer closes the one open question it
// belongs to. Ambiguous or unanswered results leave the question open:
// closing the wrong one would hide a question the user still has to
// answer.
void answer_question(const HookEvents& events, json& calls, const IdeHook& hook,
                     const json& payload) {
  if (!hook.question) return;
  const std::vector<std::string> keys =
      matching_calls(calls, member_text(payload, "tool_use_id"), hook.tool, hook.tool_input);
  if (keys.size() != 1 || is_unanswered_question_result(json_member(payload, "tool_response")))
    return;
  calls.erase(keys.front());
  events.send(resolve_event(keys.front()));
}

// Stop: the round is done, unless the assistant stopped to ask the user;
// then the round goes on once the question is answered.
void stop_round(const HookEvents& events, json& state) {
  if (!has_round(state) || !state["calls"].empty()) return;
  events.send(end_event("done"));
  state["ended"] = true;
}

// SessionEnd: the round is aborted, and its open questions go with it.
void end_session(const HookEvents& events, json& state) {
  if (!has_round(state)) return;
  events.send(end_event("aborted"));
  state["calls"] = json::object();
  state["ended"] = true;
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
  std::optional<IdeHook> identity = read_ide_identity(host.settings, payload);
  if (!identity) return false;
  IdeHook& hook = *identity;
  hook.ts = hook_event_time(payload, now);
  hook.generation = member_text(payload, "generation_id");

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  auto stored = host.ide_sessions.find(hook.session_id);
  json state = stored != host.ide_sessions.end() ? stored->second : new_ide_state();
  if (!state.is_object()) state = new_ide_state();
  if (is_stale(state, hook)) return false;
  if (is_of_another_round(state, hook)) return false;
  take_hook_context(state, hook, payload);

  const bool starts = opens_round(state, hook);
  if (starts) start_round(state, hook);
  const HookEvents events{host.session_hub, base_event(hook, state), now};
  if (starts) events.send(typed_event("start"));
  read_tool_fields(payload, hook);
  // After the end only a prompt opens the next round; the hooks before it
  // are still taken, but say nothing.
  if (!is_json_true(json_member(state, "ended"))) {
    if (hook.event == "UserPromptSubmit") {
      take_prompt(events, payload);
    } else if (hook.event == "PreToolUse") {
      open_tool_call(events, state, hook, payload);
    } else if (hook.event == "PostToolUse") {
      answer_question(events, state["calls"], hook, payload);
    } else if (hook.event == "PreCompact") {
      events.send(typed_event("activity"));
    } else if (hook.event == "Stop") {
      stop_round(events, state);
    } else if (hook.event == "SessionEnd") {
      end_session(events, state);
    }
  }

  host.ide_sessions[hook.session_id] = std::move(state);
  ++host.ide_hook_count;
  report_ide_status(host, now);
  return true;
}
