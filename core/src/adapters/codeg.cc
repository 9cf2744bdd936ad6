/*
 * Keeps this system's webhook in Codeg's chat-event webhook list while Codeg monitoring is wanted,
 * withdraws it otherwise, and restarts or replaces the per-connection event streams.
 * `sync_codeg_webhook` throttles attempts; `run_sync` then reads the record of owned URLs, fetches
 * fresh credentials, reads and merges Codeg's list, widens the global event filter if needed,
 * records our URL, writes the list, reads it back to confirm, and only then trims the record. The
 * record file and `CodegState` carry the progress between calls: once `webhook_synced` is set,
 * syncs do nothing until `set_codeg_webhook_url` or `stop_codeg` clears it.
 */
#include "adapters/codeg.h"

#include <algorithm>
#include <utility>

#include "adapters/codeg_db.h"
#include "adapters/codeg_stream_events.h"
#include "adapters/host.h"
#include "files.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kRecordUnreadable = "Codeg 注册记录不可读";
constexpr std::string_view kRecordNotJson = "Codeg 注册记录无效，未覆盖";
constexpr std::string_view kRecordInvalid = "Codeg 注册记录无效";
constexpr std::string_view kFilterInvalid = "Codeg 事件配置无效";
constexpr std::string_view kChannelsInvalid = "Codeg 推送配置无效";
constexpr std::string_view kOtherTargetLive =
    "Codeg 全局开关影响其他推送目标；请先在 Codeg 启用五类事件";
constexpr std::string_view kListNotConfirmed = "Codeg 未确认 Webhook 配置，请重试";
constexpr std::string_view kListInvalidKept = "Codeg Webhook 配置无效，未覆盖";
constexpr std::string_view kListInvalid = "Codeg Webhook 配置无效";
constexpr std::string_view kRouteNotStarted = "Webhook 接收入口尚未启动";
constexpr std::string_view kRegistered = "Webhook 已注册，等待 Codeg 事件（不扫描会话）";
constexpr std::string_view kDisabled = "已关闭监听";

// The `owned` URLs of the record file. The two ways a file can be bad
// differ between the sync and the status only in their messages.
struct RecordMessages {
  // When true, an unreadable record yields the reader's own error text; when false, the fixed
  // unreadable-record message.
  bool os_text_when_unreadable;
  // Returned when the file exists but is not JSON; the sync and the status pass different messages
  // here.
  std::string_view not_json;
};

std::expected<std::vector<std::string>, std::string> read_owned(const fs::path& home,
                                                                const RecordMessages& messages) {
  auto text = read_file_if_exists(codeg_webhook_record_path(home));
  if (!text) {
    if (messages.os_text_when_unreadable) return std::unexpected(text.error());
    return fail(kRecordUnreadable);
  }
  // An empty inner optional counts as owning no URLs: an empty list, not an error.
  if (!*text) return std::vector<std::string>();
  std::optional<json> record = parse_json(**text);
  if (!record) return fail(messages.not_json);
  auto owned = json_string_list(json_member(*record, "owned"));
  // An `owned` that is not a list of strings is refused rather than read as empty, so URLs already
  // placed in Codeg stay on record.
  if (!owned) return fail(kRecordInvalid);
  return std::move(*owned);
}

std::expected<void, std::string> write_owned(const fs::path& home,
                                             const std::vector<std::string>& owned) {
  // Replaces the whole record; the file holds only the `owned` list.
  return write_json_atomic(codeg_webhook_record_path(home), json{{"owned", owned}});
}

// Codeg's event filter as a list of kinds: null stands for its default set.
std::expected<std::vector<std::string>, std::string> read_filter(const json& reply) {
  // Null is taken as every kind but the first: question_request, permission_request, turn_complete
  // and error. That set lacks user_prompt_sent, so `holds_every_kind` is false and widening goes
  // on.
  if (reply.is_null())
    return std::vector<std::string>(kCodegEventKinds.begin() + 1, kCodegEventKinds.end());
  auto kinds = json_string_list(reply);
  if (!kinds) return fail(kFilterInvalid);
  return std::move(*kinds);
}

