#include "adapters/codeg_webhook.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>
#include <utility>

#include "adapters/codeg.h"
#include "adapters/codeg_db.h"
#include "adapters/codeg_stream_events.h"
#include "adapters/codeg_subagents.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kPlaceholderPrefix = "connection:";

bool is_request(std::string_view event) {
  return event == "question_request" || event == "permission_request";
}

bool is_end(std::string_view event) { return event == "error" || event == "turn_complete"; }

// The conversation the post is about: the snapshot's, else what this
// connection is known to run, else the placeholder. An empty id is no
// conversation: its session key could not be applied.
std::string conversation_of(const AdapterHost& host, const std::string& connection_id,
                            const json& snapshot, const std::string& placeholder) {
  if (std::string id = codeg_conversation_id(snapshot); !id.empty()) return id;
  const CodegState& state = host.codeg_state;
  if (auto it = state.subagent_connections.find(connection_id);
      it != state.subagent_connections.end() && !it->second.conversation_id.empty())
    return it->second.conversation_id;
  if (auto it = state.conversation_ids.find(connection_id); it != state.conversation_ids.end())
    return it->second;
  return placeholder;
}

// Keeps the map within its bound without losing the entry just stored.
void remember_conversation(CodegState& state, const std::string& connection_id,
                           const std::string& conversation_id) {
  state.conversation_ids.insert_or_assign(connection_id, conversation_id);
  if (state.conversation_ids.size() <= kMaxCodegConversationIds) return;
  for (auto it = state.conversation_ids.begin(); it != state.conversation_ids.end(); ++it) {
    if (it->first != connection_id) {
      state.conversation_ids.erase(it);
      return;
    }
  }
}

// The skip rules of a top-level post, in their order: true when the post
// changes nothing (the stream already applies this connection's events, or
// the post would end or reopen a round Codeg does not report). A closed
// session that a prompt or request reaches is opened again.
bool skipped(AdapterHost& host, const std::string& connection_id,
             const std::string& conversation_id, const std::string& event, const json& snapshot) {
  CodegState& state = host.codeg_state;
  const json& status = json_member(snapshot, "status");
  if (auto it = state.subscriptions.find(connection_id); it != state.subscriptions.end()) {
    const int64_t last = it->second.last_seq ? it->second.last_seq->load(std::memory_order_relaxed)
                                             : -1;
    if (last != -1) {
      // An older state than the stream has applied.
      if (auto seq = codeg_seq(json_member(snapshot, "event_seq")); seq && *seq < last)
        return true;
      if (event == "user_prompt_sent" && status.is_string() && !is_json_text(status, "prompting")) {
        const json* session = codeg_session(host, conversation_id);
        if (session && has_terminal_status(*session)) return true;
      }
      // Such a connection's requests reach the hub through the stream.
      if (is_request(event)) return true;
    }
  }
  if (event == "turn_complete" && is_json_text(status, "prompting")) return true;
  const std::string key = "codeg:" + conversation_id;
  if (host.closed_session_keys.contains(key)) {
    if (is_end(event)) return true;
    host.closed_session_keys.erase(key);
  }
  return false;
}

// Every member of an object as a session keeps it.
void bound_members(json& object) {
  for (auto member : object.items()) member.value() = bound_codeg_value(member.value());
}

// Drops the elements of an array beyond its first `count`.
void keep_first(json& array, size_t count) {
  if (array.is_array() && array.size() > count)
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(count), array.end());
}

