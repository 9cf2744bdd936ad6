#include "serve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "adapters/codeg.h"
#include "adapters/codeg_stream.h"
#include "adapters/host.h"
#include "client.h"
#include "collector.h"
#include "dispatcher.h"
#include "files.h"
#include "home.h"
#include "http_endpoint.h"
#include "integrations.h"
#include "lib.h"
#include "notifications.h"
#include "runtime_binary.h"
#include "settings.h"
#include "snapshot_publisher.h"

namespace {

using Clock = std::chrono::steady_clock;

// A service nobody holds a lease on ends once this has passed (20 s
// exactly is not enough).
constexpr auto kIdleLimit = std::chrono::seconds(20);
// Bounds how late a queued snapshot, an expired lease or the idle end is
// noticed.
constexpr auto kReceiveWait = std::chrono::milliseconds(100);
// Freed memory goes back to the system at this pace, so that the service
// is back near its idle size within this time of a flood's memory being
// freed (connections, bodies, Codeg's stream messages), or twice this under
// a load that leaves the loop no pause (see `serve_until_idle`).
constexpr auto kMemoryReleaseInterval = std::chrono::seconds(10);
constexpr std::string_view kRpcPath = "/rpc";
constexpr std::string_view kWebhookPathPrefix = "/api/codeg-webhook/";
// The service's own descriptors: an eighth of the limit, up to the most it
// may use, and under a low limit enough for it at work (some 10 while
// idle, a few more while it writes files and calls Codeg), though never
// more than half the limit.
constexpr uint64_t kMostOwnFiles = 128;
constexpr uint64_t kLeastOwnFiles = 32;
// The streams take a quarter of what the service's own files leave, the
// connections the rest: hook processes come in bursts of many short
// connections, and each Codeg connection has one stream for its life.
constexpr uint64_t kStreamShareDivisor = 4;
constexpr uint64_t kMostConnections = EndpointLimits{}.max_connections;
constexpr uint64_t kMostStreamDescriptors = kMaxCodegSubscriptions * kCodegStreamDescriptors;
// What `serve` raises its limit toward: every share at its most.
constexpr uint64_t kDescriptorsWanted = kMostOwnFiles + kMostStreamDescriptors + kMostConnections;

std::string new_uuid_text() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers)
    if (equals_ignoring_ascii_case(header.first, name)) return true;
  return false;
}

// One matching `Authorization` header suffices when several are sent.
bool carries_token(const HttpRequest& request, const std::string& token) {
  const std::string expected = "Bearer " + token;
  for (const auto& [name, value] : request.headers)
    if (equals_ignoring_ascii_case(name, "Authorization") && value == expected) return true;
  return false;
}

bool is_codeg_chat_post(const json& body) {
  if (!is_json_text(json_member(body, "source"), "codeg")) return false;
  if (!json_member(body, "connection_id").is_string()) return false;
  const std::string event = value_text(json_member(body, "event"));
  for (std::string_view name : kCodegEventKinds)
    if (event == name) return true;
  return false;
}

HttpResponse status_only(int status) { return HttpResponse{status, {}, {}}; }

enum class Route { kRefused, kWebhookGone, kWebhook, kRpc };

// Paths compare with the whole raw target, query included; a browser page
// (any `Origin` header) never gets past here.
Route route_of(const RouteRules& rules, const HttpRequest& request) {
  const bool candidate = request.method == "POST" && !has_header(request, "Origin");
  if (candidate && request.target == rules.webhook_path) {
    const bool monitored =
        rules.codeg_enabled_in_settings.load() && rules.codeg_webhook_flag->load();
    return monitored ? Route::kWebhook : Route::kWebhookGone;
  }
  if (candidate && request.target == kRpcPath && carries_token(request, rules.token))
    return Route::kRpc;
  return Route::kRefused;
}

HeadVerdict verdict_for(Route route) {
  switch (route) {
    case Route::kRefused:
      return HeadVerdict{403, 0};
    case Route::kWebhookGone:
      return HeadVerdict{410, 0};
    case Route::kWebhook:
      return HeadVerdict{0, kMaxWebhookBodyBytes};
    case Route::kRpc:
      return HeadVerdict{0, kMaxRequestBodyBytes};
  }
  return HeadVerdict{403, 0};
}

// The head judge reads the settings cache's Codeg switch from another
// thread, through this copy.
void refresh_route_settings(ServeLoop& loop) {
  loop.routes->codeg_enabled_in_settings.store(
      is_source_enabled_in_settings(loop.settings_cache, "codeg"));
}

// The webhook carries no token, so nothing in its body may choose the
// adapter it reaches: `agent_source` would outrank `source` in routing.
HttpResponse handle_webhook(ServeLoop& loop, const HttpRequest& request) {
  std::optional<json> body = parse_json(request.body);
  if (!body || !is_codeg_chat_post(*body)) return status_only(400);
  body->erase("agent_source");
  // Webhook posts never wait for the collector; what still waits there is
  // bounded. Only the loop adds to the backlog, so the look and the add
  // cannot race with another post.
  const size_t charge = std::max(request.body.size(), kWebhookPostMinCharge);
  std::atomic<size_t>& backlog = *loop.webhook_backlog;
  if (backlog.load() + charge > kMaxWebhookBacklogBytes) return status_only(503);
  backlog += charge;
  auto ticket = std::shared_ptr<const void>(
      nullptr, [counter = loop.webhook_backlog, charge](const void*) { *counter -= charge; });
  if (!loop.commands.send(
          CollectorCommand{"hook", std::move(*body), std::nullopt, std::move(ticket)}))
    return status_only(503);
  return status_only(204);
}