bool holds_every_kind(const std::vector<std::string>& filter) {
  // Extra kinds in the filter do not matter; only the absence of one of the five does.
  return std::ranges::all_of(kCodegEventKinds, [&](std::string_view kind) {
    return std::ranges::find(filter, kind) != filter.end();
  });
}

// Codeg's filter is global: widening it changes what every other push
// target receives, so it is widened only while no other target is live.
std::expected<void, std::string> widen_event_filter(const CodegWebService& service,
                                                    const json& merged, const std::string& ours) {
  auto reply = call_codeg_api(service, "get_chat_event_filter", json::object());
  if (!reply) return std::unexpected(reply.error().message);
  auto filter = read_filter(*reply);
  if (!filter) return std::unexpected(filter.error());
  // A complete filter returns before the channels are read, so no other target is checked.
  if (holds_every_kind(*filter)) return {};

  auto channels = call_codeg_api(service, "list_chat_channels", json::object());
  if (!channels) return std::unexpected(channels.error().message);
  if (!channels->is_array()) return fail(kChannelsInvalid);
  const bool channel_live = std::ranges::any_of(
      *channels, [](const json& channel) { return is_json_true(json_member(channel, "enabled")); });
  // `merged` has already lost the owned URLs, so only foreign entries other than ours can count as
  // live.
  const bool target_live = std::ranges::any_of(merged, [&](const json& entry) {
    return !is_json_text(json_member(entry, "url"), ours) && is_json_true(json_member(entry, "enabled"));
  });
  if (channel_live || target_live) return fail(kOtherTargetLive);

  // Codeg's kinds stay in their order and the missing ones follow in `kCodegEventKinds` order: the
  // filter [turn_complete, x] becomes [turn_complete, x, user_prompt_sent, question_request,
  // permission_request, error].
  json widened = json::array();
  for (const std::string& kind : *filter) widened.push_back(kind);
  for (std::string_view kind : kCodegEventKinds)
    if (std::ranges::find(*filter, kind) == filter->end()) widened.push_back(kind);
  auto set = call_codeg_api(service, "set_chat_event_filter", json{{"filter", widened}});
  if (!set) return std::unexpected(set.error().message);
  return {};
}

// A read-only call with the credentials as Codeg's database holds them now.
std::expected<json, std::string> call_with_stored_credentials(const AdapterHost& host,
                                                              const std::string& command) {
  // The credentials are read anew on each call, not taken from the cached `web_service`.
  auto service = read_codeg_web_service(host);
  if (!service) return std::unexpected(service.error());
  auto reply = call_codeg_api(*service, command, json::object());
  if (!reply) return std::unexpected(reply.error().message);
  return std::move(*reply);
}

// Codeg's webhook list, read to be written back: its foreign entries go
// back whole, so a list this system could keep only changed (an integer
// beyond 64 bits comes back rounded) is refused before anything is written.
std::expected<json, std::string> read_webhooks_to_rewrite(const CodegWebService& service) {
  auto text = call_codeg_api_text(service, "get_chat_event_webhooks", json::object());
  if (!text) return std::unexpected(text.error().message);
  auto list = parse_codeg_reply(*text);
  if (!list) return std::unexpected(list.error().message);
  // Checked on the raw text, since the parsed value has already lost the digits; one such integer
  // anywhere in the reply refuses the whole list.
  if (json_has_integer_beyond_64_bits(*text)) return fail(kListInvalidKept);
  return std::move(*list);
}

