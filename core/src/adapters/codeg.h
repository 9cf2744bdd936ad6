// The Codeg adapter's state and its registration in Codeg. The adapter never
// scans Codeg's conversations: it registers this system's webhook in Codeg's
// list of chat-event webhooks (and makes sure Codeg sends the five event
// kinds it needs), learns of conversations from what Codeg posts there, and
// follows known connections on Codeg's event stream. This module owns
// `CodegState`, the registration and its withdrawal, the registration's
// status, the stop, and the stream subscriptions of the state.
//
// Callers: the host loader and `settings_set` (new state), serve start-up
// (webhook URL, event sink), the source poll and `integrations_set` (sync),
// `integrations_get` (status), the collector's exit (stop). Everything runs
// on the collector thread; only the subscriptions' cells are shared with
// the stream threads.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/codeg_api.h"
#include "adapters/codeg_stream.h"
#include "adapters/codeg_subagents.h"
#include "json_util.h"
#include "platform.h"
#include "seeded_hash.h"

struct AdapterHost;

using CodegClock = std::chrono::steady_clock;

struct CodegState {
  std::string webhook_url;  // http://127.0.0.1:<port>/api/codeg-webhook/<uuid>
  // Cached by the last successful sync, or by the webhook handler on first
  // need; dropped when a call with it finds Codeg's web service gone or
  // refusing it.
  std::optional<CodegWebService> web_service;
  std::optional<CodegClock::time_point> next_sync_at;  // earliest next attempt
  // Keyed by ids that arrive from outside (unauthenticated webhook posts
  // among them), hence the randomly seeded hash. An evicted "arbitrary"
  // entry is an early one in iteration order.
  SeededStringMap<std::string> conversation_ids;  // connection -> conversation
  SeededStringMap<CodegSubagentState> subagent_connections;
  SeededStringMap<CodegSubscription> subscriptions;  // at most 512
  uint64_t sequence = 0;  // incremented before each use
  CodegEventSink event_sink;
  bool webhook_synced = false;
  bool aligned = false;
};

// The five chat-event kinds the adapter needs, in the order a widened
// filter appends them.
constexpr std::array<std::string_view, 5> kCodegEventKinds = {
    "user_prompt_sent", "question_request", "permission_request", "turn_complete", "error"};

constexpr auto kCodegSyncInterval = std::chrono::seconds(60);
constexpr size_t kMaxCodegSubscriptions = 512;
constexpr size_t kMaxCodegConversationIds = 512;
constexpr uint64_t kCodegSubagentExpiryMs = 3'600'000;

// `sources.codeg.enabled` is JSON true in the settings and the `codeg`
// choice of integrations.json is not JSON false.
bool codeg_monitoring_wanted(const AdapterHost& host);

// `home`/.quorvane/codeg-webhook-native.json: the webhook URLs this system
// put into Codeg and has not yet seen withdrawn.
fs::path codeg_webhook_record_path(const fs::path& home);

CodegState new_codeg_state();
// Also marks the registration and the alignment as not done.
void set_codeg_webhook_url(AdapterHost& host, const std::string& url);
void set_codeg_event_sink(AdapterHost& host, CodegEventSink sink);
// Stops every stream, forgets the Codeg thread ids, counts Codeg as off in
// the in-memory settings and withdraws the webhook (outcome dropped).
void stop_codeg(AdapterHost& host);

// Registers the webhook (and the five event kinds) while Codeg monitoring
// is wanted, withdraws it otherwise. At most one attempt per 60 s on the
// monotonic clock `now` until one succeeds, then nothing until
// `webhook_synced` is reset. A throttled or already-synced call sets no
// status, so an earlier error stays visible.
[[nodiscard]] std::expected<void, std::string> sync_codeg_webhook(AdapterHost& host);
[[nodiscard]] std::expected<void, std::string> sync_codeg_webhook(AdapterHost& host,
                                                                  CodegClock::time_point now);

// Codeg's list without the entries this system owns (`owned`, `ours`),
// foreign ones whole and in order, then `ours` (when not empty) as the
// last entry. "Codeg Webhook 配置无效，未覆盖" when an entry is malformed.
[[nodiscard]] std::expected<json, std::string> merge_codeg_webhooks(
    const json& list, const std::vector<std::string>& owned, const std::string& ours);

// Finishes subagent requests pending for more than an hour (`now_ms`
// wall-clock time), or all of them when monitoring is not wanted, in which
// case the subagent table is emptied too.
void prune_codeg_subagents(AdapterHost& host, bool wanted);
void prune_codeg_subagents(AdapterHost& host, bool wanted, uint64_t now);

// The registration as the `codeg` integration status: a status word and
// its sentence, or a message when the record file cannot be used or Codeg
// answers nonsense. Reads only; changes nothing here or in Codeg.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> codeg_webhook_status(
    AdapterHost& host);

// Caches Codeg's web-service credentials. Streams started with others can
// no longer reach Codeg (it restarted its web service on a new port or with
// a new token while its connections lived on): they start again with these
// and attach from the last event they applied.
void set_codeg_web_service(AdapterHost& host, CodegWebService service);

// Makes sure connection `connection_id` streams for `conversation_id`: a
// subscription for another conversation is replaced, one beyond the 512th
// evicts another. Nothing without credentials or event sink.
void ensure_codeg_subscription(AdapterHost& host, const std::string& connection_id,
                               const std::string& conversation_id);
// Drops (and so stops) the connection's subscription, if any.
void drop_codeg_subscription(AdapterHost& host, const std::string& connection_id);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_H_