HttpResponse handle_rpc(ServeLoop& loop, const HttpRequest& request, Clock::time_point now) {
  RpcContext context{request.body,        loop.leases,   loop.owner,
                     loop.notifications.pending_alerts, loop.settings_cache,
                     loop.snapshot,       loop.warning,  loop.commands,
                     now};
  auto result = handle_rpc_command(context);
  refresh_route_settings(loop);  // `settings_set` replaces the cache
  if (!result) return HttpResponse{200, dump_compact(json{{"error", result.error()}}), "application/json"};
  std::string body;
  body.reserve(rpc_value_size(*result) + 10);
  body += "{\"value\":";
  append_rpc_value(body, *result);
  body += "}";
  return HttpResponse{200, std::move(body), "application/json"};
}

// Only the snapshots queued when the pass begins: the collector sends the
// next one as soon as these are taken, and under a stream that changes
// something with every message, draining until the channel is empty would
// keep the loop from its requests for as long as the stream lasts.
void drain_snapshots(ServeLoop& loop) {
  for (SnapshotPtr& snapshot : loop.snapshots.take_all()) {
    loop.snapshot = CurrentSnapshot{std::move(snapshot), std::nullopt};
    examine_snapshot(loop.notifications, loop.home, *loop.snapshot.snapshot);
  }
}

// Gives freed memory back once `interval` has passed since it last did.
void release_memory_when_due(ServeLoop& loop, Clock::duration interval) {
  const Clock::time_point now = Clock::now();
  if (now - loop.memory_released_at < interval) return;
  release_free_memory();
  loop.memory_released_at = now;
}

}  // namespace

DescriptorShares share_descriptors(uint64_t limit) {
  DescriptorShares shares;
  shares.own_files =
      std::min(kMostOwnFiles, std::max(limit / 8, std::min(kLeastOwnFiles, limit / 2)));
  const uint64_t rest = limit - shares.own_files;
  const uint64_t for_streams = std::min(kMostStreamDescriptors, rest / kStreamShareDivisor);
  shares.stream_places = static_cast<size_t>(for_streams / kCodegStreamDescriptors);
  shares.connections =
      static_cast<size_t>(std::clamp<uint64_t>(rest - for_streams, 1, kMostConnections));
  return shares;
}

bool refresh_leases(ServeLoop& loop, Clock::time_point now) {
  prune_client_leases(loop.leases, now);
  if (loop.leases.empty()) {
    loop.owner.clear();
  } else {
    if (!loop.leases.contains(loop.owner)) loop.owner = loop.leases.begin()->first;
    loop.idle_since = now;
  }
  return now - loop.idle_since > kIdleLimit;
}

HeadVerdict judge_request_head(const RouteRules& rules, const HttpRequest& head) {
  return verdict_for(route_of(rules, head));
}

// The endpoint has judged the head already and kept no body beyond the
// limit; judging again keeps this correct for any caller.
HttpResponse route_request(ServeLoop& loop, const HttpRequest& request) {
  const Route route = route_of(*loop.routes, request);
  const HeadVerdict verdict = verdict_for(route);
  if (verdict.refusal != 0) return status_only(verdict.refusal);
  if (request.body.size() > verdict.body_limit) return status_only(413);
  if (route == Route::kWebhook) return handle_webhook(loop, request);
  return handle_rpc(loop, request, Clock::now());
}

