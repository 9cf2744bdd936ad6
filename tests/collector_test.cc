#include "collector.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "adapters/routing.h"
#include "collector_command.h"
#include "json_util.h"
#include "settings.h"
#include "snapshot_publisher.h"
#include "support/host_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

json codex_hook(const std::string& session_id, const std::string& event, json extra = {}) {
  json payload = {{"agent_source", "codex"},
                  {"session_id", session_id},
                  {"hook_event_name", event},
                  {"turn_id", "t1"},
                  {"cwd", "/work"}};
  if (extra.is_object()) payload.update(extra);
  return payload;
}

// A monotonic clock that moves only when the test moves it; the collector
// thread reads it while the test advances it.
class ManualClock {
 public:
  void advance(Clock::duration by) { *ticks_ += by.count(); }
  CollectorClock reader() const {
    return [ticks = ticks_] { return Clock::time_point(Clock::duration(ticks->load())); };
  }

 private:
  // Far from the clock's zero, so that "5 s ago" is an ordinary time.
  std::shared_ptr<std::atomic<Clock::rep>> ticks_ =
      std::make_shared<std::atomic<Clock::rep>>(Clock::duration(std::chrono::hours(1)).count());
};

// A collector thread on a fresh home, timed by a clock the test moves, with
// the serve loop's ends of both channels held by the test.
class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() : flag(std::make_shared<std::atomic<bool>>(true)) {
    auto [command_sender, command_receiver] = Channel<CollectorCommand>::make();
    auto [snapshot_sender, snapshot_receiver] = Channel<SnapshotPtr>::make();
    commands = std::move(command_sender);
    snapshots = std::move(snapshot_receiver);
    collector =
        std::thread(collector_loop, load_test_host(home.path()), std::move(command_receiver),
                    std::move(snapshot_sender), flag, clock.reader());
  }
  ~CollectorTest() override {
    commands.send(CollectorCommand{"shutdown", nullptr, std::nullopt});
    commands.reset();
    if (collector.joinable()) collector.join();
  }

  // The snapshot's document, as a poll would carry it.
  std::optional<json> next_snapshot(milliseconds wait) {
    SnapshotPtr snapshot;
    if (snapshots.recv_for(wait, snapshot) != Channel<SnapshotPtr>::Status::kValue)
      return std::nullopt;
    return parse_json(snapshot_text(*snapshot));
  }
  // The snapshots queued so far, oldest first.
  std::vector<json> queued_snapshots() {
    std::vector<json> queued;
    while (std::optional<SnapshotPtr> snapshot = snapshots.try_recv())
      queued.push_back(parse_json(snapshot_text(**snapshot)).value());
    return queued;
  }

  // Sends a command with a reply channel and waits for its answer.
  CommandResult ask(const std::string& command, json payload) {
    auto [reply_sender, reply_receiver] = Channel<CommandResult>::make();
    commands.send(CollectorCommand{command, std::move(payload), std::move(reply_sender)});
    CommandResult answer = std::unexpected(std::string("no answer"));
    EXPECT_EQ(reply_receiver.recv_for(milliseconds(5000), answer),
              Channel<CommandResult>::Status::kValue)
        << command;
    return answer;
  }
  // How many snapshots were sent since the last look, up to and including
  // the one that comes with the answer of a command asked now. The loop
  // checks the poll timer at the start of each pass, and a pass may have
  // begun before the clock moved: only the second of two such counts is
  // sure to follow a pass that saw the new time.
  size_t snapshots_until_answered() {
    ask("no_such_command", nullptr);
    return queued_snapshots().size();
  }

  HomeFixture home;
  ManualClock clock;
  std::shared_ptr<std::atomic<bool>> flag;
  CommandSender commands;
  SnapshotReceiver snapshots;
  std::thread collector;
};

TEST_F(CollectorTest, FirstPassPollsAtOnce) {
  // The clock stands still: only the first pass's own rule can poll.
  auto first = next_snapshot(milliseconds(5000));
  ASSERT_TRUE(first);
  EXPECT_TRUE(json_equal((*first)["ready"], json(true))) << "the poll marks the hub ready";
  EXPECT_TRUE(json_equal((*first)["version"], json(1)));
  EXPECT_EQ(snapshots_until_answered(), 1u) << "one poll, then only the command's snapshot";
}