// Steps after the throttle: everything that reads or changes Codeg.
std::expected<void, std::string> run_sync(AdapterHost& host) {
  CodegState& state = host.codeg_state;
  const bool wanted = codeg_monitoring_wanted(host);
  // An empty `ours` makes the merge only remove entries and append nothing.
  const std::string ours = wanted ? state.webhook_url : std::string();

  auto owned = read_owned(host.home, {false, kRecordNotJson});
  if (!owned) return std::unexpected(owned.error());
  if (!wanted && owned->empty()) {
    state.webhook_synced = true;  // nothing of ours can be in Codeg
    return {};
  }

  // Always afresh: Codeg may have restarted its web service elsewhere.
  auto service = read_codeg_web_service(host);
  if (!service) return std::unexpected(service.error());
  auto list = read_webhooks_to_rewrite(*service);
  if (!list) return std::unexpected(list.error());
  auto merged = merge_codeg_webhooks(*list, *owned, ours);
  if (!merged) return std::unexpected(merged.error());

  if (wanted) {
    // Runs before the record or the list is written, so a refusal here leaves both unchanged.
    if (auto widened = widen_event_filter(*service, *merged, ours); !widened) return widened;
  }

  // On record before Codeg's list is touched: a URL that may reach Codeg is
  // always one a later sync knows to remove.
  if (!ours.empty() && std::ranges::find(*owned, ours) == owned->end()) owned->push_back(ours);
  // If the write or the confirmation below fails, the record still names every URL, including the
  // stale ones, so the next sync removes them again.
  if (auto written = write_owned(host.home, *owned); !written) return written;

  // An unchanged list is not written, but it is still read back below.
  if (!json_equal(*merged, *list)) {
    auto set = call_codeg_api(*service, "set_chat_event_webhooks", json{{"webhooks", *merged}});
    if (!set) return std::unexpected(set.error().message);
  }
  auto confirmed = call_codeg_api(*service, "get_chat_event_webhooks", json::object());
  if (!confirmed) return std::unexpected(confirmed.error().message);
  // A read-back that differs from what was meant fails the sync and keeps the fuller record, so
  // the next attempt redoes the merge.
  if (!json_equal(*confirmed, *merged)) return fail(kListNotConfirmed);

  std::vector<std::string> kept;
  if (wanted) kept.push_back(ours);
  // Only after the confirmation is the record trimmed, to our URL or to nothing when withdrawing.
  if (auto written = write_owned(host.home, kept); !written) return written;

  // The credentials are cached only after a whole sync succeeds; this call also restarts streams
  // that were started with other credentials.
  set_codeg_web_service(host, std::move(*service));
  state.webhook_synced = true;
  if (wanted) {
    set_source_status(host.session_hub, "codeg", "ok", std::string(kRegistered));
  } else {
    set_source_status(host.session_hub, "codeg", "disabled", std::string(kDisabled));
  }
  // Runs once per URL, because `set_codeg_webhook_url` clears `aligned`. A failure only sets an
  // error status: the sync still succeeds and `aligned` stays true.
  if (wanted && !state.aligned) {
    state.aligned = true;
    if (auto aligned = align_codeg_connections(host); !aligned)
      set_source_status(host.session_hub, "codeg", "error", aligned.error());
  }
  return {};
}

// "companion-<ms>-<n>", n counting on from the state's sequence.
std::string next_subscription_id(CodegState& state) {
  // Pre-increment, so the first id ends in "-1". The counter keeps two ids made in the same
  // millisecond apart.
  const uint64_t n = ++state.sequence;
  return "companion-" + std::to_string(now_ms()) + "-" + std::to_string(n);
}

}  // namespace

bool codeg_monitoring_wanted(const AdapterHost& host) {
  return is_source_monitored(host.settings, host.integration_choices, "codeg");
}

fs::path codeg_webhook_record_path(const fs::path& home) {
  return quorvane_dir(home) / "codeg-webhook-native.json";
}

CodegState new_codeg_state() { return {}; }

// Clearing the flag and the deadline makes the next sync run at once against the new URL.
void set_codeg_webhook_url(AdapterHost& host, const std::string& url) {
  CodegState& state = host.codeg_state;
  state.webhook_url = url;
  state.webhook_synced = false;
  state.aligned = false;
  state.next_sync_at.reset();
}

void set_codeg_event_sink(AdapterHost& host, CodegEventSink sink) {
  host.codeg_state.event_sink = std::move(sink);
}

