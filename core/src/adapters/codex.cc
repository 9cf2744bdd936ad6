#include "adapters/codex.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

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
constexpr std::string_view kAsyncQuestionSuffix = "request_user_input_async";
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

// Bytes of the Unicode White_Space character starting at `s[i]`, 0 when
// there is none. Every member is matched by its UTF-8 form; the lead bytes
// 0xC2, 0xE1, 0xE2 and 0xE3 never continue a sequence, so in valid UTF-8 a
// match always starts on a character boundary.
size_t white_space_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  unsigned b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    unsigned b1 = at(1), b2 = at(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) ||             // U+2000..U+200A
                       b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))  // U+2028, U+2029, U+202F
      return 3;
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// The words between white-space runs, joined by one blank.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = white_space_length(text, i)) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += text[i++];
  }
  return out;
}

bool is_codex_event(std::string_view name) {
  for (std::string_view e : kCodexEvents)
    if (e == name) return true;
  return false;
}

bool is_async_question_tool(std::string_view tool) {
  return tool.size() >= kAsyncQuestionSuffix.size() && tool.ends_with(kAsyncQuestionSuffix);
}

// `tool_input`, or `toolInput` only when `tool_input` is absent: a present
// null still wins.
json tool_input_of(const json& payload) {
  if (payload.is_object()) {
    if (payload.contains("tool_input")) return payload["tool_input"];
    if (payload.contains("toolInput")) return payload["toolInput"];
  }
  return nullptr;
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

json make_object(std::initializer_list<std::pair<const char*, json>> members) {
  json out = json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Hides a session that belongs to a background prompt: the marker stays so
// every later hook of it is refused too.
void hide_internal_session(AdapterHost& host, const std::string& session_id, int64_t now) {
  host.codex_sessions[session_id] = internal_state();
  host.session_hub.sessions.erase(session_key("codex", session_id));
  forget_recovery_session(host.home, host.settings, host.integration_choices, session_id,
                          now);
}

// The ids of the optional (asynchronous) question waits that an ordinary
// prompt releases, read before the prompt's own start is applied.
std::vector<json> optional_wait_ids(const SessionHub& hub, const std::string& key) {
  std::vector<json> ids;
  auto it = hub.sessions.find(key);
  if (it == hub.sessions.end()) return ids;
  const json& pending = json_member(it->second, "pending");
  if (!pending.is_array()) return ids;
  for (const json& item : pending) {
    if (!is_json_true(json_member(item, "optional"))) continue;
    std::string id = value_text(json_member(item, "id"));
    if (!id.empty()) ids.emplace_back(std::move(id));
  }
  return ids;
}

}  // namespace

bool is_internal_codex_prompt(std::string_view text) {
  std::string collapsed = collapse_white_space(text);
  for (const std::string& opening : internal_prompt_templates())
    if (std::string_view(collapsed).starts_with(opening)) return true;
  return false;
}

std::string event_round_id(const std::string& turn, bool starting, const json& state,
                           int64_t ts) {
  if (!turn.empty()) return turn;
  const json& current = json_member(state, "roundId");
  if (!starting && current.is_string() && !current.get_ref<const std::string&>().empty())
    return current.get<std::string>();
  return "turn:" + std::to_string(ts);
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
      const json& call_tool = json_member(call, "tool");
      if (!call_tool.is_string() || call_tool.get_ref<const std::string&>() != tool) continue;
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

std::optional<std::string> oldest_resolved_call(const json& calls) {
  if (!calls.is_object()) return std::nullopt;
  std::optional<std::string> oldest;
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
  const int64_t now_signed = clamp_to_signed(now);
  restore_recovered_codex_sessions(host, now);

  // Gate and identity.
  if (!is_source_enabled_in_settings(host.settings, "codex")) return false;
  const std::string sid = first_string_field(payload, "session_id", "sessionId");
  if (sid.empty() || sid.size() > kMaxCodexIdBytes) return false;
  const std::string event = first_string_field(payload, "hook_event_name", "hookEventName");
  if (!is_codex_event(event)) return false;
  const bool starting = event == "SessionStart" || event == "UserPromptSubmit";
  const bool ending = event == "Stop" || event == "SessionEnd" || event == "Interrupt";
  const std::string key = session_key("codex", sid);

  // Background prompts of Codex itself are never shown.
  const std::string prompt =
      event == "UserPromptSubmit" ? content_text(json_member(payload, "prompt")) : "";
  auto found = host.codex_sessions.find(sid);
  if ((found != host.codex_sessions.end() &&
       is_json_true(json_member(found->second, "internal"))) ||
      (event == "UserPromptSubmit" && is_internal_codex_prompt(prompt))) {
    hide_internal_session(host, sid, now_signed);
    return false;
  }

  std::optional<int64_t> stamp = json_i64(json_member(payload, "timestamp"));
  const int64_t ts = stamp && *stamp >= 1 ? *stamp : now_signed;

  // Everything below works on a copy; the stored state is replaced only
  // once the hook is known to be handled.
  const bool has_state = found != host.codex_sessions.end();
  if (!has_state && ending) return false;
  json state = has_state ? found->second : new_tracking_state();

  const std::string turn = first_string_field(payload, "turn_id", "turnId");
  if (turn.size() > kMaxCodexIdBytes) return false;
  const std::string round = event_round_id(turn, starting, state, ts);

  const bool same_round = json_equal(json_member(state, "roundId"), json(round));
  if (has_state) {
    if (!same_round) {
      if (!starting) return false;  // an event of a foreign round
      // A new round must be strictly newer than what the hub already took,
      // so a late or replayed prompt cannot reset the live round.
      auto hub_it = host.session_hub.sessions.find(key);
      int64_t updated = hub_it == host.session_hub.sessions.end()
                            ? 0
                            : session_updated_at(hub_it->second).value_or(0);
      if (ts <= updated) return false;
    } else if (is_json_true(json_member(state, "ended"))) {
      return false;  // an ended round takes nothing more
    }
  }

  // From here on the hook is handled.
  if (!state.is_object()) state = new_tracking_state();
  if (!has_state || !same_round) {
    state["calls"] = json::object();
    state["permissions"] = json::array();
    state["ended"] = false;
  }
  if (!state["calls"].is_object()) state["calls"] = json::object();
  if (!state["permissions"].is_array()) state["permissions"] = json::array();
  if (!state["ended"].is_boolean()) state["ended"] = false;
  if (!state["cwd"].is_string()) state["cwd"] = "";
  state["roundId"] = round;
  const json& payload_cwd = json_member(payload, "cwd");
  if (payload_cwd.is_string() && !payload_cwd.get_ref<const std::string&>().empty())
    state["cwd"] = payload_cwd;

  const std::string trimmed_prompt = trim_unicode(prompt);
  std::vector<json> released;
  if (event == "UserPromptSubmit" && !trimmed_prompt.empty() && trimmed_prompt[0] != '<')
    released = optional_wait_ids(host.session_hub, key);

  SessionHub& hub = host.session_hub;
  const json base = make_object({{"source", "codex"},
                                 {"sessionId", sid},
                                 {"cwd", state["cwd"]},
                                 {"roundId", round},
                                 {"ts", ts}});
  // Foreign and ended rounds are refused above, so the events below belong
  // to the tracked round; one the hub drops all the same (stamped before
  // the session's last event) leaves nothing here to undo. Only the end
  // changes what the adapter believes, and its answer is looked at.
  if (!has_state || starting) (void)apply_event_with(hub, base, make_object({{"type", "start"}}));

  const std::string tool = first_string_field(payload, "tool_name", "toolName");
  const std::string call_id = first_string_field(payload, "tool_use_id", "toolUseId");
  const json tool_input = tool_input_of(payload);
  const json fingerprint = command_fingerprint(tool_input);
  json& calls = state["calls"];
  json& permissions = state["permissions"];

  if (ending) {
    // Only an end the hub took closes the round here; otherwise a later,
    // correct end of the same round would be refused as well.
    if (!apply_event_with(hub, base,
                          make_object({{"type", "end"},
                                       {"status", event == "Interrupt" ? "aborted" : "done"}})))
      return false;
    // Open calls stay: their late PostToolUse is refused with the round.
    permissions = json::array();
    state["ended"] = true;
  } else if (event == "PreToolUse") {
    const bool known_resolved =
        calls.contains(call_id) && is_json_true(json_member(calls[call_id], "resolved"));
    if (!call_id.empty() && !known_resolved) {
      const bool async = is_async_question_tool(tool);
      calls[call_id] = make_object({{"async", async},
                                    {"command", fingerprint},
                                    {"resolved", false},
                                    {"tool", tool},
                                    {"ts", ts}});
      if (is_question_tool(tool)) {
        json wait = make_object({{"type", "wait"},
                                 {"callId", call_id},
                                 {"tool", tool},
                                 {"text", question_summary(tool_input)},
                                 {"questions", extract_questions(tool_input)}});
        if (async) wait["optional"] = true;
        (void)apply_event_with(hub, base, std::move(wait));
      } else {
        (void)apply_event_with(
            hub, base, make_object({{"type", "step"}, {"eventId", call_id}, {"label", tool}}));
      }
    }
  } else if (event == "PostToolUse") {
    if (!call_id.empty()) {
      // An asynchronous question stays pending after its call returns; the
      // next ordinary prompt releases it.
      const bool async = (calls.contains(call_id) &&
                          is_json_true(json_member(calls[call_id], "async"))) ||
                         is_async_question_tool(tool);
      calls[call_id] = make_object({{"async", async},
                                    {"command", fingerprint},
                                    {"resolved", true},
                                    {"tool", tool},
                                    {"ts", ts}});
      if (!async)
        (void)apply_event_with(hub, base, make_object({{"type", "resolve"}, {"callId", call_id}}));
      json kept = json::array();
      for (json& permission : permissions) {
        const json& owner = json_member(permission, "call");
        const json& permission_tool = json_member(permission, "tool");
        const bool matches =
            (owner.is_string() && owner.get_ref<const std::string&>() == call_id) ||
            (value_text(owner).empty() && permission_tool.is_string() &&
             permission_tool.get_ref<const std::string&>() == tool &&
             json_equal(json_member(permission, "command"), fingerprint));
        if (matches) {
          (void)apply_event_with(hub, base,
                                 make_object({{"type", "permission_resolve"},
                                              {"callId", json_member(permission, "id")}}));
        } else {
          kept.push_back(std::move(permission));
        }
      }
      permissions = std::move(kept);
    }
  } else if (event == "PermissionRequest") {
    std::optional<CodexCallMatch> match =
        find_permission_call(calls, call_id, tool, fingerprint);
    if (!match || !is_json_true(json_member(match->call, "resolved"))) {
      const std::string owner = match ? match->key : call_id;
      const std::string permission_id =
          "perm:" + (owner.empty() ? std::to_string(ts) : owner);
      permissions.push_back(make_object({{"call", owner},
                                         {"command", fingerprint},
                                         {"id", permission_id},
                                         {"tool", tool}}));
      (void)apply_event_with(
          hub, base, make_object({{"type", "permission_check"}, {"callId", permission_id}}));
    }
  } else if (event == "UserPromptSubmit" && !trimmed_prompt.empty()) {
    if (trimmed_prompt.size() >= kQuestionReplyMarker.size() &&
        trimmed_prompt.starts_with(kQuestionReplyMarker)) {
      for (const std::string& id : parse_question_reply(prompt))
        (void)apply_event_with(hub, base, make_object({{"type", "resolve"}, {"callId", id}}));
    } else if (trimmed_prompt[0] != '<') {
      for (const json& id : released)
        (void)apply_event_with(hub, base, make_object({{"type", "resolve"}, {"callId", id}}));
      (void)apply_event_with(hub, base, make_object({{"type", "meta"}, {"title", prompt}}));
    }
  }

  // Open calls are never dropped: their results must still find them.
  while (calls.size() > kMaxCodexCalls) {
    std::optional<std::string> oldest = oldest_resolved_call(calls);
    if (!oldest) break;
    calls.erase(*oldest);
  }

  host.codex_sessions[sid] = std::move(state);
  sync_codex_recovery(host, sid, now);
  ++host.codex_hook_count;
  report_codex_status(host, now);
  return true;
}
