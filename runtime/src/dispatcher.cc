/*
 * Answers each `/rpc` body either from serve-loop state lent through `RpcContext` (leases, owner,
 * pending alerts, settings cache, current snapshot) or by forwarding it to the collector over the
 * command channel. `handle_rpc_command` parses the body, sends `poll` to `handle_poll` and
 * everything else to `handle_command`, whose JSON value is written compactly into `RpcValue.text`.
 * A `hello` creates or refreshes a lease and makes the first client the owner. A `poll` refreshes
 * the lease and, for the owner only, drains the pending alerts through the notification filter.
 */
#include "dispatcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib.h"
#include "notifications.h"

namespace {

constexpr std::string_view kBadRequest = "请求格式无效";
constexpr std::string_view kUnsupportedCommand = "不支持的命令";
constexpr std::string_view kBadClient = "客户端无效";
constexpr std::string_view kLeaseLost = "客户端租约失效";
constexpr std::string_view kCollectorGone = "采集器已退出";
constexpr std::string_view kEndNotConfirmed = "结束事件未被采集器确认";
constexpr std::string_view kCollectorBusy = "采集器忙，请重试";

// Forwarded to the collector and waited for kCollectorWait. `shutdown` and
// `codeg_stream` are commands of the channel only and never come from here.
constexpr std::array<std::string_view, 9> kWaitedCommands = {
    "custom_hook",      "settings_set",     "settings_check",
    "custom_preview",   "integrations_get", "integrations_set",
    "session_monitor_close", "custom_integrations_get", "custom_integrations_set"};

// Sends the command with a fresh reply channel and waits for its answer. A
// command whose wait runs out is not withdrawn: the collector still carries
// it out and its answer is lost.
std::expected<json, std::string> forward_and_wait(const CommandSender& commands,
                                                  std::string command, json payload,
                                                  std::chrono::milliseconds wait,
                                                  std::string_view no_answer) {
  // Each call gets a fresh channel, so an answer that arrives after its wait ran out goes to a
  // receiver already gone, never to a later call.
  auto [reply_sender, reply_receiver] = Channel<CommandResult>::make();
  if (!commands.send(CollectorCommand{std::move(command), std::move(payload),
                                      std::move(reply_sender)}))
    return fail(kCollectorGone);
  CommandResult answer;
  // A timeout, or a reply sender dropped unanswered, both end in `no_answer`.
  if (reply_receiver.recv_for(wait, answer) != Channel<CommandResult>::Status::kValue)
    return fail(no_answer);
  return answer;
}

std::expected<json, std::string> handle_hello(RpcContext& ctx, const json& payload) {
  const json& client = json_member(payload, "client");
  if (!client.is_string()) return fail(kBadClient);
  const std::string& id = client.get_ref<const std::string&>();
  // Ids of 1 to 99 bytes are accepted; a 100-byte id is refused.
  if (id.empty() || id.size() > kMaxClientIdBytes) return fail(kBadClient);
  ctx.leases[id] = ctx.now;
  // Only the first client takes ownership; later hellos, even after the owner's lease lapses,
  // leave the owner as it is.
  if (ctx.owner.empty()) ctx.owner = id;
  return json{{"protocol", 1}};
}

std::expected<json, std::string> handle_leave(RpcContext& ctx, const json& payload) {
  // The owner stays until the serve loop's next pass chooses another.
  ctx.leases.erase(value_text(json_member(payload, "client")));
  return json(true);
}

std::expected<RpcValue, std::string> handle_poll(RpcContext& ctx, const json& payload) {
  const json& client = json_member(payload, "client");
  if (!client.is_string()) return fail(kBadClient);
  const std::string& id = client.get_ref<const std::string&>();
  auto lease = ctx.leases.find(id);
  // A client whose lease was pruned, or that never said hello, must say hello again.
  if (lease == ctx.leases.end()) return fail(kLeaseLost);
  lease->second = ctx.now;

  const bool is_owner = ctx.owner == id;
  json notifications = json::array();
  // Non-owners get an empty array, and the alerts stay queued for the owner.
  if (is_owner) {
    // Taken whole: what the filter drops is gone.
    std::vector<json> taken = std::move(ctx.pending_alerts);
    // A moved-from vector is only valid; clearing it makes it surely empty.
    ctx.pending_alerts.clear();
    for (json& alert : filter_desktop_notifications(ctx.settings_cache, std::move(taken)))
      notifications.push_back(std::move(alert));
  }
  // The members in the order a JSON writer puts them, as compact as it
  // writes them.
  RpcValue value;
  // Yields e.g.
  // {"notifications":[],"owner":false,"settings":{…},"snapshot":<text>,"warning":null}.
  value.text = "{\"notifications\":" + dump_compact(notifications);
  value.text += is_owner ? ",\"owner\":true" : ",\"owner\":false";
  value.text += ",\"settings\":" + dump_compact(ctx.settings_cache);
  value.text += ",\"snapshot\":";
  // The first poll after a new snapshot writes its text here; later polls reuse it.
  value.snapshot = &current_snapshot_text(ctx.snapshot);
  value.tail = ",\"warning\":" + dump_compact(ctx.warning ? json(*ctx.warning) : json(nullptr));
  value.tail += "}";
  return value;
}

std::expected<json, std::string> handle_hook(RpcContext& ctx, json payload) {
  // Only the exact string "codex" is waited for, so that the hook process learns whether its end
  // event was confirmed.
  if (json_equal(json_member(payload, "agent_source"), json("codex")))
    return forward_and_wait(ctx.commands, "hook", std::move(payload), kCodexHookWait,
                            kEndNotConfirmed);
  // True here only means the collector accepted the command, not that any adapter took it.
  if (!ctx.commands.send(CollectorCommand{"hook", std::move(payload), std::nullopt}))
    return fail(kCollectorGone);
  return json(true);
}

std::expected<json, std::string> handle_command(RpcContext& ctx, const std::string& command,
                                                json payload) {
  if (command == "hello") return handle_hello(ctx, payload);
  if (command == "leave") return handle_leave(ctx, payload);
  if (command == "settings_get") return ctx.settings_cache;
  if (command == "hook") return handle_hook(ctx, std::move(payload));
  // `shutdown`, `codeg_stream` and unknown names are all refused here.
  if (std::ranges::find(kWaitedCommands, command) == kWaitedCommands.end())
    return fail(kUnsupportedCommand);

  auto answer = forward_and_wait(ctx.commands, command, std::move(payload), kCollectorWait,
                                 kCollectorBusy);
  // Only a successful answer replaces the cache; a `settings_set` whose wait ran out leaves it as
  // it was.
  if (answer && command == "settings_set") ctx.settings_cache = *answer;
  return answer;
}

}  // namespace