void stop_codeg(AdapterHost& host) {
  CodegState& state = host.codeg_state;
  // Emptying the map drops every stream subscription.
  state.subscriptions.clear();
  host.session_hub.thread_ids.clear();
  // In memory only: the sync below must count Codeg as off and withdraw.
  if (!host.settings.is_object()) host.settings = json::object();
  json& sources = host.settings["sources"];
  if (!sources.is_object()) sources = json::object();
  json& codeg = sources["codeg"];
  if (!codeg.is_object()) codeg = json::object();
  codeg["enabled"] = false;
  // Without this reset, an earlier success or a pending throttle would skip the withdrawal below.
  state.webhook_synced = false;
  state.next_sync_at.reset();
  (void)sync_codeg_webhook(host);
}

std::expected<void, std::string> sync_codeg_webhook(AdapterHost& host) {
  return sync_codeg_webhook(host, CodegClock::now());
}

std::expected<void, std::string> sync_codeg_webhook(AdapterHost& host,
                                                    CodegClock::time_point now) {
  CodegState& state = host.codeg_state;
  const bool wanted = codeg_monitoring_wanted(host);
  // Streams and expired subagents are handled on every call, even when the sync itself is
  // throttled or already done.
  if (!wanted) state.subscriptions.clear();
  prune_codeg_subagents(host, wanted);
  if (state.webhook_url.empty()) {
    // Without a URL nothing is registered and `webhook_synced` is left as it is.
    set_source_status(host.session_hub, "codeg", "partial", std::string(kRouteNotStarted));
    return {};
  }
  if (state.webhook_synced) return {};
  if (state.next_sync_at && now < *state.next_sync_at) return {};
  // Before any I/O: success or failure, the next attempt waits its turn.
  state.next_sync_at = now + kCodegSyncInterval;
  return run_sync(host);
}

std::expected<json, std::string> merge_codeg_webhooks(const json& list,
                                                      const std::vector<std::string>& owned,
                                                      const std::string& ours) {
  // Every entry is checked before any is copied, so one malformed entry refuses the whole list.
  if (!list.is_array()) return fail(kListInvalidKept);
  for (const json& entry : list) {
    if (!json_member(entry, "url").is_string() || !json_member(entry, "enabled").is_boolean())
      return fail(kListInvalidKept);
  }
  // List [F, X, A(disabled)] with owned [X] and ours A gives [F, {enabled: true, url: A}]: our
  // entry is always re-added enabled and last.
  json merged = json::array();
  for (const json& entry : list) {
    const std::string& url = json_member(entry, "url").get_ref<const std::string&>();
    // An empty `ours` (withdrawing) names no URL: a foreign entry whose URL
    // is empty is still someone else's and stays.
    if ((!ours.empty() && url == ours) || std::ranges::find(owned, url) != owned.end()) continue;
    merged.push_back(entry);
  }
  if (!ours.empty()) merged.push_back(json{{"enabled", true}, {"url", ours}});
  return merged;
}

void prune_codeg_subagents(AdapterHost& host, bool wanted) {
  prune_codeg_subagents(host, wanted, now_ms());
}

void prune_codeg_subagents(AdapterHost& host, bool wanted, uint64_t now) {
  std::vector<std::string> expired;
  for (const auto& [connection, entry] : host.codeg_state.subagent_connections) {
    // Only entries waiting on a request can expire.
    if (!entry.pending_request_id) continue;
    // A wall clock set back never expires a request.
    const int64_t waited = saturating_sub(clamp_to_signed(now), clamp_to_signed(entry.pending_since));
    // Expiry needs strictly more than 3,600,000 ms; a negative wait never reaches it.
    if (!wanted || waited > static_cast<int64_t>(kCodegSubagentExpiryMs))
      expired.push_back(connection);
  }
  // Expired connections are gathered first and finished afterwards, outside the iteration over the
  // map, with no result passed.
  for (const std::string& connection : expired)
    finish_codeg_subagent_turn(host, connection, std::nullopt);
  if (!wanted) host.codeg_state.subagent_connections.clear();
}

