#include "adapters/codex.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "adapters/hook_payload.h"
#include "adapters/host.h"
#include "codex_recovery.h"
#include "hub.h"
#include "lib.h"
#include "siphash.h"

namespace {

// The openings of the prompts Codex sends on its own behalf (suggestions,
// their safety review, memory consolidation, conversation titles). Kept as
// one JSON text so the four openings stay byte-exact, typographic
// characters included.
constexpr std::string_view kInternalPromptTemplates = R"json([
    "# Overview Generate 0 to 3 hyperpersonalized suggestions for what this user can do with Codex",
    "You are an expert at upholding safety and compliance standards for Codex ambient suggestions.",
    "## Memory Writing Agent: Phase 2 (Consolidation) You are a Memory Writing Agent.",
    "Your task is to generate a very short title for a conversation based on the user's first message. The title must be 3–7 words, sentence case, with no quotation marks and no markdown formatting."])json";
constexpr std::string_view kQuestionReplyMarker = "<send_user_message_question_reply>";

constexpr std::array<std::string_view, 8> kCodexEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
    "PermissionRequest", "Stop", "SessionEnd", "Interrupt"};

std::vector<std::string> internal_prompt_templates() {
  std::optional<json> parsed = parse_json(kInternalPromptTemplates);
  // The text is part of the program: failing to read it is a build fault,
  // not an input the service could recover from.
  if (!parsed || !parsed->is_array()) std::abort();
  std::vector<std::string> templates;
  for (const json& t : *parsed) {
    if (!t.is_string()) std::abort();
    templates.push_back(t.get<std::string>());
  }
  return templates;
}


json new_tracking_state() {
  json state = json::object();
  state["calls"] = json::object();
  state["cwd"] = "";
  state["permissions"] = json::array();
  state["roundId"] = "";
  return state;
}

json internal_state() {
  json state = json::object();
  state["internal"] = true;
  return state;
}

// What one Codex hook says, read as the steps below need it.
struct CodexHook {
  std::string session_id;  // 1 to kMaxCodexIdBytes bytes
  std::string event;       // one of kCodexEvents
  bool starting = false;   // SessionStart, UserPromptSubmit
  bool ending = false;     // Stop, SessionEnd, Interrupt
  std::string prompt;      // the content text of a UserPromptSubmit's prompt
  int64_t ts = 0;
  std::string round_id;
  std::string tool;
  std::string tool_use_id;
  json tool_input;
  json fingerprint;  // of `tool_input`
};

// Gate and identity: Codex is switched on, and the hook names a usable
// session and one of the events Codex hooks send.
std::optional<CodexHook> read_codex_identity(const json& settings, const json& payload) {
  if (!is_source_enabled_in_settings(settings, "codex"))
    return std::nullopt;
  CodexHook hook;
  hook.session_id = first_string_field(payload, "session_id", "sessionId");
  if (hook.session_id.empty() || hook.session_id.size() > kMaxCodexIdBytes) return std::nullopt;
  hook.event = first_string_field(payload, "hook_event_name", "hookEventName");
  if (std::ranges::find(kCodexEvents, hook.event) == kCodexEvents.end()) return std::nullopt;
  hook.starting = is_starting_event(hook.event);
  hook.ending = is_ending_event(hook.event);
  if (hook.event == "UserPromptSubmit") hook.prompt = content_text(json_member(payload, "prompt"));
  return hook;
}

// A session of Codex's own background prompts: marked so once, for good.
bool is_internal_session(const AdapterHost& host, const CodexHook& hook) {
  auto found = host.codex_sessions.find(hook.session_id);
  if (found != host.codex_sessions.end() && is_json_true(json_member(found->second, "internal")))
    return true;
  return hook.event == "UserPromptSubmit" && is_internal_codex_prompt(hook.prompt);
}

// Hides a session that belongs to a background prompt: the marker stays so
// every later hook of it is refused too.
void hide_internal_session(AdapterHost& host, const std::string& session_id, int64_t now) {
  host.codex_sessions[session_id] = internal_state();
  host.session_hub.sessions.erase(session_key("codex", session_id));
  forget_recovery_session(host.home, host.settings, host.integration_choices, session_id,
                          now);
}