std::string fields_text(const json& fields) {
  std::string text;
  if (!fields.is_array()) return text;
  for (const json& field : fields) {
    std::string line = value_text(json_member(field, "value"));
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void apply_request(AdapterHost& host, const std::string& connection_id,
                   const std::string& conversation_id, const std::string& event,
                   const json& snapshot, const json& post, const json& base, uint64_t n) {
  const json* session = codeg_session(host, conversation_id);
  if (session && has_terminal_status(*session)) return;
  const json request = codeg_snapshot_request(snapshot);
  // A new request replaces whatever was still open.
  resolve_codeg_pending(host, conversation_id, base);
  std::string text;
  if (!request.is_null()) {
    text = question_summary(request);
  } else {
    text = fields_text(json_member(post, "fields"));
    if (text.empty()) text = value_text(json_member(post, "body"));
  }
  const std::string call_id = codeg_request_id(request).value_or(
      "codeg:" + connection_id + ":" + std::to_string(n));
  json members =
      codeg_wait_members(call_id, event == "question_request" ? "ask" : "permission", request);
  members["text"] = std::move(text);
  (void)apply_event_with(host.session_hub, base, std::move(members));
}

}  // namespace

bool handle_codeg_webhook(AdapterHost& host, const json& post) {
  if (!codeg_monitoring_wanted(host)) return false;
  if (!is_json_text(json_member(post, "source"), "codeg")) return false;
  const std::string event = value_text(json_member(post, "event"));
  if (std::ranges::find(kCodegEventKinds, event) == kCodegEventKinds.end()) return false;
  const std::string connection = value_text(json_member(post, "connection_id"));
  if (trim_unicode(connection).empty() || connection.size() > kMaxCodegIdBytes)
    return false;

  CodegState& state = host.codeg_state;
  if (auto it = state.subagent_connections.find(connection);
      it != state.subagent_connections.end() && !is_request(event)) {
    if (it->second.pending_request_id && is_end(event))
      finish_codeg_subagent_turn(host, connection, std::nullopt);
    return true;
  }

  const json snapshot = fetch_codeg_connection_snapshot(host, connection);

  const std::string placeholder = std::string(kPlaceholderPrefix) + connection;
  const std::string conversation = conversation_of(host, connection, snapshot, placeholder);
  json details = json::object();
  if (conversation == placeholder) {
    // An end that nothing shows would only create a session to end.
    if (is_end(event) && !codeg_session(host, placeholder)) return true;
  } else {
    remember_conversation(state, connection, conversation);
    host.session_hub.sessions.erase("codeg:" + placeholder);
    if (auto found = lookup_codeg_conversation(host, conversation)) details = std::move(*found);
  }

  if (is_json_true(json_member(details, "isSubagent")) ||
      state.subagent_connections.contains(connection)) {
    if (is_codeg_codex_agent(json_member(details, "agentType")))
      remember_thread_id(host.session_hub, codeg_thread_id(snapshot, details));
    state.subagent_connections[connection].conversation_id = conversation;
    if (is_request(event)) {
      handle_codeg_subagent_request(host, connection, conversation, snapshot, details, post);
    } else {
      drop_codeg_subscription(host, connection);
      host.session_hub.sessions.erase("codeg:" + placeholder);
      host.session_hub.sessions.erase("codeg:" + conversation);
    }
    return true;
  }

  // The stream of a connection is for one conversation only.
  if (auto it = state.subscriptions.find(connection);
      it != state.subscriptions.end() && it->second.conversation_id != conversation)
    state.subscriptions.erase(it);
  if (skipped(host, connection, conversation, event, snapshot)) return true;

  const uint64_t now = now_ms();
  const uint64_t n = ++state.sequence;
  std::optional<std::string> round_title;
  if (event == "user_prompt_sent" || !codeg_session(host, conversation))
    round_title = value_text(json_member(post, "body"));
  const json base =
      apply_codeg_session_meta(host, conversation, snapshot, details, now, n, round_title);

  // Codeg's events carry the service's clock, so the hub drops one only
  // after the clock was set back, which leaves nothing here to undo.
  if (event == "error") {
    (void)apply_event_with(host.session_hub, base, json{{"type", "end"}, {"status", "error"}});
  } else if (event == "turn_complete") {
    (void)apply_event_with(host.session_hub, base, json{{"type", "end"}, {"status", "done"}});
  } else if (is_request(event)) {
    apply_request(host, connection, conversation, event, snapshot, post, base, n);
  }

  if (is_json_text(json_member(snapshot, "status"), "prompting"))
    apply_codeg_snapshot(host, connection, conversation, snapshot, false);
  ensure_codeg_subscription(host, connection, conversation);
  advance_codeg_event_seq(host, connection, snapshot);
  set_source_status(host.session_hub, "codeg", "ok", std::string(kCodegWebhookReceived));
  return true;
}

json apply_codeg_session_meta(AdapterHost& host, const std::string& conversation_id,
                              const json& snapshot, const json& details, uint64_t now,
                              uint64_t n, const std::optional<std::string>& round_title) {
  json base = details.is_object() ? details : json::object();
  bound_members(base);
  base["source"] = "codeg";
  base["sessionId"] = conversation_id;
  base["ts"] = now;
  if (codeg_has(snapshot, "external_id"))
    base["externalId"] = bound_codeg_value(json_member(snapshot, "external_id"));
  if (codeg_has(snapshot, "folder_id"))
    base["folderId"] = bound_codeg_value(json_member(snapshot, "folder_id"));
  if (round_title) {
    std::string title = value_text(json_member(base, "title"));
    if (title.empty()) title = *round_title;
    (void)apply_event_with(
        host.session_hub, base,
        json{{"type", "start"},
             {"roundId", "hook:" + std::to_string(now) + ":" + std::to_string(n)},
             {"title", std::move(title)}});
  }
  return base;
}

void emit_codeg_event(AdapterHost& host, const std::string& conversation_id, json extra) {
  json base = {{"source", "codeg"}, {"sessionId", conversation_id}, {"ts", now_ms()}};
  // Stamped now, so stale only under a clock set back (see the handler).
  (void)apply_event(host.session_hub, merge_objects(std::move(base), std::move(extra)));
}

// Credentials that no longer reach Codeg, or that Codeg refuses, are
// dropped, so the next call reads port and token from Codeg's database
// again: Codeg may have restarted its web service with new ones, and a kept
// stale pair would fail every later call. The streams follow the new pair.
// Any other refusal came from Codeg with this pair, which stays, so a post
// still starts the connection's stream.
json fetch_codeg_connection_snapshot(AdapterHost& host, const std::string& connection_id) {
  CodegState& state = host.codeg_state;
  if (!state.web_service) {
    if (auto service = read_codeg_web_service(host))
      set_codeg_web_service(host, std::move(*service));
  }
  if (!state.web_service) return json(nullptr);
  auto snapshot = fetch_codeg_snapshot(*state.web_service, connection_id);
  if (snapshot) return std::move(*snapshot);
  if (snapshot.error().credentials_unusable) state.web_service.reset();
  return json(nullptr);
}

void advance_codeg_event_seq(AdapterHost& host, const std::string& connection_id,
                             const json& snapshot) {
  const std::optional<int64_t> seq = codeg_seq(json_member(snapshot, "event_seq"));
  if (!seq) return;
  auto it = host.codeg_state.subscriptions.find(connection_id);
  if (it == host.codeg_state.subscriptions.end() || !it->second.last_seq) return;
  std::atomic<int64_t>& last = *it->second.last_seq;
  // A running maximum: an older snapshot must not make the stream apply
  // events again that it already applied.
  if (last.load(std::memory_order_relaxed) < *seq) last.store(*seq, std::memory_order_relaxed);
}

std::string bound_codeg_text(std::string_view text) {
  return truncate_chars(text, kMaxCodegTextChars);
}

json bound_codeg_value(const json& v) {
  if (v.is_string()) return bound_codeg_text(v.get_ref<const std::string&>());
  if (!v.is_structured()) return v;
  std::string text = dump_compact(v);
  if (!exceeds_chars(text, kMaxCodegTextChars)) return v;
  return bound_codeg_text(text);
}

std::string codeg_conversation_id(const json& snapshot) {
  if (!codeg_has(snapshot, "conversation_id")) return std::string();
  std::string id = value_text(json_member(snapshot, "conversation_id"));
  if (id.size() > kMaxCodegIdBytes) return std::string();
  return id;
}

std::string codeg_thread_id(const json& snapshot, const json& details) {
  std::string thread = value_text(json_member(snapshot, "external_id"));
  if (thread.empty()) thread = value_text(json_member(details, "externalId"));
  return bound_codeg_text(thread);
}

std::optional<int64_t> codeg_seq(const json& v) {
  const std::optional<uint64_t> seq = json_u64(v);
  if (!seq || *seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return static_cast<int64_t>(*seq);
}

bool codeg_has(const json& object, std::string_view key) {
  return !json_member(object, key).is_null();
}

json codeg_snapshot_request(const json& snapshot) {
  for (std::string_view key : {"pending_question", "pending_plan_approval", "pending_permission"}) {
    if (codeg_has(snapshot, key)) return build_codeg_pending_item(key, json_member(snapshot, key));
  }
  return json(nullptr);
}

json build_codeg_pending_item(std::string_view key, const json& value) {
  if (key == "pending_question") return value;
  if (key == "pending_plan_approval") {
    json question = {{"question", json_member(value, "plan_markdown")},
                     {"options", json::array({json{{"label", "批准"}}, json{{"label", "拒绝"}}})}};
    return json{{"approval_id", json_member(value, "approval_id")},
                {"questions", json::array({std::move(question)})}};
  }
  const json& tool_call = json_member(value, "tool_call");
  const json& title = json_member(tool_call, "title");
  const json& name = json_member(tool_call, "name");
  json options = json::array();
  if (const json& given = json_member(value, "options"); given.is_array()) {
    for (const json& option : given) options.push_back(codeg_option_label(option));
  }
  json question = {{"question", title.is_string()  ? title
                                : name.is_string() ? name
                                                   : json("需要你的许可")},
                   {"options", std::move(options)}};
  return json{{"request_id", json_member(value, "request_id")},
              {"questions", json::array({std::move(question)})}};
}

json codeg_option_label(const json& option) {
  const json& name = json_member(option, "name");
  const json& label = json_member(option, "label");
  return json{{"label", name.is_string()    ? name
                        : label.is_string() ? label
                                            : json("")},
              {"description", json_member(option, "kind")}};
}

std::optional<std::string> codeg_request_id(const json& v) {
  for (std::string_view key : {"question_id", "request_id", "approval_id"}) {
    const json& id = json_member(v, key);
    if (!id.is_string()) continue;
    const std::string& text = id.get_ref<const std::string&>();
    if (text.size() > kMaxCodegIdBytes) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

const json* codeg_session(const AdapterHost& host, const std::string& conversation_id) {
  auto it = host.session_hub.sessions.find("codeg:" + conversation_id);
  return it == host.session_hub.sessions.end() ? nullptr : &it->second;
}

json codeg_wait_members(const json& call_id, std::string_view tool, const json& request) {
  json questions = extract_questions(request);
  keep_first(questions, kMaxCodegQuestions);
  for (json& question : questions) {
    for (const char* key : {"text", "header"}) question[key] = bound_codeg_value(question[key]);
    json& options = question["options"];
    keep_first(options, kMaxCodegOptions);
    for (json& option : options) bound_members(option);
  }
  return json{{"type", "wait"},
              {"callId", call_id},
              {"tool", tool},
              {"text", question_summary(request)},
              {"questions", std::move(questions)}};
}

void resolve_codeg_pending(AdapterHost& host, const std::string& conversation_id,
                           const json& base, const std::vector<std::string>& keep_ids) {
  const json* session = codeg_session(host, conversation_id);
  if (!session) return;
  const json pending = json_member(*session, "pending");  // a copy: resolving changes it
  if (!pending.is_array()) return;
  // Last first, which leaves the same waits: each resolution then takes the
  // last item, and a session waiting for thousands of calls is not shifted
  // once per call.
  for (const json& item : pending | std::views::reverse) {
    const json& id = json_member(item, "id");
    if (id.is_string() &&
        std::ranges::find(keep_ids, id.get_ref<const std::string&>()) != keep_ids.end())
      continue;
    (void)apply_event_with(host.session_hub, base, json{{"type", "resolve"}, {"callId", id}});
  }
}
