#include "collector.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/codeg_stream_events.h"
#include "adapters/host_commands.h"
#include "adapters/routing.h"
#include "codex_recovery.h"
#include "hub.h"
#include "integrations.h"
#include "lib.h"
#include "snapshot_publisher.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough ago that the next pass polls at once.
constexpr auto kPollNow = std::chrono::seconds(5);
// The command wait while a snapshot is held back: how late the collector
// sees that the serve loop took the last one, when no command comes.
constexpr auto kHeldSnapshotWait = std::chrono::milliseconds(10);

constexpr std::string_view kStepFailed = "采集器处理命令失败";

struct Routed {
  std::optional<CommandResult> result;  // none: leave the loop
  bool publish = true;
  bool poll_next = false;
};

Routed route_command(AdapterHost& host, const CollectorCommand& command,
                     std::atomic<bool>& codeg_webhook_flag) {
  const std::string& name = command.command;
  if (name == "shutdown") return Routed{std::nullopt, false, false};
  if (name == "hook") return Routed{handle_hook_command(host, command.payload)};
  if (name == "codeg_stream") {
    // A stream message that changed nothing costs no snapshot: a chatty
    // stream must not flood the serve loop with identical ones.
    const std::string_view text =
        command.stream_message ? command.stream_message->text() : std::string_view();
    bool changed = handle_codeg_stream_post(host, command.payload, text);
    return Routed{CommandResult(json(changed)), changed};
  }
  if (name == "integrations_get") return Routed{handle_integrations_get(host)};
  if (name == "integrations_set") {
    CommandResult result = handle_integrations_set(host, command.payload);
    codeg_webhook_flag.store(is_source_enabled(host, "codeg"));
    return Routed{std::move(result)};
  }
  CommandResult result = handle_host_command(host, name, command.payload);
  Routed routed{std::move(result)};
  if (name == "settings_set" && routed.result->has_value()) {
    repair_enabled_integrations(host);  // start-up's warning is not refreshed
    routed.poll_next = true;
  }
  return routed;
}

bool holds_end(const json& entry) {
  const json& session = json_member(entry, "session");
  const json& ended = json_member(json_member(entry, "live"), "ended");
  return has_terminal_status(session) && is_json_true(ended);
}

void send_snapshot(AdapterHost& host, SnapshotPublisher& publisher,
                   const SnapshotSender& snapshots) {
  // A snapshot that cannot be built is skipped; the next one will tell.
  (void)run_at_collector_boundary([&] {
    SnapshotPtr snapshot = publish_snapshot(publisher, host.session_hub, now_ms());
    try {
      snapshots.send(std::move(snapshot));
    } catch (...) {
      // The serve loop examines only the events a snapshot adds to the one
      // before: after one it never got, the next must count every event new.
      publisher = SnapshotPublisher{};
      throw;
    }
  });
}

}  // namespace

std::optional<std::string> run_at_collector_boundary(const std::function<void()>& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(kStepFailed) + "：" + e.what();
  } catch (...) {
    return std::string(kStepFailed);
  }
}

CommandResult handle_hook_command(AdapterHost& host, const json& payload) {
  if (!route_hook(host, payload)) return json(false);
  const std::string session_id = first_string_field(payload, "session_id", "sessionId");
  if (!is_json_text(json_member(payload, "agent_source"), "codex")) return json(true);

  // Codeg keeps the recovery bookkeeping of the Codex threads it drives.
  if (is_codeg_driven_thread(host.session_hub, session_id)) return json(true);

  auto record = host.session_hub.sessions.find(session_key("codex", session_id));
  if (record == host.session_hub.sessions.end())
    return std::unexpected(std::string("Codex 会话状态缺失"));
  auto state = host.codex_sessions.find(session_id);
  if (state == host.codex_sessions.end())
    return std::unexpected(std::string("Codex 轮次状态缺失"));
  auto entry = upsert_recovery_entry(host.home, host.settings, host.integration_choices,
                                     session_id, record->second, state->second);
  if (!entry) return std::unexpected(entry.error());

  if (!is_codex_end_event(first_string_field(payload, "hook_event_name", "hookEventName")))
    return json(true);
  // The entry just stored already holds this end. Storing it again would
  // stamp it with the current time when the payload has none, and the next
  // restore would then take that later, reduced copy over the live session
  // and drop its steps.
  if (holds_end(*entry)) return json(true);
  auto stored = persist_codex_end_event(host.home, payload);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string("结束事件未被持久保存"));
  return json(true);
}

CodegEventSink codeg_stream_sink(CommandSender sender) {
  return std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
      [sender = std::move(sender)](json message, CodegStreamTicketRef ticket) {
        sender.send(CollectorCommand{"codeg_stream", std::move(message), std::nullopt, nullptr,
                                     std::move(ticket)});
      });
}

void collector_loop(AdapterHost host, CommandReceiver commands, SnapshotSender snapshots,
                    std::shared_ptr<std::atomic<bool>> codeg_webhook_flag, CollectorClock clock) {
  Clock::time_point polled_at = clock() - kPollNow;
  SnapshotPublisher publisher;
  // A change not yet published. Commands nobody waits for (stream messages,
  // webhook posts) publish only once the serve loop has taken the last
  // snapshot: under a flood of them the snapshot channel holds one at a
  // time, and the next snapshot carries every change since. Each snapshot
  // still reaches the serve loop, so the events it counts as new are new
  // to the serve loop.
  bool held_back = false;
  auto publish = [&] {
    send_snapshot(host, publisher, snapshots);
    held_back = false;
  };
  while (true) {
    if (clock() - polled_at >= kSourcePollInterval) {
      // A poll that threw is simply tried again at the next interval.
      (void)run_at_collector_boundary([&] { poll_sources(host); });
      polled_at = clock();
      publish();
    } else if (held_back && snapshots.all_taken()) {
      publish();
    }

    CollectorCommand command;
    auto status = commands.recv_for(held_back ? kHeldSnapshotWait : kCommandWait, command);
    if (status == Channel<CollectorCommand>::Status::kDisconnected) break;
    if (status == Channel<CollectorCommand>::Status::kTimeout) continue;

    Routed routed;
    if (auto failure = run_at_collector_boundary(
            [&] { routed = route_command(host, command, *codeg_webhook_flag); }))
      routed = Routed{CommandResult(std::unexpected(std::move(*failure)))};
    if (!routed.result) break;  // shutdown: its reply sender closes unanswered
    if (routed.poll_next) polled_at = clock() - kPollNow;
    if (routed.publish) {
      // An answer always follows its snapshot, so that the client's next
      // poll shows the effect.
      if (command.reply || snapshots.all_taken()) publish();
      else held_back = true;
    }
    if (command.reply) command.reply->send(std::move(*routed.result));
  }
  // Stopping ends the stream threads and withdraws the webhook: it must run
  // whatever it meets.
  (void)run_at_collector_boundary([&] { stop_codeg(host); });
}