// The round id of the hook, from its turn id, its kind and the stored
// state; false when the turn id is too long to use.
bool read_round_id(const json& payload, const json& state, CodexHook& hook) {
  const std::string turn = first_string_field(payload, "turn_id", "turnId");
  if (turn.size() > kMaxCodexIdBytes) return false;
  hook.round_id = event_round_id(turn, hook.starting, state, hook.ts);
  return true;
}

// Round checks of a known session: an event of another round is taken only
// when it starts a round newer than anything the hub took of the session,
// so a late or replayed prompt cannot reset the live round; an ended round
// takes nothing more.
bool round_takes_hook(const SessionHub& hub, const json& state, const CodexHook& hook) {
  if (!json_equal(json_member(state, "roundId"), json(hook.round_id))) {
    if (!hook.starting) return false;
    auto session = hub.sessions.find(session_key("codex", hook.session_id));
    const int64_t updated =
        session == hub.sessions.end() ? 0 : session_updated_at(session->second).value_or(0);
    return hook.ts > updated;
  }
  return !is_json_true(json_member(state, "ended"));
}

// A new round, or a new session, starts with no calls, no permissions and
// no end; the working folder carries over from round to round.
json enter_round(json state, bool known, const CodexHook& hook, const json& payload) {
  const bool same_round = known && json_equal(json_member(state, "roundId"), json(hook.round_id));
  if (!state.is_object()) state = new_tracking_state();
  if (!same_round) {
    state["calls"] = json::object();
    state["permissions"] = json::array();
    state["ended"] = false;
  }
  if (!state["calls"].is_object()) state["calls"] = json::object();
  if (!state["permissions"].is_array()) state["permissions"] = json::array();
  if (!state["ended"].is_boolean()) state["ended"] = false;
  state["roundId"] = hook.round_id;
  keep_payload_cwd(state, payload);
  return state;
}

enum class PromptKind {
  kBlank,          // empty once trimmed, or no prompt at all
  kQuestionReply,  // the answer to questions Codex asked
  kMarkup,         // any other text Codex wraps in `<...>`
  kOrdinary,       // what the user typed
};

PromptKind prompt_kind(const std::string& prompt) {
  const std::string trimmed = trim_unicode(prompt);
  if (trimmed.empty()) return PromptKind::kBlank;
  if (trimmed.starts_with(kQuestionReplyMarker)) return PromptKind::kQuestionReply;
  if (trimmed.front() == '<') return PromptKind::kMarkup;
  return PromptKind::kOrdinary;
}

