// The `/rpc` command protocol: one request body in, one value or message
// out. `hello`, `leave`, `poll` and `settings_get` are answered from the
// serve loop's own state; the other known commands go to the collector
// thread, which owns all monitoring state, and are waited for (2 s for a
// Codex `hook`, 10 s for the rest) or, for any other `hook`, not at all.
//
// Called by the serve loop on the main thread; the leases it keeps are
// expired by the loop through `prune_client_leases`.
#ifndef QUORVANE_RUNTIME_DISPATCHER_H_
#define QUORVANE_RUNTIME_DISPATCHER_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector_command.h"
#include "json_util.h"
#include "snapshot_publisher.h"

using MonotonicTime = std::chrono::steady_clock::time_point;

// Client id -> time of its last `hello` or `poll`. Unordered on purpose:
// when the owner goes, any remaining client may take its place.
using ClientLeaseTable = std::unordered_map<std::string, MonotonicTime>;

constexpr auto kLeaseLifetime = std::chrono::seconds(15);
// Inside the hook client's own 3 s: a Codex hook process that gets no
// confirmation stores its end event itself.
constexpr auto kCodexHookWait = std::chrono::seconds(2);
// Inside the 12 s that clients allow configuration commands.
constexpr auto kCollectorWait = std::chrono::seconds(10);
constexpr size_t kMaxClientIdBytes = 99;

// The serve loop's current snapshot. Its text is written by the first poll
// that needs it and serves every poll until the next snapshot replaces both.
struct CurrentSnapshot {
  SnapshotPtr snapshot;
  std::optional<std::string> text;
};

const std::string& current_snapshot_text(CurrentSnapshot& current);

// What the serve loop lends the dispatcher for one request.
struct RpcContext {
  std::string_view body;
  ClientLeaseTable& leases;
  std::string& owner;  // empty: no owner
  std::vector<json>& pending_alerts;  // oldest first; the owner's poll takes them
  json& settings_cache;
  CurrentSnapshot& snapshot;
  const std::optional<std::string>& warning;
  const CommandSender& commands;
  MonotonicTime now;
};

// The value of a successful reply, as compact JSON: `text`, then the
// current snapshot's text when `snapshot` points at it, then `tail`. A poll
// reply is written around the snapshot's text rather than built as a
// document, so the snapshot is neither written again nor copied for it
// before it goes into the HTTP reply. `snapshot` points into the serve
// loop's CurrentSnapshot: the reply must be written before that changes.
struct RpcValue {
  std::string text;
  const std::string* snapshot = nullptr;
  std::string tail;
};

// The length of the value's whole text, and that text appended to `out`.
size_t rpc_value_size(const RpcValue& value);
void append_rpc_value(std::string& out, const RpcValue& value);

[[nodiscard]] std::expected<RpcValue, std::string> handle_rpc_command(RpcContext& context);

// Drops every lease refreshed 15 whole seconds or more before `now`.
void prune_client_leases(ClientLeaseTable& leases, MonotonicTime now);

#endif  // QUORVANE_RUNTIME_DISPATCHER_H_
