// The Codeg adapter: webhook registration in Codeg, the webhook events, the
// event streams and the start-up alignment.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "adapters/codeg_api.h"
#include "adapters/codeg_stream.h"
#include "json_util.h"

struct AdapterHost;

// One Codeg connection that runs a subagent (delegate) conversation.
struct CodegSubagentState {
  std::string conversation_id;
  std::deque<std::string> recent_request_ids;  // finished, oldest first, at most 8
  std::optional<std::string> pending_request_id;
  uint64_t pending_since = 0;  // Unix ms; 0 while nothing is pending
};

struct CodegState {
  std::string webhook_url;
  std::optional<CodegWebService> web_service;
  std::optional<std::chrono::steady_clock::time_point> next_sync_at;
  std::unordered_map<std::string, std::string> conversation_ids;  // connection -> conversation
  std::unordered_map<std::string, CodegSubagentState> subagent_connections;
  std::unordered_map<std::string, CodegSubscription> subscriptions;  // at most 512
  uint64_t sequence = 0;
  CodegEventSink event_sink;
  bool webhook_synced = false;
  bool aligned = false;
};

CodegState new_codeg_state();
void set_codeg_webhook_url(AdapterHost& host, const std::string& url);
void set_codeg_event_sink(AdapterHost& host, CodegEventSink sink);
// Stops every stream, forgets the Codeg thread ids and withdraws the webhook.
void stop_codeg(AdapterHost& host);
// Registers or withdraws the webhook (throttled); a message on failure.
std::expected<void, std::string> sync_codeg_webhook(AdapterHost& host);

// The webhook registration as the `codeg` integration status: a status word
// and its sentence for the user, or a message when Codeg's records cannot
// be read. Reads only; changes nothing here or in Codeg.
std::expected<std::pair<std::string, std::string>, std::string> codeg_webhook_status(
    AdapterHost& host);

// True when the webhook post was used.
bool handle_codeg_webhook(AdapterHost& host, const json& payload);
// True when the stream message changed something worth a snapshot.
bool handle_codeg_stream_message(AdapterHost& host, const json& payload);
// True only when Codeg runs this Codex conversation as a subagent.
bool is_codeg_codex_delegate(AdapterHost& host, const std::string& session_id);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_H_