// The optional (asynchronous) question waits that an ordinary prompt
// answers, read before the prompt's own start reaches the hub.
std::vector<std::string> optional_waits_to_release(const SessionHub& hub, const CodexHook& hook) {
  std::vector<std::string> ids;
  if (prompt_kind(hook.prompt) != PromptKind::kOrdinary) return ids;
  auto session = hub.sessions.find(session_key("codex", hook.session_id));
  if (session == hub.sessions.end()) return ids;
  const json& pending = json_member(session->second, "pending");
  if (!pending.is_array()) return ids;
  for (const json& item : pending) {
    if (!is_json_true(json_member(item, "optional"))) continue;
    std::string id = value_text(json_member(item, "id"));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

json base_event(const CodexHook& hook, const json& state) {
  return {{"source", "codex"},
          {"sessionId", hook.session_id},
          {"cwd", json_member(state, "cwd")},
          {"roundId", hook.round_id},
          {"ts", hook.ts}};
}

void read_tool_fields(const json& payload, CodexHook& hook) {
  hook.tool = first_string_field(payload, "tool_name", "toolName");
  hook.tool_use_id = first_string_field(payload, "tool_use_id", "toolUseId");
  hook.tool_input = tool_input_of(payload);
  hook.fingerprint = command_fingerprint(hook.tool_input);
}

json call_record(const CodexHook& hook, bool async, bool resolved) {
  return {{"async", async},
          {"command", hook.fingerprint},
          {"resolved", resolved},
          {"tool", hook.tool},
          {"ts", hook.ts}};
}

// Stop, SessionEnd, Interrupt. Only an end the hub took closes the round
// here; otherwise a later, correct end of the same round would be refused
// as well. Permissions go unanswered; open calls stay, so that their late
// results are refused with the round.
bool end_round(const HookEvents& events, json& state, const CodexHook& hook) {
  if (!events.send(end_event(hook.event == "Interrupt" ? "aborted" : "done"))) return false;
  state["permissions"] = json::array();
  state["ended"] = true;
  return true;
}

// PreToolUse: a call with a tool-use id is recorded open unless it has
// already finished; a question tool waits for the user (optionally, when
// asynchronous), any other tool is a step.
void open_tool_call(const HookEvents& events, json& calls, const CodexHook& hook) {
  const std::string& id = hook.tool_use_id;
  if (id.empty() || is_resolved_call(calls, id)) return;
  const bool async = is_async_question_tool(hook.tool);
  calls[id] = call_record(hook, async, false);
  if (!is_question_tool(hook.tool)) {
    events.send(step_event(id, hook.tool));
    return;
  }
  json wait = question_wait_event(id, hook.tool, hook.tool_input);
  if (async) wait["optional"] = true;
  events.send(std::move(wait));
}

// Whether a finished call settles the permission request: the request
// names the call, or names none and asked for the same tool and command.
bool settles_permission(const json& permission, const CodexHook& hook) {
  const json& owner = json_member(permission, "call");
  if (is_json_text(owner, hook.tool_use_id)) return true;
  return value_text(owner).empty() && is_json_text(json_member(permission, "tool"), hook.tool) &&
         json_equal(json_member(permission, "command"), hook.fingerprint);
}

// PostToolUse: the call is recorded finished, even when its start was
// missed. An asynchronous question stays pending after its call returns
// (the next ordinary prompt answers it); the call's permission requests
// are settled with it.
void finish_tool_call(const HookEvents& events, json& state, const CodexHook& hook) {
  const std::string& id = hook.tool_use_id;
  if (id.empty()) return;
  json& calls = state["calls"];
  const bool async = is_async_call(calls, id, hook.tool);
  calls[id] = call_record(hook, async, true);
  if (!async) events.send(resolve_event(id));

  json kept = json::array();
  for (json& permission : state["permissions"]) {
    if (settles_permission(permission, hook)) {
      events.send({{"type", "permission_resolve"}, {"callId", json_member(permission, "id")}});
    } else {
      kept.push_back(std::move(permission));
    }
  }
  state["permissions"] = std::move(kept);
}

// PermissionRequest: it belongs to the open call it names or matches by
// tool and command, else to its tool-use id (or to no call at all); one for
// a finished call comes late and adds nothing. Repeated requests for one
// call are each checked.
void request_permission(const HookEvents& events, json& state, const CodexHook& hook) {
  std::optional<CodexCallMatch> match =
      find_permission_call(state["calls"], hook.tool_use_id, hook.tool, hook.fingerprint);
  if (match && is_json_true(json_member(match->call, "resolved"))) return;
  const std::string owner = match ? match->key : hook.tool_use_id;
  const std::string id = "perm:" + (owner.empty() ? std::to_string(hook.ts) : owner);
  json permission = {
      {"call", owner}, {"command", hook.fingerprint}, {"id", id}, {"tool", hook.tool}};
  state["permissions"].push_back(std::move(permission));
  events.send({{"type", "permission_check"}, {"callId", id}});
}

// UserPromptSubmit, after its start: a question reply answers the questions
// it names; an ordinary prompt answers the optional waits and titles the
// session; markup and blank prompts say nothing more.
void take_prompt(const HookEvents& events, const CodexHook& hook,
                 const std::vector<std::string>& released) {
  switch (prompt_kind(hook.prompt)) {
    case PromptKind::kQuestionReply:
      for (const std::string& id : parse_question_reply(hook.prompt))
        events.send(resolve_event(id));
      break;
    case PromptKind::kOrdinary:
      for (const std::string& id : released) events.send(resolve_event(id));
      events.send(title_event(hook.prompt));
      break;
    case PromptKind::kBlank:
    case PromptKind::kMarkup:
      break;
  }
}

}  // namespace

bool is_internal_codex_prompt(std::string_view text) {
  std::string collapsed = collapse_unicode_space(text);
  for (const std::string& opening : internal_prompt_templates())
    if (std::string_view(collapsed).starts_with(opening)) return true;
  return false;
}

std::optional<int64_t> session_updated_at(const json& record) {
  return json_i64(json_member(record, "updatedAt"));
}

json command_fingerprint(const json& tool_input) {
  const json& command = json_member(tool_input, "command");
  if (command.is_null()) return nullptr;
  std::string bytes = dump_compact(command);
  bytes += '\xFF';
  return std::to_string(siphash13(0, 0, bytes));
}

std::optional<CodexCallMatch> find_permission_call(const json& calls,
                                                   std::string_view tool_use_id,
                                                   std::string_view tool,
                                                   const json& fingerprint) {
  if (!calls.is_object()) return std::nullopt;
  std::optional<CodexCallMatch> best;
  bool best_open = false;
  int64_t best_ts = 0;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    const json& call = it.value();
    if (!tool_use_id.empty()) {
      if (it.key() != tool_use_id) continue;
    } else {
      if (!is_json_text(json_member(call, "tool"), tool)) continue;
      if (!json_equal(json_member(call, "command"), fingerprint)) continue;
    }
    bool open = !is_json_true(json_member(call, "resolved"));
    int64_t ts = json_time(json_member(call, "ts"));
    // Equally good later keys win, hence >= on the time.
    if (!best || (open && !best_open) || (open == best_open && ts >= best_ts)) {
      best = CodexCallMatch{it.key(), call};
      best_open = open;
      best_ts = ts;
    }
  }
  return best;
}