TEST_F(CollectorTest, PollsOnceTwoSecondsHavePassed) {
  ASSERT_TRUE(next_snapshot(milliseconds(5000)));
  clock.advance(milliseconds(1999));
  EXPECT_EQ(snapshots_until_answered() + snapshots_until_answered(), 2u) << "not due yet";
  clock.advance(milliseconds(1));
  EXPECT_EQ(snapshots_until_answered() + snapshots_until_answered(), 3u)
      << "due: one poll among the two commands";
  EXPECT_EQ(snapshots_until_answered(), 1u) << "and the timer started again";
  // Due while no command arrives: the poll runs within one command wait.
  clock.advance(seconds(2));
  EXPECT_TRUE(next_snapshot(milliseconds(5000)));
}

TEST_F(CollectorTest, EachAnswerFollowsItsSnapshot) {
  ASSERT_TRUE(next_snapshot(milliseconds(5000)));
  const std::pair<std::string, json> commands_to_try[] = {
      {"hook", codex_hook("s1", "UserPromptSubmit", {{"prompt", "fix it"}})},
      {"session_monitor_close", json::object()},
      {"no_such_command", nullptr},
  };
  for (const auto& [command, payload] : commands_to_try) {
    ask(command, payload);
    EXPECT_EQ(queued_snapshots().size(), 1u)
        << command << ": the snapshot was queued before the answer";
  }
  EXPECT_EQ(ask("no_such_command", nullptr).error(), "不支持的命令");
  ASSERT_EQ(queued_snapshots().size(), 1u);
  // The hook's effect is in the snapshot that came with it.
  ask("hook", codex_hook("s2", "UserPromptSubmit", {{"prompt", "second"}}));
  std::vector<json> queued = queued_snapshots();
  ASSERT_EQ(queued.size(), 1u);
  bool found = false;
  for (const json& session : queued[0]["sessions"]) found |= session["id"] == "codex:s2";
  EXPECT_TRUE(found) << dump_compact(queued[0]);
}

// Commands nobody waits for (stream messages, webhook posts, hooks of most
// sources) publish only once the serve loop took the last snapshot, so a
// flood of them queues no snapshots; the one that follows carries every
// change since, and each new event reaches the serve loop once.
TEST_F(CollectorTest, UnansweredCommandsPublishOnceTheLastSnapshotWasTaken) {
  ASSERT_TRUE(next_snapshot(milliseconds(5000)));
  for (const char* session : {"s1", "s2", "s3"}) {
    commands.send(CollectorCommand{"hook", codex_hook(session, "UserPromptSubmit"), std::nullopt});
    commands.send(CollectorCommand{"hook", codex_hook(session, "Stop"), std::nullopt});
  }
  std::this_thread::sleep_for(milliseconds(500));
  std::deque<SnapshotPtr> taken = snapshots.take_all();
  EXPECT_EQ(taken.size(), 1u) << "the rest were held back while it was not taken";
  SnapshotPtr next;
  ASSERT_EQ(snapshots.recv_for(milliseconds(5000), next), Channel<SnapshotPtr>::Status::kValue);
  taken.push_back(next);

  std::vector<std::string> new_events;
  for (const SnapshotPtr& snapshot : taken)
    for (const NewSnapshotEvent& event : snapshot->new_events) new_events.push_back(event.id);
  std::ranges::sort(new_events);
  EXPECT_EQ(new_events, (std::vector<std::string>{R"(["codex:s1","t1","done","t1"])",
                                                  R"(["codex:s2","t1","done","t1"])",
                                                  R"(["codex:s3","t1","done","t1"])"}));

  // An answer is never held back behind the serve loop.
  ask("no_such_command", nullptr);
  ask("no_such_command", nullptr);
  EXPECT_EQ(queued_snapshots().size(), 2u);
}

