// Messages of Codeg's event streams turned into hub events: a request
// becomes a wait, a resolution resolves it, a finished turn ends the round,
// and a snapshot reconciles the session's waits with what Codeg reports as
// pending. Sequence numbers make each event count once however often Codeg
// repeats it (live, in a reply after a reconnect, or folded into a
// snapshot); the last applied one only ever rises.
//
// Also the start-up alignment: once after the first successful
// registration, the live connections that are in a turn or waiting for the
// user are shown, so work begun before the service started is visible.
//
// Callers: the collector for `codeg_stream` commands; the webhook handler
// (snapshots while Codeg reports a running turn); the registration
// (alignment). Collector thread only.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_STREAM_EVENTS_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_STREAM_EVENTS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

struct AdapterHost;

// At most this many of Codeg's live connections are aligned at start.
constexpr size_t kMaxCodegAlignedConnections = 64;

// One post of a stream thread (see CodegEventSink), with the text its
// ticket holds: the message parsed and handled, or the connection realigned
// on Codeg's current state. True when that changed something worth
// publishing a snapshot for.
bool handle_codeg_stream_post(AdapterHost& host, const json& post, std::string_view text);

// After a message too large to read: the connection's snapshot from
// Codeg's web service, taken as the stream's own snapshot at its
// `event_seq`, so that the session shows what Codeg shows now and the next
// attach asks only for what came after. Nothing when the subscription is
// no longer `subscription_id`, or the snapshot cannot be had or is older
// than what was applied.
bool realign_codeg_stream(AdapterHost& host, const std::string& connection_id,
                          const json& subscription_id);

// True when the message changed something worth publishing a snapshot for.
// Messages of an unknown or replaced subscription, of another connection,
// with bad or old sequence numbers, or of unknown kinds change nothing.
bool handle_codeg_stream_message(AdapterHost& host, const json& message);

// One stream event of connection `connection_id` (conversation
// `conversation_id`) whose sequence number was accepted.
void apply_codeg_stream_event(AdapterHost& host, const std::string& connection_id,
                              const std::string& conversation_id, const json& event);

// Reconciles the session's waits with the snapshot (null allowed).
// `from_stream` marks a snapshot message of the stream, whose "connected"
// with nothing pending ends the round.
void apply_codeg_snapshot(AdapterHost& host, const std::string& connection_id,
                          const std::string& conversation_id, const json& snapshot,
                          bool from_stream);

struct CodegPendingEntry {
  std::string id;    // never empty
  std::string tool;  // "ask" or "permission"
  json request;      // question form
};
// The snapshot's pending member `key` as an entry; none when it is absent,
// null, or has no non-empty id.
std::optional<CodegPendingEntry> codeg_pending_entry(std::string_view key, const json& snapshot);

// Shows the live connections that are mid-turn or waiting. Fails only
// without credentials or without a readable connection list; warnings
// become the `codeg` status "partial".
[[nodiscard]] std::expected<void, std::string> align_codeg_connections(AdapterHost& host);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_STREAM_EVENTS_H_