void close_codex_round(AdapterHost& host, const std::string& session_id,
                       const std::string& round_id) {
  json state = new_tracking_state();
  if (auto found = host.codex_sessions.find(session_id); found != host.codex_sessions.end()) {
    const json& cwd = json_member(found->second, "cwd");
    if (cwd.is_string()) state["cwd"] = cwd;
  }
  state["roundId"] = round_id;
  state["ended"] = true;
  host.codex_sessions[session_id] = std::move(state);
}

void report_codex_status(AdapterHost& host, uint64_t now) {
  restore_recovered_codex_sessions(host, now);
  set_source_status(host.session_hub, "codex", "ok",
                    host.codex_hook_count != 0
                        ? "已连接 Codex Hook（不读取会话文件）"
                        : "等待新的 Codex Hook；仅恢复本应用已跟踪的会话",
                    now);
}

bool handle_codex_hook(AdapterHost& host, const json& payload, uint64_t now) {
  restore_recovered_codex_sessions(host, now);
  std::optional<CodexHook> identity = read_codex_identity(host.settings, payload);
  if (!identity) return false;
  CodexHook& hook = *identity;
  if (is_internal_session(host, hook)) {
    hide_internal_session(host, hook.session_id, clamp_to_signed(now));
    return false;
  }
  hook.ts = hook_event_time(payload, now);

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  auto stored = host.codex_sessions.find(hook.session_id);
  const bool known = stored != host.codex_sessions.end();
  if (!known && hook.ending) return false;  // no round to end
  json state = known ? stored->second : new_tracking_state();
  if (!read_round_id(payload, state, hook)) return false;
  if (known && !round_takes_hook(host.session_hub, state, hook)) return false;
  state = enter_round(std::move(state), known, hook, payload);

  const std::vector<std::string> released = optional_waits_to_release(host.session_hub, hook);
  // The hub checks Codex events against the wall clock; `now` covers the
  // payload's time and the recovery file only.
  const HookEvents events{host.session_hub, base_event(hook, state), now_ms()};
  if (!known || hook.starting) events.send(typed_event("start"));
  read_tool_fields(payload, hook);
  if (hook.ending) {
    if (!end_round(events, state, hook)) return false;
  } else if (hook.event == "PreToolUse") {
    open_tool_call(events, state["calls"], hook);
  } else if (hook.event == "PostToolUse") {
    finish_tool_call(events, state, hook);
  } else if (hook.event == "PermissionRequest") {
    request_permission(events, state, hook);
  } else if (hook.event == "UserPromptSubmit") {
    take_prompt(events, hook, released);
  }
  cap_resolved_calls(state["calls"], kMaxCodexCalls);

  host.codex_sessions[hook.session_id] = std::move(state);
  sync_codex_recovery(host, hook.session_id, now);
  ++host.codex_hook_count;
  report_codex_status(host, now);
  return true;
}