namespace {

// What start-up hands the loop and the shutdown.
struct Service {
  fs::path home;
  FileHandle lock;  // runtime-v1.lock, held until the end
  std::unique_ptr<HttpEndpoint> endpoint;
  std::thread collector;
  ServeLoop loop;
};

// Start-up, in the service's order: lock, host, endpoint, collector, and
// the runtime file last, since a client that reads it may call at once.
// nullopt when another service of this home holds the lock.
std::expected<std::optional<Service>, std::string> start_service(
    const std::vector<std::string>& args) {
  Service service;
  service.home = resolve_home_dir(args);
  const fs::path& home = service.home;
  std::error_code ec;
  fs::create_directories(quorvane_dir(home), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  auto lock = open_lock_file(quorvane_dir(home) / "runtime-v1.lock");
  if (!lock) return std::unexpected(lock.error());
  auto locked = try_lock_file_exclusive(*lock);
  // A lock call that fails for another reason (a file system without
  // locks) means no service will run here: said, not hidden behind exit 0.
  if (!locked) return std::unexpected(locked.error());
  // Another service of this home runs: that one serves.
  if (*locked == LockAttempt::kBusy) return std::nullopt;
  service.lock = std::move(*lock);

  // A failed install leaves the old copy serving hooks.
  (void)install_runtime_binary(home);
  remove_orphaned_temporary_files(quorvane_dir(home));
  auto host = load_adapter_host(home);
  if (!host) return std::unexpected(host.error());
  std::optional<std::string> warning = repair_enabled_integrations(*host);

  // The rules are ready before the first connection can be judged by them.
  auto routes = std::make_shared<RouteRules>();
  routes->token = new_uuid_text();
  routes->webhook_path = std::string(kWebhookPathPrefix) + new_uuid_text();
  routes->codeg_webhook_flag =
      std::make_shared<std::atomic<bool>>(is_source_enabled(*host, "codeg"));
  routes->codeg_enabled_in_settings = is_source_enabled_in_settings(host->settings, "codeg");
  // A limit of 1,024, common by default, would not hold thousands of
  // connections. Streams beyond their share wait for a place.
  const DescriptorShares shares = share_descriptors(raise_open_file_limit(kDescriptorsWanted));
  set_codeg_stream_places(shares.stream_places);
  EndpointLimits endpoint_limits;
  endpoint_limits.max_connections = shares.connections;
  auto endpoint = HttpEndpoint::start(endpoint_limits, [routes](const HttpRequest& head) {
    return judge_request_head(*routes, head);
  });
  if (!endpoint) return std::unexpected(endpoint.error());
  service.endpoint = std::move(*endpoint);
  const int port = service.endpoint->port();

  ServeLoop& loop = service.loop;
  loop.home = home;
  loop.routes = routes;
  set_codeg_webhook_url(*host, "http://127.0.0.1:" + std::to_string(port) + routes->webhook_path);

  auto [command_sender, command_receiver] = Channel<CollectorCommand>::make();
  set_codeg_event_sink(*host, codeg_stream_sink(command_sender));
  loop.commands = std::move(command_sender);
  auto [snapshot_sender, snapshot_receiver] = Channel<SnapshotPtr>::make();
  loop.snapshots = std::move(snapshot_receiver);
  loop.settings_cache = host->settings;
  loop.warning = std::move(warning);

  try {
    service.collector = std::thread(collector_loop, std::move(*host), std::move(command_receiver),
                                    std::move(snapshot_sender), routes->codeg_webhook_flag,
                                    CollectorClock(Clock::now));
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }

  const json runtime_file{{"pid", current_process_id()},
                          {"port", static_cast<uint64_t>(port)},
                          {"protocol", 1u},
                          {"token", routes->token}};
  if (auto written = write_json_atomic(runtime_file_path(home), runtime_file); !written) {
    service.collector.detach();  // not told, not joined: it ends with the process
    return std::unexpected(written.error());
  }

  loop.idle_since = Clock::now();
  loop.memory_released_at = Clock::now();
  loop.notifications = load_desktop_notifications(home);
  // Until the collector sends one: an empty hub, not yet ready.
  SessionHub empty_hub = create_session_hub();
  SnapshotPublisher start_publisher;
  loop.snapshot.snapshot = publish_snapshot(start_publisher, empty_hub, now_ms());
  return std::optional<Service>(std::move(service));
}

// Answers requests one at a time until the service has been without a
// lease for longer than the idle limit; the error text when the endpoint
// stopped receiving.
std::expected<void, std::string> serve_until_idle(ServeLoop& loop, HttpEndpoint& endpoint) {
  while (true) {
    drain_snapshots(loop);
    // Requests already queued are answered before an idle end: one of them
    // may be the `hello` or `poll` of a client that kept polling while the
    // loop was busy with others.
    const bool idle_out = refresh_leases(loop, Clock::now());

    auto received = endpoint.receive(idle_out ? std::chrono::milliseconds(0) : kReceiveWait);
    if (!received) return std::unexpected(received.error());
    if (!*received) {
      if (idle_out) return {};
      // No request came within the wait, so a release now is unlikely to
      // hold one up (right after a flood it takes tens of milliseconds).
      release_memory_when_due(loop, kMemoryReleaseInterval);
      continue;
    }
    IncomingRequest& incoming = **received;
    incoming.respond(route_request(loop, incoming.request()));
    // Requests that never leave the loop a whole wait only put it off.
    release_memory_when_due(loop, 2 * kMemoryReleaseInterval);
  }
}

}  // namespace

std::expected<void, std::string> run_serve(const std::vector<std::string>& args) {
  auto started = start_service(args);
  if (!started) return std::unexpected(started.error());
  if (!*started) return {};  // another service of this home serves
  Service& service = **started;

  if (auto served = serve_until_idle(service.loop, *service.endpoint); !served) {
    service.collector.detach();  // runtime-v1.json stays behind
    return std::unexpected(served.error());
  }

  // The channel alone would not close: the host's Codeg sink holds a
  // sender until the collector drops the host.
  service.loop.commands.send(CollectorCommand{"shutdown", nullptr, std::nullopt});
  service.loop.commands.reset();
  service.collector.join();
  std::error_code ec;
  fs::remove(runtime_file_path(service.home), ec);
  service.lock.close();
  // Last, after the lock is released: requests still queued get 503.
  service.endpoint->close();
  return {};
}
