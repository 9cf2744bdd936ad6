#include "adapters/codeg_stream_events.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "adapters/codeg.h"
#include "adapters/codeg_db.h"
#include "adapters/codeg_subagents.h"
#include "adapters/codeg_webhook.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kConnectionsInvalid = "Codeg 连接列表无效";
constexpr std::string_view kNoSnapshotRead = "启动对齐未能读取会话快照";
constexpr std::string_view kTooManyConnections = "Codeg 连接数超出上限，仅对齐前 64 条";
constexpr std::string_view kWarningSeparator = "；";

// Members of a snapshot that hold a request waiting for the user, in the
// order their waits are shown.
constexpr std::array<std::string_view, 3> kPendingKeys = {
    "pending_question", "pending_permission", "pending_plan_approval"};

constexpr std::array<std::string_view, 7> kStreamEventKinds = {
    "turn_complete",       "question_request",      "question_resolved",
    "permission_request",  "permission_resolved",   "plan_approval_request",
    "plan_approval_resolved"};

bool is_resolution(std::string_view type) {
  return type == "question_resolved" || type == "permission_resolved" ||
         type == "plan_approval_resolved";
}

// Null members are idle ones: Codeg writes them out explicitly.
bool any_pending(const json& snapshot) {
  return std::ranges::any_of(kPendingKeys,
                             [&](std::string_view key) { return codeg_has(snapshot, key); });
}

// The session exists and has not ended.
bool is_live(const AdapterHost& host, const std::string& conversation_id) {
  const json* session = codeg_session(host, conversation_id);
  return session && !has_terminal_status(*session);
}

std::string_view pending_key_of_request(std::string_view type) {
  if (type == "question_request") return "pending_question";
  if (type == "permission_request") return "pending_permission";
  return "pending_plan_approval";
}

std::string_view tool_of_key(std::string_view key) {
  return key == "pending_question" ? "ask" : "permission";
}

void emit_end_done(AdapterHost& host, const std::string& conversation_id) {
  emit_codeg_event(host, conversation_id, json{{"type", "end"}, {"status", "done"}});
}

// Applies the events of one "event" or "reply" message that are newer than
// the connection's last applied one; true when one of them is a kind the
// hub may show.
bool apply_new_events(AdapterHost& host, const std::string& connection_id,
                      const std::string& conversation_id, const json& events,
                      std::atomic<int64_t>& last_seq) {
  bool changed = false;
  for (const json& event : events) {
    const std::optional<int64_t> seq = codeg_seq(json_member(event, "seq"));
    if (!seq || !is_json_text(json_member(event, "connection_id"), connection_id)) continue;
    const int64_t last = last_seq.load(std::memory_order_relaxed);
    if (last != -1 && *seq <= last) continue;  // already applied
    last_seq.store(*seq, std::memory_order_relaxed);
    apply_codeg_stream_event(host, connection_id, conversation_id, event);
    const std::string type = value_text(json_member(event, "type"));
    if (std::ranges::find(kStreamEventKinds, type) != kStreamEventKinds.end()) changed = true;
  }
  return changed;
}

struct AlignmentCounts {
  size_t attempts = 0;
  size_t failures = 0;
};

// One live connection: shown when it is mid-turn or waits for the user
// and the hub does not know its conversation yet.
void align_connection(AdapterHost& host, const CodegWebService& service, const json& element,
                      AlignmentCounts& counts) {
  const std::string id = value_text(json_member(element, "id"));
  if (trim_unicode(id).empty() || id.size() > kMaxCodegIdBytes) return;
  ++counts.attempts;
  auto fetched = fetch_codeg_snapshot(service, id);
  if (!fetched) {
    ++counts.failures;
    return;
  }
  const json& snapshot = *fetched;
  const std::string conversation = codeg_conversation_id(snapshot);
  if (conversation.empty()) return;
  json details = lookup_codeg_conversation(host, conversation).value_or(json::object());
  if (is_json_true(json_member(details, "isSubagent"))) {
    // Subagents are shown only while a request of theirs waits; their
    // Codex threads are hidden from the start.
    if (is_codeg_codex_agent(json_member(details, "agentType")))
      remember_thread_id(host.session_hub, codeg_thread_id(snapshot, details));
    return;
  }
  if (codeg_session(host, conversation)) return;
  if (!any_pending(snapshot) && !is_json_text(json_member(snapshot, "status"), "prompting")) return;

  CodegState& state = host.codeg_state;
  state.conversation_ids.insert_or_assign(id, conversation);
  const uint64_t now = now_ms();
  const uint64_t n = ++state.sequence;
  apply_codeg_session_meta(host, conversation, snapshot, details, now, n, std::string());
  apply_codeg_snapshot(host, id, conversation, snapshot, false);
  ensure_codeg_subscription(host, id, conversation);
  advance_codeg_event_seq(host, id, snapshot);
}

}  // namespace