TEST_F(CollectorTest, SavedSettingsArePolledAtOnceAndRefusedOnesAreNot) {
  ASSERT_TRUE(next_snapshot(milliseconds(5000)));
  // The poll may come before or after the test looks at the queue; what
  // counts is that it comes before the next command is taken.
  auto saved = ask("settings_set", default_settings());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(queued_snapshots().size() + snapshots_until_answered(), 3u)
      << "its own snapshot, the poll that follows at once, the next command's";

  auto refused = ask("settings_set", json{{"general", 5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(queued_snapshots().size() + snapshots_until_answered(), 2u)
      << "the poll timer was left alone";
}

TEST_F(CollectorTest, AStreamMessageThatChangesNothingPublishesNothing) {
  ASSERT_TRUE(next_snapshot(milliseconds(1500)));
  auto answer = ask("codeg_stream", json{{"type", "noise"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(json_equal(*answer, json(false)));
  EXPECT_FALSE(snapshots.try_recv());
}

TEST_F(CollectorTest, IntegrationsSetRefreshesTheWebhookFlag) {
  ask("integrations_set", json{{"source", "codeg"}, {"action", "uninstall"}});
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(home.read("integrations.json"), R"({"codeg":false})");
  ask("integrations_set", json{{"source", "codeg"}, {"action", "install"}});
  EXPECT_TRUE(flag->load());
  // A refused command refreshes it too.
  flag->store(false);
  EXPECT_FALSE(ask("integrations_set", json{{"source", "nowhere"}}));
  EXPECT_TRUE(flag->load());
}

TEST_F(CollectorTest, ShutdownEndsTheLoopAndDropsWhatIsQueuedBehindIt) {
  auto [shutdown_reply, shutdown_answer] = Channel<CommandResult>::make();
  auto [late_reply, late_answer] = Channel<CommandResult>::make();
  commands.send(CollectorCommand{"shutdown", nullptr, std::move(shutdown_reply)});
  commands.send(CollectorCommand{"settings_get", nullptr, std::move(late_reply)});
  collector.join();
  CommandResult ignored;
  EXPECT_EQ(shutdown_answer.recv_for(milliseconds(100), ignored),
            Channel<CommandResult>::Status::kDisconnected);
  EXPECT_EQ(late_answer.recv_for(milliseconds(100), ignored),
            Channel<CommandResult>::Status::kDisconnected);
  EXPECT_FALSE(commands.send(CollectorCommand{"hook", nullptr, std::nullopt}));
}

// The collector's end shows as the end of its snapshot channel: the loop
// dropped its sender on the way out.
TEST_F(CollectorTest, TheLoopEndsWhenEverySenderIsGone) {
  ASSERT_TRUE(next_snapshot(milliseconds(5000)));
  commands.reset();
  SnapshotPtr ignored;
  EXPECT_EQ(snapshots.recv_for(milliseconds(5000), ignored),
            Channel<SnapshotPtr>::Status::kDisconnected);
  collector.join();
}

// The command carries the message's ticket until the collector is done
// with it, and a command the collector never gets lets go of it at once: a
// stream thread must not wait for a collector that is gone.
TEST(CodegStreamSink, PostsEachMessageAsACommandHoldingItsTicket) {
  auto [sender, receiver] = Channel<CollectorCommand>::make();
  CodegEventSink sink = codeg_stream_sink(sender);
  sender.reset();
  auto slot = std::make_shared<CodegStreamSocket>();
  auto in_flight = [&] {
    std::lock_guard lock(slot->mu);
    return slot->messages_in_flight;
  };
  auto ticket = [&] {
    return std::make_shared<const CodegStreamTicket>(slot, CodegStreamText{"0123456789", {}});
  };

  (*sink)(json{{"event", "x"}}, ticket());
  EXPECT_EQ(in_flight(), 1u);
  {
    auto command = receiver.try_recv();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, "codeg_stream");
    EXPECT_TRUE(json_equal(command->payload, json{{"event", "x"}}));
    ASSERT_TRUE(command->stream_message);
    EXPECT_EQ(command->stream_message->text(), "0123456789");
    EXPECT_FALSE(command->reply);
    EXPECT_EQ(in_flight(), 1u) << "taken, not yet handled";
  }
  EXPECT_EQ(in_flight(), 0u);

  (*sink)(json(1), ticket());
  receiver.close();
  EXPECT_EQ(in_flight(), 0u) << "dropped unhandled with the queue";
  (*sink)(json(2), ticket());  // a refused send is dropped, not thrown
  EXPECT_EQ(in_flight(), 0u);
}

class HookCommandTest : public LoadedHostTest {
 protected:
  std::optional<json> recovery_entry(const std::string& session_id) {
    auto text = home.read("codex-recovery-v1.json");
    if (!text) return std::nullopt;
    auto document = parse_json(*text);
    if (!document) return std::nullopt;
    const json* entry = json_pointer_get(*document, "/sessions/" + session_id);
    if (!entry) return std::nullopt;
    return *entry;
  }
};

TEST_F(HookCommandTest, APayloadNoAdapterTakesIsFalse) {
  auto result = handle_hook_command(host, json{{"agent_source", "codex"}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(json_equal(*result, json(false)));
  EXPECT_FALSE(home.exists("codex-recovery-v1.json"));
}

TEST_F(HookCommandTest, CodexHooksKeepTheRecoveryEntryAndStoreTheirEnd) {
  auto prompt = handle_hook_command(host, codex_hook("s1", "UserPromptSubmit",
                                                     {{"prompt", "fix the build"}}));
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_TRUE(json_equal(*prompt, json(true)));
  ASSERT_TRUE(recovery_entry("s1")) << home.read("codex-recovery-v1.json").value_or("none");

  // Only the camel-case name: still an end event.
  json stop = codex_hook("s1", "", {{"hookEventName", "Stop"}});
  stop.erase("hook_event_name");
  auto ended = handle_hook_command(host, stop);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(json_equal(*ended, json(true)));
  auto entry = recovery_entry("s1");
  ASSERT_TRUE(entry);
  const json* stored_end = json_pointer_get(*entry, "/live/ended");
  ASSERT_TRUE(stored_end) << dump_compact(*entry);
  EXPECT_TRUE(json_equal(*stored_end, json(true))) << dump_compact(*entry);
}

TEST_F(HookCommandTest, AnEndWithoutTimestampKeepsTheLiveSessionThroughLaterPolls) {
  ASSERT_TRUE(handle_hook_command(host, codex_hook("s1", "UserPromptSubmit",
                                                   {{"prompt", "fix the build"}})));
  ASSERT_TRUE(handle_hook_command(
      host, codex_hook("s1", "PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "c1"}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the end's clock moves on
  auto ended = handle_hook_command(host, codex_hook("s1", "Stop"));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(json_equal(*ended, json(true)));

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  poll_sources(host);  // restores whatever the file holds that is newer
  const json& session = host.session_hub.sessions.at("codex:s1");
  EXPECT_EQ(session["status"], "done");
  EXPECT_EQ(session["steps"].size(), 1u) << dump_compact(session);
  EXPECT_FALSE(session.contains("recovered")) << dump_compact(session);
}

TEST_F(HookCommandTest, ThreadsThatCodegDrivesSkipTheRecoveryFile) {
  host.session_hub.thread_ids.insert("abc");
  auto result = handle_hook_command(
      host, codex_hook("thr_thr_abc", "UserPromptSubmit", {{"prompt", "from codeg"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(json_equal(*result, json(true)));
  EXPECT_FALSE(recovery_entry("thr_thr_abc"));
}

TEST_F(HookCommandTest, OtherSourcesAreNotBookedAsCodex) {
  // A Mallowen hook the adapter takes: no Codex bookkeeping, value true.
  json payload = {{"agent_source", "mallowen"},
                  {"session_id", "m1"},
                  {"hook_event_name", "UserPromptSubmit"},
                  {"prompt", "hi"},
                  {"cwd", "/w"}};
  auto result = handle_hook_command(host, payload);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(json_equal(*result, json(true)));
  EXPECT_TRUE(host.session_hub.sessions.contains("mallowen:m1"));
  EXPECT_FALSE(home.exists("codex-recovery-v1.json"));
}

// What a handler throws ends as the command's error answer, not as the end
// of the collector thread.
TEST(CollectorBoundary, WhatAStepThrowsBecomesAnErrorAnswer) {
  EXPECT_EQ(run_at_collector_boundary([] {}), std::nullopt);
  struct Case {
    const char* name;
    std::function<void()> step;
    std::string answer;
  };
  const Case cases[] = {
      {"a document of the wrong shape", [] { (void)json("text").at("key"); },
       "采集器处理命令失败：[json.exception.type_error.304] cannot use at() with string"},
      {"memory running out", [] { throw std::bad_alloc(); },
       "采集器处理命令失败：std::bad_alloc"},
      {"no standard exception", [] { throw 7; }, "采集器处理命令失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_at_collector_boundary(c.step), c.answer);
  }
}

}  // namespace
