/*
 * Handles Codeg connections that run a subagent. A snapshot's pending request becomes the one wait
 * of that subagent's session. Ending the turn clears the pending id, drops the stream and erases
 * the session. Per-connection state lives in `host.codeg_state.subagent_connections`, where a
 * bounded list of finished ids keeps a repeated request from being shown again.
 */
#include "adapters/codeg_subagents.h"

#include <algorithm>

#include "adapters/codeg.h"
#include "adapters/codeg_webhook.h"
#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

// An id already kept is skipped; otherwise the oldest ids go first, so the deque never holds more
// than kMaxCodegRecentRequests.
void remember_finished(CodegSubagentState& entry, const std::string& id) {
  if (std::ranges::find(entry.recent_request_ids, id) != entry.recent_request_ids.end()) return;
  while (entry.recent_request_ids.size() >= kMaxCodegRecentRequests)
    entry.recent_request_ids.pop_front();
  entry.recent_request_ids.push_back(id);
}

}  // namespace

void handle_codeg_subagent_request(AdapterHost& host, const std::string& connection_id,
                                   const std::string& conversation_id, const json& snapshot,
                                   json& details, const json& post) {
  const json request = codeg_snapshot_request(snapshot);
  const std::optional<std::string> id = codeg_request_id(request);
  if (!id) return;
  // operator[] would create an empty entry if none existed.
  CodegSubagentState& entry = host.codeg_state.subagent_connections[connection_id];
  // A request that is the one already pending, or one finished recently, is ignored, so a late
  // webhook or a later snapshot changes nothing.
  if (entry.pending_request_id == id ||
      std::ranges::find(entry.recent_request_ids, *id) != entry.recent_request_ids.end())
    return;

  if (!details.is_object()) details = json::object();
  details["title"] = normalize_codeg_title(value_text(json_member(details, "title")));
  details["subagent"] = true;

  const uint64_t now = now_ms();
  const uint64_t n = ++host.codeg_state.sequence;
  std::optional<std::string> round_title;
  // A round starts only when no session exists yet, and its title falls back to the post's body.
  if (!codeg_session(host, conversation_id)) round_title = value_text(json_member(post, "body"));
  const json base = apply_codeg_session_meta(host, conversation_id, snapshot, details, now, n,
                                             round_title);

  // One request at a time: whatever was still open is replaced.
  resolve_codeg_pending(host, conversation_id, base);
  // Only "question_request" gives the tool "ask"; every other event gives "permission".
  const bool question = json_equal(json_member(post, "event"), json("question_request"));
  (void)apply_event_with(host.session_hub, base,
                         codeg_wait_members(*id, question ? "ask" : "permission", request));

  entry.pending_request_id = *id;
  entry.pending_since = now;
  ensure_codeg_subscription(host, connection_id, conversation_id);
  // Runs after the subscription exists, so its last applied sequence can rise to the snapshot's
  // `event_seq`.
  advance_codeg_event_seq(host, connection_id, snapshot);
  set_source_status(host.session_hub, "codeg", "ok", std::string(kCodegWebhookReceived));
}

void finish_codeg_subagent_turn(AdapterHost& host, const std::string& connection_id,
                                const std::optional<std::string>& request_id) {
  auto it = host.codeg_state.subagent_connections.find(connection_id);
  if (it == host.codeg_state.subagent_connections.end()) return;
  CodegSubagentState& entry = it->second;
  // Both this id and `request_id` go into the finished list, so neither can open the session
  // again.
  std::optional<std::string> pending = std::exchange(entry.pending_request_id, std::nullopt);
  entry.pending_since = 0;
  if (request_id) remember_finished(entry, *request_id);
  if (pending) remember_finished(entry, *pending);
  const std::string conversation = entry.conversation_id;
  drop_codeg_subscription(host, connection_id);
  host.session_hub.sessions.erase("codeg:" + conversation);
}

std::string normalize_codeg_title(std::string_view text) {
  return truncate_chars(collapse_unicode_space(text), kMaxCodegTitleChars);
}