const std::string& current_snapshot_text(CurrentSnapshot& current) {
  // A null snapshot pointer is written as the literal null.
  if (!current.text) current.text = current.snapshot ? snapshot_text(*current.snapshot) : "null";
  return *current.text;
}

size_t rpc_value_size(const RpcValue& value) {
  // Text 10 bytes, snapshot 1000 and tail 20 give 1030: exactly what `append_rpc_value` appends.
  return value.text.size() + (value.snapshot ? value.snapshot->size() : 0) + value.tail.size();
}

void append_rpc_value(std::string& out, const RpcValue& value) {
  out += value.text;
  if (value.snapshot) out += *value.snapshot;
  out += value.tail;
}

std::expected<RpcValue, std::string> handle_rpc_command(RpcContext& ctx) {
  std::optional<json> body = parse_json(ctx.body);
  if (!body) return fail(kBadRequest);
  json payload = json_member(*body, "payload");
  const json& command_value = json_member(*body, "command");
  // A body without a string command counts as unsupported, not as malformed.
  if (!command_value.is_string()) return fail(kUnsupportedCommand);
  const std::string& command = command_value.get_ref<const std::string&>();
  // `poll` bypasses `handle_command`, so its reply keeps pointing at the snapshot text instead of
  // being written again.
  if (command == "poll") return handle_poll(ctx, payload);
  auto value = handle_command(ctx, command, std::move(payload));
  if (!value) return std::unexpected(std::move(value.error()));
  RpcValue written;
  written.text = dump_compact(*value);
  return written;
}

void prune_client_leases(ClientLeaseTable& leases, MonotonicTime now) {
  std::erase_if(leases, [&](const auto& lease) {
    // `duration_cast` truncates: a lease 14.9 s old counts as 14 s and stays; at 15.0 s it is
    // dropped.
    return std::chrono::duration_cast<std::chrono::seconds>(now - lease.second) >=
           kLeaseLifetime;
  });
}
