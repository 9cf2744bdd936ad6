// The `serve` command: the long-lived local service of one home directory.
// It takes the single-instance lock, prepares the adapter host, opens the
// loopback endpoint, hands the host to the collector thread and then runs
// the serve loop on the calling thread, answering `/rpc` and Codeg's
// webhook one request at a time, until no desktop client has held a lease
// for more than 20 s.
//
// Called by run_cli for `serve`; `route_request` and `judge_request_head`
// are also reached by tests, since the webhook path is known only inside
// the service, and so is `share_descriptors`.
#ifndef QUORVANE_RUNTIME_SERVE_H_
#define QUORVANE_RUNTIME_SERVE_H_

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector_command.h"
#include "dispatcher.h"
#include "http_endpoint.h"
#include "json_util.h"
#include "notifications.h"
#include "platform.h"

// Codeg may post at most this much to the webhook route.
constexpr size_t kMaxWebhookBodyBytes = 65'536;
// Webhook posts do not wait for the collector, so while it is held (a
// long command, a lock) they queue up for it. Beyond this backlog a post is
// answered 503, for Codeg to come back later, instead of the queue growing
// with whatever Codeg sends. Each post counts its bytes, and at least
// kWebhookPostMinCharge: a parsed post and its command cost more than the
// bytes of a small body.
constexpr size_t kMaxWebhookBacklogBytes = 2u << 20;
constexpr size_t kWebhookPostMinCharge = 4096;

// What a request is judged by from its head alone. The endpoint's I/O
// thread judges every head with it, so that a request the loop would refuse
// is answered before its body is read, and the loop judges again on
// receipt: each member is fixed at start or atomic.
struct RouteRules {
  std::string token;         // bearer token of `/rpc`
  std::string webhook_path;  // "/api/codeg-webhook/" and a UUID, new at every start
  // The `integrations.json` choice for Codeg; the collector refreshes it
  // after `integrations_set`.
  std::shared_ptr<std::atomic<bool>> codeg_webhook_flag;
  // Whether the settings cache's `sources.codeg.enabled` is true. The cache
  // is the loop's alone; the loop refreshes this copy whenever the cache
  // may have changed, before it answers.
  std::atomic<bool> codeg_enabled_in_settings = false;
};

// Everything the serve loop owns. Nothing here is shared with another
// thread except through the channels and the route rules.
struct ServeLoop {
  fs::path home;
  std::shared_ptr<RouteRules> routes;
  CommandSender commands;
  SnapshotReceiver snapshots;
  json settings_cache;
  CurrentSnapshot snapshot;
  std::optional<std::string> warning;  // of the start-up hook repair
  ClientLeaseTable leases;
  std::string owner;
  std::chrono::steady_clock::time_point idle_since;
  // When freed memory was last given back to the system.
  std::chrono::steady_clock::time_point memory_released_at;
  DesktopNotificationState notifications;
  // What the webhook posts sent to the collector and not yet handled there
  // count (see kMaxWebhookBacklogBytes); lowered by the collector's thread.
  std::shared_ptr<std::atomic<size_t>> webhook_backlog = std::make_shared<std::atomic<size_t>>(0);
};

// The process's open descriptors as the service shares them out, so that
// neither the endpoint's connections nor Codeg's event streams can take
// what the others need.
struct DescriptorShares {
  // The service's own: standard streams, the lock, files being read and
  // written, Codeg's database and web-service calls, the I/O loops.
  uint64_t own_files = 0;
  size_t connections = 0;    // the endpoint's bound, at least 1
  size_t stream_places = 0;  // Codeg event streams connected at once
};

// The shares of the limit on open descriptors in force, each growing with
// it up to what it can use: 128 of the service's own, a place for each of
// the 512 Codeg streams there may be and 4,096 connections.
DescriptorShares share_descriptors(uint64_t limit);

// `args` is the whole command line (for `--home`). Success also when
// another service of the same home holds the lock: that one serves.
[[nodiscard]] std::expected<void, std::string> run_serve(const std::vector<std::string>& args);

// What a request with this head may lead to: 403 for everything but the
// two routes, 410 for the webhook while Codeg monitoring is off, else the
// route's body limit. Safe to call on any thread.
HeadVerdict judge_request_head(const RouteRules& rules, const HttpRequest& head);

// Answers one request: the webhook route, `/rpc`, or 403 for everything
// else. Refusals come before any look at the body's size or content.
HttpResponse route_request(ServeLoop& loop, const HttpRequest& request);

// The bookkeeping of one pass of the loop at `now`, before it waits for a
// request: expires leases, keeps the owner while it holds one or hands
// ownership to any remaining client, and tells whether the service has been
// without a lease for longer than the idle limit.
bool refresh_leases(ServeLoop& loop, std::chrono::steady_clock::time_point now);

#endif  // QUORVANE_RUNTIME_SERVE_H_