bool handle_codeg_stream_message(AdapterHost& host, const json& message) {
  if (!codeg_monitoring_wanted(host)) return false;
  const std::string connection = value_text(json_member(message, "connection_id"));
  auto& subscriptions = host.codeg_state.subscriptions;
  auto it = subscriptions.find(connection);
  if (it == subscriptions.end() ||
      !is_json_text(json_member(message, "subscription_id"), it->second.subscription_id) ||
      !it->second.last_seq)
    return false;  // a stopped or replaced stream
  // Copies: applying an event may drop the subscription (a subagent's turn
  // ends), while the rest of the message still counts against its cell.
  const std::string conversation = it->second.conversation_id;
  const std::shared_ptr<std::atomic<int64_t>> last_seq = it->second.last_seq;

  const std::string type = value_text(json_member(message, "type"));
  if (type == "detached") {
    subscriptions.erase(it);
    return false;
  }
  if (type == "snapshot") {
    const std::optional<int64_t> seq = codeg_seq(json_member(message, "event_seq"));
    if (!seq) return false;
    const int64_t last = last_seq->load(std::memory_order_relaxed);
    // Equal is the same state again and applied; only an older one is not.
    if (last != -1 && *seq < last) return false;
    last_seq->store(*seq, std::memory_order_relaxed);
    apply_codeg_snapshot(host, connection, conversation, json_member(message, "snapshot"), true);
    return true;
  }
  if (type == "event") {
    return apply_new_events(host, connection, conversation,
                            json::array({json_member(message, "envelope")}), *last_seq);
  }
  if (type == "reply") {
    const json& events = json_member(message, "events");
    const bool changed = apply_new_events(host, connection, conversation,
                                          events.is_array() ? events : json::array(), *last_seq);
    // The high-water mark only raises the cell: a lower one would make the
    // next attach ask for events that were already applied.
    if (auto high = codeg_seq(json_member(message, "high_water_seq"))) {
      if (last_seq->load(std::memory_order_relaxed) < *high)
        last_seq->store(*high, std::memory_order_relaxed);
    }
    return changed;
  }
  return false;
}

bool handle_codeg_stream_post(AdapterHost& host, const json& post, std::string_view text) {
  const std::string connection = value_text(json_member(post, "connection_id"));
  if (is_json_true(json_member(post, "realign")))
    return realign_codeg_stream(host, connection, json_member(post, "subscription_id"));
  std::optional<json> message = parse_json(text);
  if (!message || !message->is_object()) return false;
  // The stream the message came on says which connection it is about.
  (*message)["connection_id"] = connection;
  return handle_codeg_stream_message(host, *message);
}

bool realign_codeg_stream(AdapterHost& host, const std::string& connection_id,
                          const json& subscription_id) {
  if (!codeg_monitoring_wanted(host)) return false;
  auto& subscriptions = host.codeg_state.subscriptions;
  auto it = subscriptions.find(connection_id);
  if (it == subscriptions.end() || !is_json_text(subscription_id, it->second.subscription_id))
    return false;
  json snapshot = fetch_codeg_connection_snapshot(host, connection_id);
  // New credentials may have replaced the subscription meanwhile; its
  // thread carries on from the same sequence number.
  it = subscriptions.find(connection_id);
  if (it == subscriptions.end()) return false;
  json event_seq = json_member(snapshot, "event_seq");
  return handle_codeg_stream_message(host, json{{"type", "snapshot"},
                                                {"connection_id", connection_id},
                                                {"subscription_id", it->second.subscription_id},
                                                {"event_seq", std::move(event_seq)},
                                                {"snapshot", std::move(snapshot)}});
}