std::expected<std::pair<std::string, std::string>, std::string> codeg_webhook_status(
    AdapterHost& host) {
  using Status = std::pair<std::string, std::string>;
  // The OS error text is passed on, and a record that is not JSON gets the plain invalid-record
  // message.
  auto owned = read_owned(host.home, {true, kRecordInvalid});
  if (!owned) return std::unexpected(owned.error());
  // Monitoring is off but URLs remain on record: a withdrawal is still owed, whatever Codeg
  // answers.
  const bool stale = !codeg_monitoring_wanted(host) && !owned->empty();

  auto list = call_with_stored_credentials(host, "get_chat_event_webhooks");
  if (!list) {
    if (stale) return Status("pending", "待注销；" + list.error() + "，请启动 Codeg 后重试");
    return Status("unavailable", list.error());
  }
  if (!list->is_array()) return fail(kListInvalid);
  // Codeg is reachable here, so the owed withdrawal is left to the next sync's retry.
  if (stale) return Status("pending", "接入已暂停；待重试注销");

  const std::string& url = host.codeg_state.webhook_url;
  const bool found = std::ranges::any_of(*list, [&](const json& entry) {
    // Our URL must be present and enabled; a disabled entry counts as not installed.
    return is_json_text(json_member(entry, "url"), url) && is_json_true(json_member(entry, "enabled"));
  });
  if (!found) return Status("not_installed", "Webhook 未注册；注册需要开启监听");

  auto filter = call_with_stored_credentials(host, "get_chat_event_filter");
  if (!filter) return std::unexpected(filter.error());
  // A null filter is not an array, so Codeg's default set counts as incomplete here, as
  // `read_filter` would also find.
  const bool complete =
      filter->is_array() && std::ranges::all_of(kCodegEventKinds, [&](std::string_view kind) {
        return std::ranges::any_of(*filter, [&](const json& k) { return is_json_text(k, kind); });
      });
  if (complete) return Status("installed", "Webhook 已注册");
  return Status("partial", "Webhook 已注册，但事件开关不完整，请修复");
}

void set_codeg_web_service(AdapterHost& host, CodegWebService service) {
  CodegState& state = host.codeg_state;
  state.web_service = std::move(service);
  // Without a sink no stream can start, so only the cache changes.
  if (!state.event_sink) return;
  std::vector<std::string> moved;
  for (const auto& [connection, subscription] : state.subscriptions)
    if (!(subscription.service == *state.web_service)) moved.push_back(connection);
  for (const std::string& connection : moved) {
    CodegSubscription& old = state.subscriptions.at(connection);
    CodegStreamTask task = new_codeg_stream_task(connection, next_subscription_id(state),
                                                 *state.web_service, state.event_sink);
    // Before the thread starts: its first attach resumes where the old
    // stream stopped.
    if (old.last_seq)
      task.last_seq->store(old.last_seq->load(std::memory_order_relaxed), std::memory_order_relaxed);
    std::optional<CodegSubscription> started =
        launch_codeg_stream(std::move(task), old.conversation_id);
    if (started) {
      old = std::move(*started);
    } else {
      // Without a stream the webhook handles the connection's posts again,
      // and its next post tries a stream anew.
      state.subscriptions.erase(connection);
    }
  }
}

void ensure_codeg_subscription(AdapterHost& host, const std::string& connection_id,
                               const std::string& conversation_id) {
  CodegState& state = host.codeg_state;
  // The same connection already streams this conversation; one for another conversation goes on to
  // be replaced.
  if (auto it = state.subscriptions.find(connection_id);
      it != state.subscriptions.end() && it->second.conversation_id == conversation_id)
    return;
  if (!state.web_service || !state.event_sink) return;
  if (state.subscriptions.size() >= kMaxCodegSubscriptions)
    state.subscriptions.erase(state.subscriptions.begin());
  std::optional<CodegSubscription> started =
      start_codeg_stream(connection_id, conversation_id, next_subscription_id(state),
                         *state.web_service, state.event_sink);
  if (!started) {
    // No thread: a later post tries again. A stream for another
    // conversation must not stay in its place.
    state.subscriptions.erase(connection_id);
    return;
  }
  // Replaces any earlier subscription of this connection.
  state.subscriptions.insert_or_assign(connection_id, std::move(*started));
}

void drop_codeg_subscription(AdapterHost& host, const std::string& connection_id) {
  host.codeg_state.subscriptions.erase(connection_id);
}