void apply_codeg_stream_event(AdapterHost& host, const std::string& connection_id,
                              const std::string& conversation_id, const json& event) {
  const std::string type = value_text(json_member(event, "type"));
  const bool resolution = is_resolution(type);
  if (host.codeg_state.subagent_connections.contains(connection_id) &&
      (resolution || type == "turn_complete")) {
    // A subagent's request was answered or its turn ended: its session goes.
    std::optional<std::string> request;
    if (resolution) request = codeg_request_id(event);
    if (is_live(host, conversation_id)) {
      if (request) {
        emit_codeg_event(host, conversation_id, json{{"type", "resolve"}, {"callId", *request}});
      } else {
        emit_end_done(host, conversation_id);
      }
    }
    finish_codeg_subagent_turn(host, connection_id, request);
    return;
  }
  if (!is_live(host, conversation_id)) return;
  if (resolution) {
    if (auto request = codeg_request_id(event))
      emit_codeg_event(host, conversation_id, json{{"type", "resolve"}, {"callId", *request}});
  } else if (type == "turn_complete") {
    emit_end_done(host, conversation_id);
  } else if (type == "question_request" || type == "permission_request" ||
             type == "plan_approval_request") {
    const std::string_view key = pending_key_of_request(type);
    const json request = build_codeg_pending_item(key, event);
    if (auto id = codeg_request_id(event))
      emit_codeg_event(host, conversation_id, codeg_wait_members(*id, tool_of_key(key), request));
  }
}

std::optional<CodegPendingEntry> codeg_pending_entry(std::string_view key, const json& snapshot) {
  json request = build_codeg_pending_item(key, json_member(snapshot, key));
  std::optional<std::string> id = codeg_request_id(request);
  if (!id || id->empty()) return std::nullopt;
  return CodegPendingEntry{std::move(*id), std::string(tool_of_key(key)), std::move(request)};
}

void apply_codeg_snapshot(AdapterHost& host, const std::string& connection_id,
                          const std::string& conversation_id, const json& snapshot,
                          bool from_stream) {
  CodegState& state = host.codeg_state;
  if (from_stream) {
    auto entry = state.subagent_connections.find(connection_id);
    const json& conversation = json_member(snapshot, "conversation_id");
    if (entry != state.subagent_connections.end() && entry->second.pending_request_id &&
        (conversation.is_null() || value_text(conversation) == conversation_id) &&
        !any_pending(snapshot)) {
      finish_codeg_subagent_turn(host, connection_id, std::nullopt);
      return;
    }
  }
  if (!is_live(host, conversation_id)) return;

  std::vector<CodegPendingEntry> entries;
  for (std::string_view key : kPendingKeys) {
    if (auto entry = codeg_pending_entry(key, snapshot)) entries.push_back(std::move(*entry));
  }
  const json& status = json_member(snapshot, "status");
  if (from_stream && is_json_text(status, "connected") && !any_pending(snapshot)) {
    emit_end_done(host, conversation_id);
    return;
  }
  if (is_json_text(status, "prompting")) {
    // What Codeg no longer reports as pending was answered meanwhile.
    std::vector<std::string> still_pending;
    for (const CodegPendingEntry& entry : entries) still_pending.push_back(entry.id);
    const json base = {{"source", "codeg"}, {"sessionId", conversation_id}, {"ts", now_ms()}};
    resolve_codeg_pending(host, conversation_id, base, still_pending);
  }
  // The hub adds no second item for a call id that is already pending.
  for (const CodegPendingEntry& entry : entries)
    emit_codeg_event(host, conversation_id, codeg_wait_members(entry.id, entry.tool, entry.request));
}

std::expected<void, std::string> align_codeg_connections(AdapterHost& host) {
  if (!host.codeg_state.web_service) return fail(kCodegUnavailable);
  // A copy: the credentials were just read by the registration, and the
  // snapshots below must not depend on the cache changing under them.
  const CodegWebService service = *host.codeg_state.web_service;
  auto connections = call_codeg_api(service, "acp_list_connections", json::object());
  if (!connections) {
    // As after a webhook post's snapshot: credentials that no longer reach
    // Codeg, or that it refuses, are dropped, so the next post reads them
    // from Codeg's database.
    if (connections.error().credentials_unusable) host.codeg_state.web_service.reset();
    return std::unexpected(std::move(connections.error().message));
  }
  if (!connections->is_array()) return std::unexpected(std::string(kConnectionsInvalid));

  AlignmentCounts counts;
  const size_t considered = std::min(connections->size(), kMaxCodegAlignedConnections);
  for (size_t i = 0; i < considered; ++i) align_connection(host, service, (*connections)[i], counts);

  std::vector<std::string_view> warnings;
  if (counts.attempts > 0 && counts.failures == counts.attempts) warnings.push_back(kNoSnapshotRead);
  if (connections->size() > kMaxCodegAlignedConnections) warnings.push_back(kTooManyConnections);
  if (!warnings.empty()) {
    std::string detail;
    for (std::string_view warning : warnings) {
      if (!detail.empty()) detail += kWarningSeparator;
      detail += warning;
    }
    set_source_status(host.session_hub, "codeg", "partial", detail);
  }
  return {};
}
